/*
 * Keeps one Settings object for the process behind one mutex. The zub_set_* entries write it, and
 * the getters return copies made under the lock, so a caller holds no reference into shared state.
 * Fields that belong together are read under a single lock, since two separate reads could
 * straddle a write.
 */
#include "agent_client/Settings.h"

#include "agent_client/ErrorRecord.h"
#include "agent_client/Log.h"

#include <mutex>

namespace Zub {
namespace {

// A static inside a function is constructed at first use, so the mutex exists even when another
// file's static initialiser reads a setting.
std::mutex& SettingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

Settings& Stored()
{
    static Settings settings;
    return settings;
}

// The return value is copied before the lock is released, which matters for the strings: a writer
// could otherwise change the text during the copy.
template <class Field>
Field Read(Field Settings::*field)
{
    const std::lock_guard lock(SettingsMutex());
    return Stored().*field;
}

// The mutex is not recursive, so value must be computed before the call and nothing called under
// the lock may read a setting.
template <class Field, class Value>
void Write(Field Settings::*field, Value&& value)
{
    const std::lock_guard lock(SettingsMutex());
    Stored().*field = std::forward<Value>(value);
}

}  // namespace

Settings CurrentSettings()
{
    const std::lock_guard lock(SettingsMutex());
    return Stored();
}

void ReplaceSettings(const Settings& settings)
{
    const std::lock_guard lock(SettingsMutex());
    Stored() = settings;
}

LogSettings CurrentLogSettings()
{
    const std::lock_guard lock(SettingsMutex());
    return {Stored().logLevel, Stored().logCallback, Stored().logUserData};
}

std::string UnitName()
{
    return Read(&Settings::unitName);
}

std::int32_t LogLevel()
{
    return Read(&Settings::logLevel);
}

RetryPolicy ConnectPolicy()
{
    return Read(&Settings::connectPolicy);
}

bool VerifyPeer()
{
    return Read(&Settings::verifyPeer);
}

std::uint16_t ConnectionPoolSize()
{
    return Read(&Settings::connectionPoolSize);
}

TransferTimeouts CurrentTransferTimeouts()
{
    const std::lock_guard lock(SettingsMutex());
    return {Stored().connectTimeout, Stored().transferTimeout};
}

}  // namespace Zub

using namespace Zub;

extern "C" {

zub_error* zub_set_unit_name(const char* unit_name) noexcept
{
    if (unit_name) {
        try {
            // The copy is made before Write takes the lock, so running out of memory leaves the
            // stored name unchanged. A null name is ignored and still reports success.
            Write(&Settings::unitName, std::string(unit_name));
        } catch (const std::bad_alloc&) {
            // The setter cannot fail; the old name stays.
        }
    }
    return nullptr;
}

zub_error* zub_store_text(const char* text) noexcept
{
    if (text) {
        try {
            Write(&Settings::storedText, std::string(text));
        } catch (const std::bad_alloc&) {
        }
    }
    return nullptr;
}

zub_error* zub_set_connect_callback(uint32_t timeout_ms, zub_connect_decision decision, void* user_data) noexcept
{
    Write(&Settings::connectPolicy, RetryPolicy{timeout_ms, decision, user_data});
    return nullptr;
}

zub_error* zub_set_ssl_verify_peer(bool verify) noexcept
{
    Write(&Settings::verifyPeer, verify);
    if (!verify) {
        // Must stay after Write has released the mutex: logging needs the log settings, which are
        // read under that same mutex.
        Log(ZUB_LOG_WARN, "ssl peer verification is turned off");
    }
    return nullptr;
}

zub_error* zub_set_connection_pool_size(uint16_t size) noexcept
{
    Write(&Settings::connectionPoolSize, size);
    return nullptr;
}

}  // extern "C"

extern "C" {

zub_error* zub_set_log_callback(zub_log_callback callback, void* user_data) noexcept
{
    if (!callback) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    // Both fields change under one lock, so CurrentLogSettings cannot pair a new callback with the
    // old user data.
    const std::lock_guard lock(SettingsMutex());
    Stored().logCallback = callback;
    Stored().logUserData = user_data;
    return nullptr;
}

zub_error* zub_set_log_level(int32_t level) noexcept
{
    // The cast folds both bounds into one comparison: -1 becomes 4294967295 and is refused like
    // any level above ZUB_LOG_DBG.
    if (static_cast<std::uint32_t>(level) > ZUB_LOG_DBG) {
        return MakeError(ZUB_INVALID_ARGUMENT);
    }
    Write(&Settings::logLevel, level);
    return nullptr;
}

}  // extern "C"
