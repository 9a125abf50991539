/*
 * Records what a trace session delivers so that a test can wait for events and examine them after
 * the callback has returned. The constructor opens the session by name, a separate thread runs
 * ProcessTrace, and the callback copies each record into a list that the test thread reads under
 * the same mutex.
 */
#include "TraceTestSupport.h"

#include "platform/trace/TraceBus.h"
#include "platform/trace/TraceDataHelper.h"

#include <chrono>

namespace Morvane::Platform::Trace::Testing {

RecordingConsumer::RecordingConsumer(std::u16string sessionName) : name_(std::move(sessionName))
{
    EventTraceLogfile logfile;
    // Points into the member, not the parameter, so the text lives as long as the recorder.
    logfile.LoggerName = name_.c_str();
    logfile.ProcessTraceMode = kProcessTraceModeRealTime | kProcessTraceModeEventRecord;
    logfile.EventRecordCallback = &RecordingConsumer::OnEvent;
    logfile.Context = this;
    handle_ = OpenTrace(&logfile);
}

RecordingConsumer::~RecordingConsumer()
{
    // Close before joining: the close is what ends ProcessTrace, and the join would otherwise wait
    // on a thread still processing.
    if (handle_ != kInvalidTraceHandle) CloseTrace(handle_);
    if (thread_.joinable()) thread_.join();
}

void RecordingConsumer::StartProcessing()
{
    thread_ = std::thread([this] { result_ = ProcessTrace(&handle_, 1, nullptr, nullptr); });
}

std::uint32_t RecordingConsumer::JoinProcessing()
{
    // The join also makes result_ readable here, as the thread writes it without the mutex. If
    // processing was never started, the answer is the initial 0.
    if (thread_.joinable()) thread_.join();
    return result_;
}

std::vector<ReceivedEvent> RecordingConsumer::WaitFor(std::size_t count)
{
    std::unique_lock lock(mutex_);
    // A timeout is not reported: the list may then hold fewer than count events, so callers check
    // its size before indexing.
    arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
    return events_;
}

std::vector<ReceivedEvent> RecordingConsumer::Events()
{
    std::lock_guard lock(mutex_);
    return events_;
}

void RecordingConsumer::OnEvent(const EventRecord* record)
{
    auto* self = static_cast<RecordingConsumer*>(record->UserContext);
    ReceivedEvent event;
    event.header = record->EventHeader;
    const auto* data = static_cast<const std::uint8_t*>(record->UserData);
    event.userData.assign(data, data + record->UserDataLength);
    if (record->Description != nullptr) {
        const auto& properties = record->Description->properties;
        // Descriptions list nested properties too; the loop stops at the top-level count.
        for (std::size_t i = 0; i < record->Description->topLevelPropertyCount; ++i) {
            PropertyDataDescriptor descriptor{properties[i].name.c_str(), 0};
            std::uint32_t size = 0;
            // A property that cannot be sized or read is left out of the map, so a test's at()
            // throws instead of seeing empty bytes.
            if (TdhGetPropertySize(record, 0, nullptr, 1, &descriptor, &size) != 0) continue;
            std::vector<std::uint8_t> bytes(size);
            if (TdhGetProperty(record, 0, nullptr, 1, &descriptor, size, bytes.data()) == 0)
                event.properties[properties[i].name] = bytes;
        }
    }
    // Locked only after decoding, so readers are not held up by it.
    std::lock_guard lock(self->mutex_);
    self->events_.push_back(std::move(event));
    self->arrived_.notify_all();
}

EventTraceProperties SessionProperties()
{
    EventTraceProperties properties;
    properties.Wnode.BufferSize = sizeof(EventTraceProperties);
    properties.LogFileMode = kLogFileModeRealTime;
    properties.LoggerNameOffset = sizeof(EventTraceProperties);
    return properties;
}

}  // namespace Morvane::Platform::Trace::Testing
