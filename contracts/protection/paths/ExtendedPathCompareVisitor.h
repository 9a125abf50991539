#pragma once

// Is the visited extended path the same as a given one of kind T? Same kind, the same texts
// byte for byte (letter case, "/" against "\" and trailing separators count) and the same
// sub-paths in the same order; the access mask takes no part.
//
//   ExtendedPathCompareVisitor<Tervalis::Cfg::LocalPath> compare(localPath);
//   other->Accept(compare);   // compare.equal
//
// An object of the base kind (no known kind) logs "can't find an unknown extended path type"
// and leaves equal as it was. Header-only, for the settings updaters.

#include "common/logging/Logger.h"
#include "config/types/ExtendedPath.h"

#include <type_traits>

namespace Morvane::Dravik::Tervalis::Protection {

inline bool SameExtendedPath(const Tervalis::Cfg::LocalPath& left, const Tervalis::Cfg::LocalPath& right)
{
    return left.Path == right.Path && left.SubPath == right.SubPath;
}

inline bool SameExtendedPath(const Tervalis::Cfg::PathFromEnvVar& left, const Tervalis::Cfg::PathFromEnvVar& right)
{
    return left.EnvVar == right.EnvVar && left.SubPath == right.SubPath;
}

inline bool SameExtendedPath(const Tervalis::Cfg::PathFromPredefinedLocation& left, const Tervalis::Cfg::PathFromPredefinedLocation& right)
{
    return left.Location == right.Location && left.SubPath == right.SubPath;
}

inline bool SameExtendedPath(const Tervalis::Cfg::PathFromRegistry& left, const Tervalis::Cfg::PathFromRegistry& right)
{
    return left.Key == right.Key && left.Value == right.Value && left.SubPath == right.SubPath;
}

template <class T>
class ExtendedPathCompareVisitor final : public Tervalis::Cfg::ExtendedPathVisitor {
public:
    // The path must outlive the visitor.
    explicit ExtendedPathCompareVisitor(const T& path) : path_(path) {}

    void Visit(Tervalis::Cfg::PathFromRegistry& other) override { Compare(other); }
    void Visit(Tervalis::Cfg::PathFromPredefinedLocation& other) override { Compare(other); }
    void Visit(Tervalis::Cfg::PathFromEnvVar& other) override { Compare(other); }
    void Visit(Tervalis::Cfg::LocalPath& other) override { Compare(other); }
    void Visit(Tervalis::Cfg::ExtendedPath&) override { LOG_ERROR << "can't find an unknown extended path type"; }

    bool equal = false;

private:
    template <class Other>
    void Compare(const Other& other)
    {
        if constexpr (std::is_same_v<Other, T>) {
            equal = SameExtendedPath(path_, other);
        } else {
            equal = false;
        }
    }

    const T& path_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
