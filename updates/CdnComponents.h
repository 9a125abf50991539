#pragma once

// The components that the content-delivery server updates, in the order in which the global
// updater walks them: the component name (as the update index and the updater name it), the
// document file and the component's folder under the server's base address. The six user lists
// are never updated from the server.
//
//   for (const CdnComponent& component : CdnComponents)
//       new CDNUpdater(updaterNamed(component.name), CdnBaseUrl(baseUrl) + std::string(component.folder));

#include <array>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Tervalis {

struct CdnComponent {
    std::string_view name;
    std::string_view fileName;
    std::string_view folder;
};

inline constexpr std::array<CdnComponent, 10> CdnComponents{{
    {"Tervalis", "tervalis.xml", "tervalis/"},
    {"FileProtection", "file_protection.xml", "file_protection/"},
    {"SelfDefense", "self_defense.xml", "self_defense/"},
    {"VendorProtection", "vendor_protection.xml", "vendor_protection/"},
    {"MLAnalysis", "ml_analysis.xml", "ml/"},
    {"CryptominingProtectionRules", "rules.xml", "cp/"},
    {"ImageWhiteHashList", "image_white_hash_list.xml", "wl/"},
    {"ImageBlackHashList", "image_black_hash_list.xml", "bl/"},
    {"SelfDefenseImageWhiteHashList", "self_defense_image_white_hash_list.xml", "sdwl/"},
    {"UntrustedSignersHashList", "untrusted_signers_hash_list.xml", "uts/"},
}};

// The base address as the global updater takes it: "/" appended unless it is empty or already
// ends in one.
inline std::string CdnBaseUrl(std::string baseUrl)
{
    if (!baseUrl.empty() && baseUrl.back() != '/') {
        baseUrl += '/';
    }
    return baseUrl;
}

}  // namespace Morvane::Dravik::Tervalis
