// The configuration entries of Zub.h: values of the agent core's YAML files by "<file>/<key path>".

#include "agent_client/ConfigFile.h"
#include "agent_client/EntryGuards.h"
#include "agent_client/ErrorRecord.h"
#include "agent_client/TextResult.h"
#include "agent_client/Zub.h"

#include <string>

using namespace Zub;

extern "C" {

// The text is fetched under one guard and copied out under another, so a lookup failure and a copy
// failure each get their own kind of error. `size` is not checked here but handed on to
// CopyTextResult.
zub_error* zub_config_get(const char* key, char* buffer, size_t size, size_t* length) noexcept
{
    if (!key || !buffer || !length) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    std::string value;
    if (zub_error* failure = GuardedConfigEntry([&] {
            const auto [name, keyPath] = SplitConfigPath(key);
            value = ConfigFile::Open(name)->GetString(keyPath);
        })) {
        return failure;
    }
    // A buffer too small is code 11, as for every text result.
    return GuardedEntry([&] { CopyTextResult(value, buffer, size, length); });
}

// A null value is stored as an empty text. The change reaches the disk only through Save, so a
// failing SetString leaves the file untouched.
zub_error* zub_config_set(const char* key, const char* value) noexcept
{
    if (!key) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return GuardedConfigEntry([&] {
        const auto [name, keyPath] = SplitConfigPath(key);
        const auto file = ConfigFile::Open(name);
        file->SetString(keyPath, value ? value : "");
        file->Save();
    });
}

// A key without "/", such as "reg", has an empty key path, which makes Remove clear the whole
// document before it is saved.
zub_error* zub_config_remove(const char* key) noexcept
{
    if (!key) {
        return MakeError(ZUB_NULL_ARGUMENT);
    }
    return GuardedConfigEntry([&] {
        const auto [name, keyPath] = SplitConfigPath(key);
        const auto file = ConfigFile::Open(name);
        file->Remove(keyPath);
        file->Save();
    });
}

}  // extern "C"
