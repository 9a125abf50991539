/*
 * Reads the agent core's location from the info file after examining the file's type, owner and
 * mode. Every early exit returns an empty text, so a caller cannot tell the reasons apart.
 */
#include "agent_client/QuentaInfo.h"

#include "agent_client/ConfigFile.h"
#include "agent_client/Log.h"
#include "platform/fs/OwnedFolder.h"

#include <sys/stat.h>

namespace Zub {

std::string ReadQuentaInfoLocation()
{
    const ConfigFile::Location location = ConfigFile::ResolvePath("info");
    if (!location.native) {
        return {};
    }
    struct stat info {};
    // lstat does not follow a symbolic link, so a link is examined itself and fails the
    // regular-file test below.
    if (::lstat(location.native->c_str(), &info) != 0) {
        return {};
    }
    if (!S_ISREG(info.st_mode) || !Morvane::Platform::Fs::IsOwnedAndClosed(info)) {
        Log(ZUB_LOG_WARN, "ignoring '" + location.windowsPath + "': it may be written by other users");
        return {};
    }
    const std::unique_ptr<ConfigFile> file = ConfigFile::Open("info");
    if (file->IsUndefined()) {
        return {};
    }
    return file->GetString("location", "");
}

}  // namespace Zub
