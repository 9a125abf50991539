#pragma once

// The protection features of a driver session, as the start mask and the feature switch send
// them. 4 is not used.

#include <cstdint>

namespace Morvane::Dravik::Tervalis::Protection {

enum class SessionFeature : std::uint32_t {
    FileProtection = 1,
    SelfDefense = 2,
    NetworkFileProtection = 8,
    FileServerProtection = 16,
};

// "file protection", "self defense", "network file protection", "file server protection".
inline const char* SessionFeatureName(SessionFeature feature)
{
    switch (feature) {
    case SessionFeature::FileProtection:
        return "file protection";
    case SessionFeature::SelfDefense:
        return "self defense";
    case SessionFeature::NetworkFileProtection:
        return "network file protection";
    case SessionFeature::FileServerProtection:
        return "file server protection";
    }
    return "unknown feature";
}

}  // namespace Morvane::Dravik::Tervalis::Protection
