#pragma once

// A consumer of a trace bus session for tests: opens the consumer, processes it on a thread of
// its own and keeps what each event carried (header, user data, top-level property bytes).

#include "platform/trace/TraceTypes.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Platform::Trace::Testing {

struct ReceivedEvent {
    TraceEventHeader header;
    std::vector<std::uint8_t> userData;
    std::map<std::u16string, std::vector<std::uint8_t>> properties;
};

class RecordingConsumer {
public:
    explicit RecordingConsumer(std::u16string sessionName);
    ~RecordingConsumer();

    TraceHandle Handle() const { return handle_; }
    // Runs ProcessTrace on the recorder's thread; its result is kept for ProcessResult.
    void StartProcessing();
    // Waits for the processing thread to end (after a stop or close) and answers ProcessTrace's result.
    std::uint32_t JoinProcessing();
    // Waits until at least `count` events arrived (a guard of 30 s against a hang) and returns them.
    std::vector<ReceivedEvent> WaitFor(std::size_t count);
    std::vector<ReceivedEvent> Events();

private:
    static void OnEvent(const EventRecord* record);

    std::u16string name_;
    TraceHandle handle_ = kInvalidTraceHandle;
    std::thread thread_;
    std::uint32_t result_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ReceivedEvent> events_;
};

// Properties for StartTrace.
EventTraceProperties SessionProperties();

}  // namespace Morvane::Platform::Trace::Testing
