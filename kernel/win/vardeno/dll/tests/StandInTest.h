/*
 * Brings up the library against a simulated driver before a test and takes both down after it.
 * SetUp goes from the bottom up: the directory for drive C, the recorder as the driver's request
 * handler, the driver, the library, then the device object. TearDown undoes this from the top, so
 * the library closes while the driver still runs. The helpers build the answers a test gives
 * through the recorder, and convert ids for comparison.
 */
#pragma once

// Test support: a driver stand-in whose product requests are recorded (and may be answered by
// the test), with the library initialised against it.

#include "common/testing/ScopedMachineRoot.h"
#include "kernel/win/vardeno/dll/ControlDevice.h"
#include "kernel/win/vardeno/dll/tests/RecordingProductHandler.h"
#include "kernel/win/vardeno/sim/DriverStandIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>

namespace Morvane::Kernel::Vardeno::Dll::Testing {

constexpr std::uint32_t Code(RequestCode code)
{
    return static_cast<std::uint32_t>(code);
}

inline Platform::Device::ControlAnswer StatusAnswer(std::uint32_t status)
{
    return Platform::Device::ControlAnswer{status, 0, {}};
}

// Copies the record byte for byte into the output, so Record has to be trivially copyable; the
// status is 0 and the reported size equals the buffer's.
template <class Record>
Platform::Device::ControlAnswer RecordAnswer(const Record& record)
{
    Platform::Device::ControlAnswer answer{0, sizeof(Record), std::vector<std::byte>(sizeof(Record))};
    std::memcpy(answer.output.data(), &record, sizeof(Record));
    return answer;
}

inline Shared::Guid IdOf(const VardenoGuid& id)
{
    Shared::GuidValue value;
    value.Data1 = id.Data1;
    value.Data2 = id.Data2;
    value.Data3 = id.Data3;
    std::copy(std::begin(id.Data4), std::end(id.Data4), value.Data4.begin());
    return Shared::Guid(value);
}

class StandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root.Path() / "drives" / "C" / "Data");
        driver.Control().SetProductRequestHandler(&recorder);
        ASSERT_EQ(driver.Start(), 0u);
        ASSERT_EQ(VardenoInit(kApiVersion), 0u);
        device = ControlDevice::GetInstance(0);
        ASSERT_TRUE(device);
    }
    void TearDown() override
    {
        recorder.SetAnswer(nullptr);  // answers of the test may refer to what it has left
        // The test's reference to the device goes before VardenoDone, so it does not outlive the
        // library's shutdown.
        device.reset();
        EXPECT_EQ(VardenoDone(), 0u);
        driver.Stop();
    }

    VardenoGuid NewSession(VardenoSessionParameters parameters = {})
    {
        VardenoGuid id{};
        EXPECT_EQ(VardenoCreateSession(&id, &parameters), 0u);
        return id;
    }

    Morvane::Testing::ScopedMachineRoot root;
    Platform::DriverSim::DriverStandIn driver;
    // Declared after the driver because it takes the address of the driver's filter.
    RecordingProductHandler recorder{&driver.Filter()};
    std::shared_ptr<ControlDevice> device;
};

}  // namespace Morvane::Kernel::Vardeno::Dll::Testing
