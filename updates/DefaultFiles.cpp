/*
 * Rewrites the schemas and data files in the data folder from compressed copies in the program.
 * GenerateDefaultFiles first makes the folders, where a failure throws, then passes each entry of
 * DefaultFiles to InflateEmbeddedDefault, where a failure concerns that one file and the loop goes
 * on.
 */
#include "updates/DefaultFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "common/layout/DataFolders.h"
#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "common/zlib/ZLibWrapper.h"
#include "platform/fs/PathMapping.h"
#include "schemas/EmbeddedSchemas.h"
#include "updates/EmbeddedDefaults.h"

namespace Morvane::Dravik::Tervalis {
namespace {

namespace fs = std::filesystem;

// The null test comes first because a string_view cannot be compared with a null pointer. An
// unknown name gives an empty span, which InflateEmbeddedDefault turns into a warning.
std::span<const unsigned char> SchemaStream(std::string_view fileName)
{
    using Schemas::EmbeddedSchemaTable;
    for (std::size_t i = 0; i < Schemas::EmbeddedSchemaCount; ++i) {
        if (EmbeddedSchemaTable[i].fileName != nullptr && fileName == EmbeddedSchemaTable[i].fileName) {
            return {EmbeddedSchemaTable[i].compressed, EmbeddedSchemaTable[i].compressedSize};
        }
    }
    return {};
}

void Warn(const fs::path& path, const std::string& reason)
{
    LOG_WARNING << "Failed to write default file " << Common::Windows::QuotedForLog(path.wstring()) << ": " << reason;
}

// A single write may take only part of the bytes. If 4096 of 10000 are taken, the next call starts
// at offset 4096 with 5904 left. An interrupted call is repeated, and a result of 0 counts as
// failure so that the loop cannot run forever.
bool WriteAll(int descriptor, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::vector<DefaultFile> DefaultFiles()
{
    std::vector<DefaultFile> files;
    for (const std::string_view path :
         {"common/common.xsd", "common/vendor_protection_common.xsd", "ml_analyzer/ml_analysis.xsd",
          "ml_analyzer/ml_analysis_update.xsd", "protection/file_protection.xsd",
          "protection/file_protection_update.xsd", "protection/self_defense.xsd", "protection/self_defense_update.xsd",
          "protection/vendor_protection.xsd", "protection/vendor_protection_update.xsd", "tervalis.xsd",
          "tervalis_update.xsd", "certificate.pem", "filtering_lists.xsd", "filtering_list_update.xsd",
          "index_head.xsd", "magic.mgc", "rules.xsd", "rules_update.xsd", "statistics.xsd"}) {
        // The suffix decides which table is searched: schemas have their own, the certificate and
        // magic files are in the data table.
        const bool schema = path.ends_with(".xsd");
        files.push_back({path, schema ? SchemaStream(path) : FindEmbeddedDataFile(path)});
    }
    return files;
}

void InflateEmbeddedDefault(const fs::path& path, std::span<const unsigned char> stream)
{
    if (stream.empty()) {
        Warn(path, "the program carries no such file");
        return;
    }
    // Inflating comes before opening, since O_TRUNC empties the existing file: a stream that does
    // not inflate leaves the old file untouched.
    const ZLibWrapper zlib;
    const auto begin = reinterpret_cast<const char*>(stream.data());
    const auto bytes = zlib.Inflate(ZLibInput(begin, begin + stream.size()));
    if (!bytes) {
        return;
    }
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        Warn(path, std::generic_category().message(errno));
        return;
    }
    const bool written = WriteAll(descriptor, *bytes);
    // Saved at once because close may overwrite errno.
    const int writeError = errno;
    // close stands first in the condition so that it runs even after a failed write. Its own
    // result counts too, as some file systems report a write error only then.
    if (::close(descriptor) != 0 || !written) {
        Warn(path, std::generic_category().message(written ? errno : writeError));
    }
}

void GenerateDefaultFiles(const std::wstring& dataFolder)
{
    LOG_INFO << "Generating default files for resilience";
    const auto folder = Platform::Fs::ToNativePath(dataFolder);
    if (!folder) {
        throw std::runtime_error("the data folder " + Common::Windows::QuotedForLog(dataFolder) +
                                 " lies on no known drive");
    }
    // True only when the folder was newly created, so the permissions of an existing folder are
    // not changed.
    if (fs::create_directories(*folder)) {
        fs::permissions(*folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    // The subfolders must exist before the files are written, because open creates no folders.
    for (const std::string_view subfolder : {std::string_view("common"), Layout::LogsFolderName,
                                              std::string_view("ml_analyzer"), std::string_view("protection"),
                                              Layout::StatisticsFolderName}) {
        fs::create_directories(*folder / subfolder);
    }
    for (const auto& file : DefaultFiles()) {
        InflateEmbeddedDefault(*folder / file.path, file.stream);
    }
}

}  // namespace Morvane::Dravik::Tervalis
