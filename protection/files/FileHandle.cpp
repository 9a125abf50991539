/*
 * Opens a file for reading and retries while the open fails with a sharing violation, up to
 * MaxAttempts times; nothing is thrown here on failure, so the caller must check the handle.
 */
#include "protection/files/FileHandle.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/SharedOpen.h"

#include <thread>

namespace Morvane::Dravik::Tervalis::Windows {

FileHandle::FileHandle(const std::wstring& path, const Wait& wait)
{
    for (int attempt = 1; attempt <= MaxAttempts; ++attempt) {
        fd_ = Platform::Fs::OpenForReading(path, Platform::Fs::FileShare::Read);
        if (fd_.Valid()) {
            if (attempt > 1) {
                LOG_WARNING << "Got a handle to " << Common::Windows::QuotedForLog(path) << " on attempt #" << attempt;
            }
            return;
        }
        // The last attempt returns without waiting: three attempts would mean at most two delays.
        if (Platform::GetLastError() != Platform::Error::SharingViolation || attempt == MaxAttempts) {
            return;
        }
        if (wait) {
            wait(RetryDelay);
        } else {
            std::this_thread::sleep_for(RetryDelay);
        }
    }
}

}  // namespace Morvane::Dravik::Tervalis::Windows
