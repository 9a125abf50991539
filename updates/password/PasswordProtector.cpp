/*
 * Keeps an enabled flag and an optional hash taken from the self-defense settings, and compares a
 * caller's hash with the stored one. Update writes both under the exclusive lock, so a query sees
 * the flag and hash as one update left them. Two separate queries may still fall on either side of
 * an update.
 */
#include "updates/password/PasswordProtector.h"

#include "common/logging/Logger.h"
#include "common/time/Clock.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <mutex>

namespace Morvane::Dravik::Tervalis::Protection {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest DigestOf(const std::string& text)
{
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

// Equal digests stand for equal texts; the compare of two fixed-size digests takes the same
// time wherever they differ.
bool EqualInConstantTime(const std::string& a, const std::string& b)
{
    // Hashing first gives both sides the same length, which CRYPTO_memcmp needs: a 3-byte text and
    // a 64-byte one both become 32 bytes.
    const Digest first = DigestOf(a);
    const Digest second = DigestOf(b);
    return CRYPTO_memcmp(first.data(), second.data(), first.size()) == 0;
}

const Morvane::Dravik::Common::ClockInterface& LineClock()
{
    static const Morvane::Dravik::Common::Clock clock;
    return clock;
}

}  // namespace

// Two limiters, so that a burst of one warning does not use up the allowance of the other.
PasswordProtector::PasswordProtector() : disabledLines_(LineClock()), missingHashLines_(LineClock()) {}

bool PasswordProtector::IsPasswordProtectionEnabled()
{
    std::shared_lock lock(mutex_);
    return enabled_;
}

// Returns a copy made under the lock. The hash can be present while protection is off, since
// Update keeps or stores it whatever the flag says.
std::optional<std::string> PasswordProtector::GetPasswordHash()
{
    std::shared_lock lock(mutex_);
    return hash_;
}

bool PasswordProtector::ValidateUninstallationPassword(const std::string& hash)
{
    std::shared_lock lock(mutex_);
    // False here means that no comparison took place, not that the hash was wrong;
    // IsPasswordProtectionEnabled tells the two apart.
    if (!enabled_) {
        if (const auto leftOut = disabledLines_.Admit()) {
            LOG_WARNING << "Unable to validate uninstallation password because password protection is disabled."
                        << Logging::RateLimitedLine::Note(*leftOut);
        }
        return false;
    }
    // Happens when protection was switched on by a document without a hash and none had been
    // stored before.
    if (!hash_) {
        if (const auto leftOut = missingHashLines_.Admit()) {
            LOG_WARNING << "Unable to validate uninstallation password because cached password hash cannot be found."
                        << Logging::RateLimitedLine::Note(*leftOut);
        }
        return false;
    }
    return EqualInConstantTime(hash, *hash_);
}

// A null current replaces the stored document but leaves the flag and hash as they were. For
// example, a document with enabled and hash A, then one with the element but no hash, still
// validates A; a third without the element clears it.
void PasswordProtector::Update(std::shared_ptr<Cfg::SelfDefense> /*previous*/, std::shared_ptr<Cfg::SelfDefense> current)
{
    std::shared_ptr<const Cfg::SelfDefense> settings = current;
    std::unique_lock lock(mutex_);
    settings_.swap(settings);
    if (current && current->PasswordProtection) {
        enabled_ = current->PasswordProtection->PasswordProtectionEnabled;
        if (current->PasswordProtection->UninstallationPasswordHash) {
            hash_ = current->PasswordProtection->UninstallationPasswordHash;
        }
    } else if (current) {
        // A document without the element protects nothing: an old hash must not stay valid.
        enabled_ = false;
        hash_.reset();
    }
    lock.unlock();
    // The document replaced (held in `settings` now) is released outside the lock.
}

}  // namespace Morvane::Dravik::Tervalis::Protection
