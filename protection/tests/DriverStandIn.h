#pragma once

// Test fixture: the built libvardeno_driver_api.so registered where the service's delay-load
// hooks look for it, and the driver stand-in vardeno_driver_sim serving the test's own machine
// root. Status() is the stand-in's own report ("vardeno_driver_sim status"). ServeInProcess()
// serves the stand-in in the test process instead, so that the test acts as the machine
// (InProcess().Filter().WriteFile(...), RecordRemoteThread(...)); StartSession() gives a started
// session over the real library. A derived fixture releases its sessions and libraries' users
// before this TearDown stops the stand-in.

#include "common/testing/ChildProcess.h"
#include "common/testing/ProcessEnd.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"
#include "kernel/win/vardeno/sim/DriverStandIn.h"
#include "platform/dynlib/DelayLoad.h"
#include "platform/errors/Win32Error.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "protection/driver/VardenoAPI.h"
#include "protection/session/Session.h"
#include "service/windows/DriverApiLoading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class DriverStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousHooks_ = Platform::DynLib::SetDelayLoadHooks({});
        InstallDelayLoadHooks();
    }
    void TearDown() override
    {
        session_.reset();
        api_.reset();
        if (inProcess_) {
            inProcess_->Stop();
        }
        if (standIn_) {
            EXPECT_TRUE(Morvane::Testing::ExitedWith(standIn_->Stop())) << "vardeno_driver_sim serve";
        }
        Platform::DynLib::SetDelayLoadHooks(previousHooks_);
    }

    // Registers a copy of the file under the library's name, in a folder closed to other users.
    void RegisterLibrary(const std::filesystem::path& file)
    {
        const auto folder = libraries_.Path() / ("copy" + std::to_string(++copies_));
        std::filesystem::create_directory(folder);
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        const auto copy = folder / DriverApiLibraryName;
        std::filesystem::copy_file(file, copy);
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
        RegisterPath(copy.wstring());
    }
    static void RegisterPath(const std::wstring& path)
    {
        namespace Reg = Platform::Registry;
        ASSERT_EQ(Reg::PutString(Reg::LocalMachine(), L"Software\\Morvane\\GlobalComponents",
                                 std::wstring(DriverApiLibraryName.begin(), DriverApiLibraryName.end()), path),
                  Platform::Error::Success);
    }

    void Serve()
    {
        standIn_ = std::make_unique<Morvane::Testing::ChildProcess>(
            std::vector<std::string>{VARDENO_DRIVER_SIM_PROGRAM, "serve"});
        const auto endpoint = root_.Path() / "run" / "VardenoDriverSim";
        for (int i = 0; i < 1000 && !std::filesystem::exists(endpoint); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(std::filesystem::exists(endpoint));
    }

    void ServeInProcess()
    {
        inProcess_ = std::make_unique<Platform::DriverSim::DriverStandIn>();
        ASSERT_EQ(inProcess_->Start(), 0u);
    }
    Platform::DriverSim::DriverStandIn& InProcess() { return *inProcess_; }

    // A session over the real library, started with file protection, watching "*.txt", with
    // the recovered-files folder and the restoration callback given, and a snapshot store of
    // maxFiles copies (0: the driver's default); null when it failed.
    std::shared_ptr<Windows::Session> StartSession(const std::shared_ptr<Windows::VardenoAPI>& api,
                                                   VardenoFileRestoreCallback onFileRestore,
                                                   const std::wstring& recoveredFilesFolder, std::uint32_t maxFiles = 0)
    {
        auto session = std::make_shared<Windows::Session>(api);
        VardenoSessionParameters parameters;
        std::memset(&parameters, 0, sizeof parameters);
        std::memcpy(parameters.storageVolume, u"C:\\", 8);
        parameters.maxFiles = maxFiles;
        parameters.onFileRestore = onFileRestore;
        session->SetSessionParameters(parameters);
        session->SetFileProtectionEnabled(true);
        const std::uint32_t maskType = 0;  // include
        if (!session->SetRecoveredFilesFolder(recoveredFilesFolder) || !session->StartSession() ||
            api->VardenoAddFileMask(session->GetSessionId(), L"*.txt", maskType, VardenoFileRange{0, 0}) != 0) {
            return nullptr;
        }
        return session;
    }

    // Registers the library, serves the stand-in in this process and starts a session over the
    // library as StartSession() does, kept in api_ and session_.
    void ServeInProcessWithSession(const std::filesystem::path& library, VardenoFileRestoreCallback onFileRestore,
                                   const std::wstring& recoveredFilesFolder, std::uint32_t maxFiles = 0)
    {
        RegisterLibrary(library);
        ServeInProcess();
        api_ = std::make_shared<Windows::VardenoAPI>(library_);
        session_ = StartSession(api_, onFileRestore, recoveredFilesFolder, maxFiles);
        ASSERT_TRUE(session_);
    }
    // Stops and deletes the session of ServeInProcessWithSession(), if one was started; the
    // session and library objects go in TearDown.
    void StopAndDeleteSession()
    {
        if (session_) {
            session_->StopSession();
            session_->DeleteSession();
        }
    }

    static nlohmann::json Status()
    {
        const auto result = Morvane::Testing::RunCommand({VARDENO_DRIVER_SIM_PROGRAM, "status"});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return nlohmann::json::parse(result.output, nullptr, false);
    }

    Morvane::Testing::ScopedMachineRoot root_;
    // A library object of the test's own, so that every test loads and binds afresh.
    Platform::DynLib::DelayLoadedLibrary library_{std::string(DriverApiLibraryName)};
    std::shared_ptr<Windows::VardenoAPI> api_;
    std::shared_ptr<Windows::Session> session_;

private:
    Morvane::Testing::TempDir libraries_;
    int copies_ = 0;
    Platform::DynLib::DelayLoadHooks previousHooks_;
    std::unique_ptr<Morvane::Testing::ChildProcess> standIn_;
    std::unique_ptr<Platform::DriverSim::DriverStandIn> inProcess_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
