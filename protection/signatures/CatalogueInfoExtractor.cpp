/*
 * Hashes a file through one open descriptor and asks the trust table which catalogue lists that
 * hash. The SHA-1 pass runs only when the SHA-256 pass gave no complete answer, and an empty
 * result stands for every kind of failure, so callers test the path and the hash.
 */
#include "protection/signatures/CatalogueInfoExtractor.h"

#include "contracts/protection/files/FileHandle.h"

#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/trust/TrustTable.h"

#include <optional>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

using Common::Windows::GetWin32ErrorText;
using Common::Windows::QuotedForLog;
namespace Trust = Platform::Trust;

// One pass: the file's hash by the pass's algorithm and the catalogue that lists it.
template <typename Digest>
CatalogueInfo FindCatalogue(const std::wstring& path, const std::optional<Digest>& hash, Trust::CataloguePass pass)
{
    if (!hash) {
        LOG_ERROR << "Couldn't calculate hash of " << QuotedForLog(path) << ": " << GetWin32ErrorText(Platform::GetLastError());
        return {};
    }
    const auto catalogue = Trust::FindCatalogue(*hash, pass);
    if (!catalogue || catalogue->empty()) {
        return {};
    }
    // The length of the copied digest tells the caller which pass matched: 32 bytes for SHA-256,
    // 20 for SHA-1.
    return {*catalogue, std::vector<std::uint8_t>(hash->begin(), hash->end())};
}

}  // namespace

CatalogueInfo CatalogueInfoExtractor::ExtractCatalogueInfo(const std::wstring& path, std::shared_ptr<FileHandleInterface> handle)
{
    if (!handle) {
        handle = std::make_shared<Tervalis::Windows::FileHandle>(path);
    }
    const int fd = handle->Descriptor();
    if (fd < 0) {
        LOG_ERROR << "Couldn't get a handle to " << QuotedForLog(path)
                  << " to extract its catalogue: " << GetWin32ErrorText(Platform::GetLastError());
        return {};
    }
    // A failed SHA-256 calculation does not end the search: it gives the same empty result as an
    // unlisted hash, so the SHA-1 pass still follows.
    CatalogueInfo info = FindCatalogue(path, Trust::HashOpenFileSha256(fd), Trust::CataloguePass::Sha256);
    if (!info.CataloguePath.empty() && !info.FileHash.empty()) {
        return info;
    }
    return FindCatalogue(path, Trust::HashOpenFileSha1(fd), Trust::CataloguePass::Sha1);
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
