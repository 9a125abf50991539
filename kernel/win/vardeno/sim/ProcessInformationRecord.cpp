#include "kernel/win/vardeno/sim/ProcessInformationRecord.h"

#include "contracts/vardeno/DriverRecords.h"
#include "contracts/vardeno/VardenoExports.h"
#include "kernel/win/vardeno/sim/DrivePath.h"
#include "platform/process/DriverProcessId.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/ProcessHandle.h"
#include "platform/text/TextConversion.h"
#include "platform/trust/TrustTable.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace Morvane::Platform::DriverSim {

namespace Record = Kernel::Vardeno::Dll::Record;

namespace {

// Puts the text (cut to what a 16-bit byte length can say) into the text area at the offset;
// returns its length in bytes.
std::uint16_t PutText(Record::ProcessInformation& record, std::size_t offset, std::u16string_view text)
{
    constexpr std::size_t kMaxUnits = std::numeric_limits<std::uint16_t>::max() / 2;
    const std::size_t units = std::min({text.size(), kMaxUnits, (record.TextArea.kSize - offset) / 2});
    for (std::size_t i = 0; i < units; ++i) {
        record.TextArea.bytes[offset + 2 * i] = static_cast<std::byte>(text[i] & 0xFF);
        record.TextArea.bytes[offset + 2 * i + 1] = static_cast<std::byte>(text[i] >> 8);
    }
    return static_cast<std::uint16_t>(units * 2);
}

// The error of the failed open, as the answer gives it.
std::uint32_t OpenError()
{
    const std::uint32_t error = GetLastError();
    return error != Error::Success ? error : Error::GenFailure;
}

// The size and SHA-1 of the process's image, and which file it is.
struct ImageFacts {
    std::uint64_t size = 0;
    std::optional<Trust::Sha1Digest> sha1;
    std::optional<FileIdentity> identity;
};

// Of the running image, opened once through the process, also when its file was deleted or
// replaced; when it cannot be opened, of the file at its path, but only while that file is the
// image; nothing otherwise.
ImageFacts ReadImageFacts(const ProcessHandle& process, const std::filesystem::path& image)
{
    ImageFacts facts;
    if (const FileDescriptor running = process.OpenImage(); running.Valid()) {
        struct stat status {};
        if (::fstat(running.Get(), &status) == 0) {
            facts.size = static_cast<std::uint64_t>(status.st_size);
            facts.identity = FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                          static_cast<std::uint64_t>(status.st_ino)};
        }
        facts.sha1 = Trust::HashOpenFileSha1(running.Get());
        return facts;
    }
    facts.identity = process.RunningImage();
    // The path names the image only while its file is there.
    if (image.empty() || process.ImageDeleted().value_or(true)) {
        return facts;
    }
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(image, error);
    facts.size = error ? 0 : static_cast<std::uint64_t>(size);
    facts.sha1 = Trust::HashFileSha1(image);
    return facts;
}

}  // namespace

std::optional<Trust::Sha1Digest> ProcessImageSha1(const ProcessHandle& process, const std::filesystem::path& image)
{
    return ReadImageFacts(process, image).sha1;
}

std::uint32_t BuildProcessInformation(std::uint64_t processId, std::uint32_t trustStatus,
                                      std::vector<std::byte>& bytes, std::optional<FileIdentity>* describedImage)
{
    if (processId == 0) {
        return Error::InvalidParameter;
    }
    const auto process = OpenProcessById(processId);
    if (!process) {
        return NoSuchProcess(GetLastError()) ? Error::InvalidParameter : OpenError();
    }
    const auto imagePath = process->ImagePath();
    if (!imagePath) {
        SetLastError(Error::Success);
        if (process->IsEnding()) {
            // Ended, not collected yet, or exiting (its image let go, its end not complete): no
            // process to describe, as for one that has ended.
            return Error::InvalidParameter;
        }
        if (GetLastError() != Error::Success) {
            return OpenError();  // its threads not read (no descriptor free): it may run
        }
    }
    const auto image = imagePath ? ResolveDrivePath(*imagePath) : std::nullopt;
    if (!image) {
        return Error::InternalError;
    }
    const auto arguments = process->CommandLine();
    if (!arguments) {
        // Ended meanwhile (87), or not read for want of a descriptor: never an empty command line.
        return NoSuchProcess(GetLastError()) ? Error::InvalidParameter : OpenError();
    }
    const std::u16string commandLine = Text::WideToUtf16(*arguments);
    const std::optional<std::uint64_t> parentId = ParentProcessIdOf(*process);
    if (!parentId) {
        return OpenError();  // the parent could not be opened (no descriptor free)
    }

    auto record = std::make_unique<Record::ProcessInformation>();
    const std::uint16_t volumeLength = PutText(*record, 0, image->volumeName);
    const std::uint16_t imageLength = PutText(*record, volumeLength, image->pathOnVolume);
    // Offsets are 16 bits too: a second text that would start beyond them is left out.
    std::size_t secondOffset = std::size_t{volumeLength} + imageLength;
    std::uint16_t secondLength = 0;
    if (secondOffset <= std::numeric_limits<std::uint16_t>::max()) {
        secondLength = PutText(*record, secondOffset, commandLine);
    } else {
        secondOffset = 0;
    }
    record->VolumeNameOffset.Set(0);
    record->VolumeNameLength.Set(volumeLength);
    record->ImagePathOffset.Set(volumeLength);
    record->ImagePathLength.Set(imageLength);
    record->SecondTextOffset.Set(static_cast<std::uint16_t>(secondOffset));
    record->SecondTextLength.Set(secondLength);

    // Size and hash are of the running image, also when its file was deleted or replaced.
    const bool imageDeleted = process->ImageDeleted().value_or(false);
    const ImageFacts facts = ReadImageFacts(*process, image->native);
    record->Size.Set(facts.size);
    if (facts.sha1) record->ImageHash.Assign(std::as_bytes(std::span(*facts.sha1)));
    if (describedImage != nullptr) *describedImage = facts.identity;
    record->ProcessId.Set(processId);
    // The parent's id, then the Windows ids (the pids) of the process and of its parent, by which
    // a client opens the process to learn its owner.
    record->Value1.Set(*parentId);
    record->Value2.Set(process->Id());
    record->Value3.Set(process->ParentId().value_or(0));
    record->Value4.Set(trustStatus);
    record->Value5.Set(imageDeleted ? VARDENO_PROCESS_IMAGE_DELETED : 0u);

    bytes.resize(sizeof(Record::ProcessInformation));
    std::memcpy(bytes.data(), record.get(), sizeof(Record::ProcessInformation));
    return Error::Success;
}

}  // namespace Morvane::Platform::DriverSim
