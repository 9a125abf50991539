#pragma once

// Test fixture: the real driver API wrapper over libvardeno_driver_api.so, talking to the driver
// stand-in served in this process, with the service's protection session created on it (not
// started). Tests read the stand-in's state through Engine().
//
//   class MyTest : public Testing::InProcessStandIn {};
//   TEST_F(MyTest, ...) { ... OnlySession().processItems ... Engine().Trust() ... }

#include "protection/tests/DriverStandIn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class InProcessStandIn : public DriverStandIn {
protected:
    void SetUp() override
    {
        DriverStandIn::SetUp();
        std::filesystem::create_directories(root_.Path() / "drives" / "C");
        ServeInProcess();
        RegisterLibrary(VARDENO_DRIVER_API_LIBRARY);
        api = std::make_shared<Windows::VardenoAPI>(library_);
        session = std::make_shared<Windows::Session>(api);
        VardenoSessionParameters parameters;
        std::memset(&parameters, 0, sizeof parameters);
        std::memcpy(parameters.storageVolume, u"C:\\", 8);
        session->SetSessionParameters(parameters);
        ASSERT_TRUE(session->CreateSession());
    }
    void TearDown() override
    {
        session.reset();
        api.reset();
        DriverStandIn::TearDown();
    }

    Platform::DriverSim::Minifilter& Engine() { return InProcess().Filter(); }
    // The stand-in's one session.
    Platform::DriverSim::SessionView OnlySession()
    {
        const auto sessions = Engine().Sessions();
        EXPECT_EQ(sessions.size(), 1u);
        return sessions.empty() ? Platform::DriverSim::SessionView{} : sessions.front();
    }

    std::shared_ptr<Windows::VardenoAPI> api;
    std::shared_ptr<Windows::Session> session;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
