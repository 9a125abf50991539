#pragma once

// An owned read handle on a file, opened with retries while another holder keeps the file
// without read sharing:
//
//   auto handle = std::make_shared<FileHandle>(L"C:\\Program Files\\App\\app.exe");
//   if (handle->Descriptor() < 0) ...   // the last error says why (2 missing, 32 still held)
//
// Up to 5 attempts; after a sharing violation (32) it waits 250 ms and tries again, any other
// failure ends at once. A handle obtained on attempt 2 to 5 logs at warning "Got a handle to "
// + the quoted path + " on attempt #" + the attempt. The file is opened for reading with read
// sharing (platform/fs/SharedOpen.h). Read-only after construction; any thread. Header-only, so
// that the file information provider opens files through tervalis_protection_interface.

#include "contracts/protection/files/FileHandleInterface.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/SharedOpen.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace Morvane::Dravik::Tervalis::Windows {

class FileHandle : public FileHandleInterface {
public:
    // How the handle waits between attempts; tests replace the sleep.
    using Wait = std::function<void(std::chrono::milliseconds)>;

    static constexpr int MaxAttempts = 5;
    static constexpr std::chrono::milliseconds RetryDelay{250};

    explicit FileHandle(const std::wstring& path, const Wait& wait = {})
    {
        for (int attempt = 1; attempt <= MaxAttempts; ++attempt) {
            fd_ = Platform::Fs::OpenForReading(path, Platform::Fs::FileShare::Read);
            if (fd_.Valid()) {
                if (attempt > 1) {
                    LOG_WARNING << "Got a handle to " << Common::Windows::QuotedForLog(path) << " on attempt #" << attempt;
                }
                return;
            }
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

    // A handle on a file already open (or on nothing, for an invalid descriptor).
    explicit FileHandle(Platform::FileDescriptor fd) noexcept : fd_(std::move(fd)) {}

    int Descriptor() const noexcept override { return fd_.Get(); }

private:
    Platform::FileDescriptor fd_;
};

}  // namespace Morvane::Dravik::Tervalis::Windows
