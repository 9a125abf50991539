#pragma once

// The uninstallation password check of the management requests: whether protection is on, the
// stored password hash, and whether a hash text the client sent matches it.
//
//   if (protector.IsPasswordProtectionEnabled() && !protector.ValidateUninstallationPassword(sent)) { refuse }
//
// The system never sees the password itself, only the hash text the client computed; that text
// is as good as the password, so it is never logged and never sent back in an answer. Any
// thread may call.

#include <optional>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection {

class PasswordProtectorInterface {
public:
    virtual ~PasswordProtectorInterface() = default;

    virtual bool IsPasswordProtectionEnabled() = 0;
    // The stored hash, absent until a document carried one; for the policy read-back only.
    virtual std::optional<std::string> GetPasswordHash() = 0;
    // True when protection is on and the text equals the stored hash exactly (letter case
    // counts, no trimming).
    virtual bool ValidateUninstallationPassword(const std::string& hash) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
