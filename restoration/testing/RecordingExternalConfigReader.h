#pragma once

// Recording fake of ExternalConfigReaderInterface: counts the reads.

#include <atomic>

#include "restoration/external/ExternalConfigReaderInterface.h"

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingExternalConfigReader : public ExternalConfigReaderInterface {
public:
    void ReadTelemetrySetting() override { ++reads_; }
    int Reads() const { return reads_.load(); }

private:
    std::atomic<int> reads_{0};
};

}  // namespace Morvane::Dravik::Tervalis::Testing
