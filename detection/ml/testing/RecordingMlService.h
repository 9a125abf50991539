#pragma once

// Test double of the Windows MlServiceInterface: records every call as one line of text and
// answers as the test set it.
//
//   Protection::Testing::RecordingMlService ml;
//   ml.SetAnalysisStatus(-1);
//   ... the code under test ...
//   EXPECT_EQ(ml.Calls(), (std::vector<std::string>{"LoadModel", "AnalyzeStackTrace 4242 58"}));
//
// Lines: "LoadModel", "ScheduleReload", "UnloadModel", "AnalyzeStackTrace <process id> <record
// size field>". SetClearAnomaly(true) makes AnalyzeStackTrace set the record's anomaly type to 0,
// as a harmless verdict does. Any thread may call it.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "contracts/detection/ml/windows/MlServiceInterface.h"

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingMlService : public Windows::MlServiceInterface {
public:
    bool LoadModel() override
    {
        Record("LoadModel");
        std::lock_guard lock(mutex_);
        return loadResult_;
    }
    void ScheduleReload() override { Record("ScheduleReload"); }
    bool UnloadModel() override
    {
        Record("UnloadModel");
        return true;
    }
    std::int32_t AnalyzeStackTrace(std::uint32_t processId, Kernel::Vardeno::Dll::Api::StackTraceInfo& record) override
    {
        Record("AnalyzeStackTrace " + std::to_string(processId) + " " + std::to_string(record.Size.Get()));
        std::lock_guard lock(mutex_);
        if (clearAnomaly_ && analysisStatus_ == 0) {
            record.Anomaly.Set(0);
        }
        return analysisStatus_;
    }

    void SetLoadResult(bool result)
    {
        std::lock_guard lock(mutex_);
        loadResult_ = result;
    }
    void SetAnalysisStatus(std::int32_t status)
    {
        std::lock_guard lock(mutex_);
        analysisStatus_ = status;
    }
    void SetClearAnomaly(bool clear)
    {
        std::lock_guard lock(mutex_);
        clearAnomaly_ = clear;
    }
    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void Record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    bool loadResult_ = true;
    std::int32_t analysisStatus_ = 0;
    bool clearAnomaly_ = false;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
