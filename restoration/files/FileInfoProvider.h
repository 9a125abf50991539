#pragma once

// What the service knows of a process image file: its version texts, the facts of its signer and
// its icon, kept per image content for a number of hours.
//
//   FileInfoProvider files(clock, 24, catalogues, icons);
//   FileInfo info = files.GetFileInfo(process);            // cached by process.imageHash
//   FileInfo direct = files.ReadVersionInfo(path, handle); // read now, no cache
//   boost::optional<PngIcon> icon = files.GetIcon(process);
//
// Signer facts (Issuer, Issuee, Thumbprint) are read for executable images only: PE files, and
// ELF files, which are what Linux runs. SignerVerified is set only when the signature holds over
// the file's present content (contracts/protection/signatures/SignerInfo.h); facts of a signature that
// does not verify are kept for display only.
//
// The cache is keyed by the process's image hash. Before a record is cached the file is checked
// to still hold that content: a file replaced since the process started gives a record with only
// its Path, which is not cached. A process record without an image hash is read on every request
// and never cached. An entry is fresh while lifetime x 1 hour >= now - insertion (a lifetime of 0
// keeps it only while the clock stands still).
//
// Threads: any thread. One reader/writer lock guards the cache: GetFileInfo looks up shared and
// reads a missing record exclusive; ClearFileInfo and GetIcon hold it exclusive throughout;
// ReadVersionInfo takes no lock. The catalogue extractor and icon extractor are called under the
// lock; the clock must outlive the provider.

#include "contracts/restoration/files/FileInfoProviderInterface.h"
#include "contracts/restoration/icons/IconExtractorInterface.h"

#include "common/time/ClockInterface.h"
#include "contracts/protection/signatures/CatalogueInfoExtractorInterface.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <shared_mutex>
#include <unordered_map>

namespace Morvane::Dravik::Tervalis::Windows {

// "[path, <present fields>, ..., <THUMBPRINT>]" as the cache's debug lines give a record.
void WriteFileInfoForLog(std::ostream& stream, const FileInfo& info);

class FileInfoProvider : public FileInfoProviderInterface {
public:
    FileInfoProvider(const Common::ClockInterface& clock, std::int32_t lifetimeHours,
                     std::shared_ptr<Protection::CatalogueInfoExtractorInterface> catalogues,
                     std::shared_ptr<IconExtractorInterface> icons);

    FileInfo GetFileInfo(const ProcessInfo& process) override;
    FileInfo ReadVersionInfo(const std::wstring& path, std::shared_ptr<FileHandleInterface> handle) override;
    void ClearFileInfo(const ProcessInfo& process) override;
    boost::optional<PngIcon> GetIcon(const ProcessInfo& process) override;

private:
    struct Entry {
        FileInfo info;
        std::int64_t insertedAt = 0;
        bool iconFetched = false;
        boost::optional<PngIcon> icon;
    };
    using Cache = std::unordered_map<Common::Sha1Hash, Entry>;

    std::int64_t Now() const;
    bool IsFresh(std::int64_t now, const Entry& entry) const;
    // The fresh entry of the process's image hash; an expired one is erased when asked to.
    Entry* Lookup(std::int64_t now, const ProcessInfo& process, bool removeExpired);
    // The record of the process's image. Not cacheable when the process has no image hash or the
    // file no longer holds it (then the record has only its Path).
    FileInfo ReadForProcess(const ProcessInfo& process, bool& cacheable);
    void Refresh(const ProcessInfo& process, bool iconFetched, const boost::optional<PngIcon>& icon);

    const Common::ClockInterface& clock_;
    const std::int32_t lifetimeHours_;
    const std::shared_ptr<Protection::CatalogueInfoExtractorInterface> catalogues_;
    const std::shared_ptr<IconExtractorInterface> icons_;
    Cache cache_;
    std::shared_mutex lock_;
};

}  // namespace Morvane::Dravik::Tervalis::Windows
