/*
 * Builds a record of version texts and signer facts for a process image and keeps it, with the
 * icon, in a cache keyed by image hash. GetFileInfo looks under the shared lock, then again under
 * the exclusive one, and reads the file when both miss. ClearFileInfo, and GetIcon for a missing
 * or expired entry, go through Refresh, which shares ReadForProcess with GetFileInfo.
 * ReadForProcess decides whether the content on disk may be cached before ReadVersionInfo gathers
 * the facts. The private helpers that touch the cache take no lock themselves and rely on their
 * caller's.
 */
#include "restoration/files/FileInfoProvider.h"

#include "common/logging/Logger.h"
#include "common/process/FileVersion.h"
#include "common/process/LastErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "common/windows/Wow64Redirection.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/SharedOpen.h"
#include "platform/process/FileVersionInfo.h"
#include "platform/text/TextConversion.h"
#include "platform/trust/Certificate.h"
#include "contracts/protection/files/FileHandle.h"
#include "contracts/protection/files/ImageHash.h"
#include "contracts/protection/files/ProcessImage.h"
#include "contracts/protection/signatures/SignerInfo.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cwchar>
#include <mutex>
#include <sstream>

namespace Morvane::Dravik::Tervalis::Windows {

namespace {

using Common::Windows::AppendGetLastErrorText;
using Common::Windows::QuotedForLog;
namespace Trust = Platform::Trust;

constexpr std::int64_t NanosecondsPerHour = 3'600'000'000'000;

// Reads exactly the bytes at the offset; false on a short read or an error.
bool ReadAt(int fd, std::int64_t offset, std::uint8_t* bytes, std::size_t count, bool& failed)
{
    std::size_t done = 0;
    while (done < count) {
        // A positional read leaves the descriptor's file offset alone, so a handle borrowed from
        // the caller is not disturbed.
        const ssize_t got = ::pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // End of file (0) also returns false but leaves the flag unset: a file that is too short
        // is simply no executable, while an error earns a warning.
        if (got < 0) failed = true;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// A PE image ("MZ", then "PE\0\0" where the DOS header points), or an ELF image.
bool IsExecutableImage(const std::wstring& path, const std::shared_ptr<FileHandleInterface>& handle)
{
    // Owns a descriptor opened here until the function returns; one borrowed from the handle stays
    // open for its owner.
    Platform::FileDescriptor opened;
    int fd = handle ? handle->Descriptor() : -1;
    if (fd < 0) {
        opened = Platform::Fs::OpenForReading(path, Platform::Fs::FileShare::Read | Platform::Fs::FileShare::Write |
                                                        Platform::Fs::FileShare::Delete);
        if (!opened.Valid()) return false;
        fd = opened.Get();
    }
    bool failed = false;
    std::array<std::uint8_t, 64> dos{};
    bool executable = false;
    // Four bytes are asked for first, so an ELF file shorter than the 64-byte DOS header is still
    // recognised. The second read starts again at 0 and fills the whole array.
    if (ReadAt(fd, 0, dos.data(), 4, failed) && dos[0] == 0x7F && dos[1] == 'E' && dos[2] == 'L' && dos[3] == 'F') {
        executable = true;
    } else if (ReadAt(fd, 0, dos.data(), dos.size(), failed) && dos[0] == 'M' && dos[1] == 'Z') {
        // Little-endian header position: bytes 80 00 00 00 give 128. FF FF FF FF gives -1, which
        // the sign check below refuses before any read.
        const auto offset = static_cast<std::int32_t>(dos[60] | dos[61] << 8 | dos[62] << 16 | static_cast<std::uint32_t>(dos[63]) << 24);
        // The whole block has to be readable at that position although four bytes of it are
        // compared; a file that ends sooner is not taken for an executable.
        std::array<std::uint8_t, 264> headers{};
        executable = offset >= 0 && ReadAt(fd, offset, headers.data(), headers.size(), failed) && headers[0] == 'P' &&
                     headers[1] == 'E' && headers[2] == 0 && headers[3] == 0;
    }
    if (failed) {
        LOG_WARNING << "Unable to read PE header of " << QuotedForLog(path);
        return false;
    }
    return executable;
}

// The text of a string-table value; absent when missing or holding its terminator alone.
boost::optional<std::wstring> VersionString(const Platform::FileVersionBlock& block, const std::wstring& prefix,
                                            const wchar_t* name)
{
    const auto text = block.QueryString(prefix + name);
    if (!text || text->empty()) {
        return boost::none;
    }
    return *text;
}

// "\StringFileInfo\llllcccc\" of the first translation (language 0 read as 1033), or of the
// system default language with code page 1200 after a warning.
std::wstring StringTablePrefix(const std::wstring& path, const Platform::FileVersionBlock& block)
{
    std::uint16_t language = Platform::SystemDefaultLanguage;
    std::uint16_t codePage = 1200;
    const auto& table = block.TranslationTable();
    // The first four bytes are two little-endian words: 09 04 E4 04 gives language 0x0409 and code
    // page 0x04E4, so the prefix ends in 040904e4.
    if (table.size() >= 4) {
        language = static_cast<std::uint16_t>(table[0] | table[1] << 8);
        codePage = static_cast<std::uint16_t>(table[2] | table[3] << 8);
        if (language == 0) language = 1033;
    } else {
        LOG_WARNING << "No translations supported by " << QuotedForLog(path) << "; will use system default LANGID";
    }
    // The text takes 25 characters: 16 up to the second backslash, 8 hex digits and the closing
    // backslash. With its terminator it fits the array.
    wchar_t prefix[29] = {};
    std::swprintf(prefix, 29, L"\\StringFileInfo\\%04x%04x\\", language, codePage);
    return prefix;
}

// A name that cannot be read costs just that field: the failure is logged and the caller keeps the
// other signer facts.
boost::optional<std::wstring> SignerName(const Protection::Windows::CertificateBytes& der, Trust::CertificateName which,
                                         const char* failure)
{
    if (auto name = Trust::SimpleDisplayName(der, which)) {
        return *name;
    }
    LOG_WARNING << failure << AppendGetLastErrorText;
    return boost::none;
}

}  // namespace

void WriteFileInfoForLog(std::ostream& stream, const FileInfo& info)
{
    stream << '[' << Platform::Text::WideToUtf8(info.Path) << ", ";
    // Absent fields are skipped without a placeholder, so a place in the log line does not tell
    // which field it is.
    for (const auto* field : {&info.FileVersion, &info.ProductVersion, &info.Issuer, &info.Issuee, &info.CompanyName,
                              &info.ProductName, &info.FileDescription}) {
        if (*field) stream << Platform::Text::WideToUtf8(**field) << ", ";
    }
    if (info.Thumbprint && info.Thumbprint->HasValue()) {
        stream << Platform::Text::WideToUtf8(Trust::DigestText({info.Thumbprint->Data(), Common::Sha1Hash::Size}));
    }
    stream << ']';
}

FileInfoProvider::FileInfoProvider(const Common::ClockInterface& clock, std::int32_t lifetimeHours,
                                   std::shared_ptr<Protection::CatalogueInfoExtractorInterface> catalogues,
                                   std::shared_ptr<IconExtractorInterface> icons)
    : clock_(clock), lifetimeHours_(lifetimeHours), catalogues_(std::move(catalogues)), icons_(std::move(icons))
{
}

std::int64_t FileInfoProvider::Now() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

bool FileInfoProvider::IsFresh(std::int64_t now, const Entry& entry) const
{
    // With a lifetime of 24 the limit is 86,400,000,000,000 ns, and an entry exactly that old is
    // still fresh. After the clock is set back the age is negative, which also counts as fresh.
    return static_cast<std::int64_t>(lifetimeHours_) * NanosecondsPerHour >= now - entry.insertedAt;
}

// The pointer is good while the caller holds the lock. Erasing changes the map, so removeExpired
// may be true only under the exclusive lock.
FileInfoProvider::Entry* FileInfoProvider::Lookup(std::int64_t now, const ProcessInfo& process, bool removeExpired)
{
    const auto found = cache_.find(process.imageHash);
    if (found == cache_.end()) {
        return nullptr;
    }
    if (IsFresh(now, found->second)) {
        return &found->second;
    }
    if (removeExpired) {
        LOG_INFO << "Clearing file information cache entry for " << QuotedForLog(process.imagePath);
        cache_.erase(found);
    }
    return nullptr;
}

FileInfo FileInfoProvider::ReadForProcess(const ProcessInfo& process, bool& cacheable)
{
    // Cleared first, so that each early return below yields a record that is not cached.
    cacheable = false;
    // Without a hash there is neither a cache key nor anything to compare the file with, so the
    // path is read as it stands, without a handle.
    if (!process.imageHash.HasValue()) {
        return ReadVersionInfo(process.imagePath, nullptr);
    }
    const ProcessImage image = ProcessImage::Open(process);
    if (image.deleted) {
        // The path names another file, or none: only the running image, read through the process,
        // describes it.
        LOG_INFO << "The image file of " << process << " was deleted or replaced while it runs: "
                 << (image.own ? "its own running image is read" : "nothing describes its image");
        // When the process's own running image could be opened, reading goes on with that handle,
        // and it has to pass the hash check below like an ordinary file.
        if (!image.own) {
            FileInfo deleted;
            deleted.Path = process.imagePath;
            return deleted;
        }
    }
    const std::shared_ptr<FileHandleInterface> handle = image.handle;
    if (handle->Descriptor() >= 0 && !HasImageHash(*handle, process.imageHash)) {
        LOG_WARNING << "The image file of " << process << " no longer holds the content it was started from";
        FileInfo replaced;
        replaced.Path = process.imagePath;
        return replaced;
    }
    // Without a descriptor the hash was not checked. The path is still read, but the result must
    // not be stored under that hash.
    cacheable = handle->Descriptor() >= 0;
    return ReadVersionInfo(process.imagePath, handle);
}

FileInfo FileInfoProvider::GetFileInfo(const ProcessInfo& process)
{
    // Taken once, before the locks: both lookups judge by the same moment, and a new entry's age
    // includes the time spent waiting and reading.
    const std::int64_t now = Now();
    {
        std::shared_lock lock(lock_);
        if (const Entry* entry = Lookup(now, process, false)) {
            FileInfo info = entry->info;
            // The key is the content, not the path: a copy of the same program in another folder
            // hits the same entry, so the path of this request replaces the stored one.
            info.Path = process.imagePath;
            return info;
        }
    }
    const std::unique_lock lock(lock_);
    // Another thread may have stored the record between the two locks; looking again avoids a
    // second read. An expired entry is erased here, so it is gone even if the new read proves
    // uncacheable.
    if (const Entry* entry = Lookup(now, process, true)) {
        FileInfo info = entry->info;
        info.Path = process.imagePath;
        return info;
    }
    bool cacheable = false;
    FileInfo info = ReadForProcess(process, cacheable);
    if (cacheable) {
        // The icon is left unfetched; the first GetIcon on this entry extracts it.
        cache_[process.imageHash] = Entry{info, now, false, boost::none};
        std::ostringstream form;
        WriteFileInfoForLog(form, info);
        LOG_DEBUG << "Added file information: " << form.str();
    }
    return info;
}

FileInfo FileInfoProvider::ReadVersionInfo(const std::wstring& path, std::shared_ptr<FileHandleInterface> handle)
{
    // Stays in force until the return, so the version block and the signer are looked up with the
    // same view of the path.
    const Common::Windows::Wow64RedirectionOff redirectionOff;
    FileInfo info;
    info.Path = path;
    const auto block = Common::Windows::GetFileVersionInfoBlock(path);
    const auto* root = Common::Windows::GetFileVersionRootBlock(path, block);
    // The block is dereferenced only when it gave a root; otherwise the three texts stay absent.
    if (root != nullptr) {
        const std::wstring prefix = StringTablePrefix(path, *block);
        info.FileDescription = VersionString(*block, prefix, L"FileDescription");
        info.CompanyName = VersionString(*block, prefix, L"CompanyName");
        info.ProductName = VersionString(*block, prefix, L"ProductName");
    }
    info.FileVersion = Common::Windows::FormatFileVersion(root);
    info.ProductVersion = Common::Windows::FormatProductVersion(root);
    if (IsExecutableImage(path, handle)) {
        if (const auto signer = Protection::Windows::GetSignerInfo(path, handle, *catalogues_)) {
            const auto thumbprint = Trust::CertificateThumbprint(signer->Certificate);
            info.Thumbprint = Common::Sha1Hash(thumbprint.begin(), thumbprint.end());
            info.Issuee = SignerName(signer->Certificate, Trust::CertificateName::Subject, "Couldn't extract issuee: ");
            info.Issuer = SignerName(signer->Certificate, Trust::CertificateName::Issuer, "Couldn't extract issuer: ");
            info.SignerVerified = signer->Verified;
        }
    }
    return info;
}

// The caller holds the exclusive lock. The old entry goes before the read, so a file that no
// longer matches the hash leaves no outdated record behind.
void FileInfoProvider::Refresh(const ProcessInfo& process, bool iconFetched, const boost::optional<PngIcon>& icon)
{
    cache_.erase(process.imageHash);
    bool cacheable = false;
    FileInfo info = ReadForProcess(process, cacheable);
    if (!cacheable) {
        return;
    }
    // The clock is read anew after the file was read, so the lifetime starts at the insertion.
    cache_[process.imageHash] = Entry{info, Now(), iconFetched, icon};
    std::ostringstream form;
    WriteFileInfoForLog(form, info);
    LOG_DEBUG << "Updated file information: " << form.str();
}

void FileInfoProvider::ClearFileInfo(const ProcessInfo& process)
{
    const std::unique_lock lock(lock_);
    // Clearing reads the record again at once instead of leaving a gap, and drops the stored icon
    // with the old entry.
    Refresh(process, false, boost::none);
}

boost::optional<PngIcon> FileInfoProvider::GetIcon(const ProcessInfo& process)
{
    const std::unique_lock lock(lock_);
    const auto found = cache_.find(process.imageHash);
    const std::int64_t now = Now();
    if (found != cache_.end() && IsFresh(now, found->second)) {
        Entry& entry = found->second;
        if (entry.iconFetched) {
            LOG_INFO << "Successfully retrieved icon(cached) for " << QuotedForLog(process.imagePath);
        } else {
            entry.icon = icons_->ExtractIconPng(process.imagePath);
            // Set even when the extraction gave nothing, so a failure is remembered and not
            // retried until the entry expires or is replaced.
            entry.iconFetched = true;
        }
        return entry.icon;
    }
    auto icon = icons_->ExtractIconPng(process.imagePath);
    // The record is read again along with the icon and both are stored under one insertion time.
    // The icon is returned even when the record cannot be cached.
    Refresh(process, true, icon);
    return icon;
}

}  // namespace Morvane::Dravik::Tervalis::Windows
