/*
 * Plays a trace provider in tests and lets the test thread and the consumer thread meet at known
 * points. OnEvent stores the header under mutex_ and signals changed_, on which WaitFor and
 * WaitHeld sleep; a held OnEvent sleeps on the same variable until Release. Call ThrowOn and
 * HoldOn before events are delivered, because they write without taking the mutex.
 */
#pragma once

// A recording fake of EtwProviderInterface: keeps the header of every event it receives, and can
// be told to throw on an event id or to hold the consumer thread inside OnEvent until released.

#include "cryptomining/providers/windows/EtwProviderInterface.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows::Testing {

class RecordingEtwProvider : public EtwProviderInterface {
public:
    RecordingEtwProvider(std::wstring name, const Platform::Trace::TraceGuid& guid, std::uint8_t level = 4,
                         std::uint64_t matchAny = 0, std::uint64_t matchAll = 0)
        : name_(std::move(name)), guid_(guid), level_(level), matchAny_(matchAny), matchAll_(matchAll)
    {
    }

    const std::wstring& GetName() const override { return name_; }
    const Platform::Trace::TraceGuid& GetGuid() const override { return guid_; }
    std::uint8_t GetLevel() const override { return level_; }
    std::uint64_t GetMatchAnyKeyword() const override { return matchAny_; }
    std::uint64_t GetMatchAllKeyword() const override { return matchAll_; }

    // Recording comes first, so an event that is held or answered with an exception counts too.
    // With the same id in HoldOn and ThrowOn, the call waits first and throws after Release.
    void OnEvent(const Platform::Trace::EventRecord& record) override
    {
        std::unique_lock lock(mutex_);
        events_.push_back(record.EventHeader);
        changed_.notify_all();
        if (holdOn_ && *holdOn_ == record.EventHeader.EventDescriptor.Id) {
            held_ = true;
            changed_.notify_all();
            // The wait gives up mutex_, so Events, WaitFor and Release can run meanwhile. It has
            // no time limit: a test must call Release before it joins the consumer thread.
            changed_.wait(lock, [&] { return released_; });
        }
        if (throwOn_ && *throwOn_ == record.EventHeader.EventDescriptor.Id)
            throw std::runtime_error("provider failure");
    }

    void ThrowOn(std::uint16_t eventId) { throwOn_ = eventId; }
    void HoldOn(std::uint16_t eventId) { holdOn_ = eventId; }

    // Waits (a guard of 30 s against a hang) until an event is held inside OnEvent.
    bool WaitHeld()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
    }
    void Release()
    {
        std::lock_guard lock(mutex_);
        // Never set back to false, so later events with the held id pass without stopping, as does
        // the first one if Release came before it.
        released_ = true;
        changed_.notify_all();
    }

    std::vector<Platform::Trace::TraceEventHeader> WaitFor(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        // After 30 s the wait ends regardless, so the result can hold fewer than count headers. It
        // can also hold more, since all received so far are returned.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
        return events_;
    }
    std::vector<Platform::Trace::TraceEventHeader> Events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::wstring name_;
    Platform::Trace::TraceGuid guid_;
    std::uint8_t level_;
    std::uint64_t matchAny_;
    std::uint64_t matchAll_;
    std::optional<std::uint16_t> throwOn_;
    std::optional<std::uint16_t> holdOn_;
    bool held_ = false;
    bool released_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Platform::Trace::TraceEventHeader> events_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows::Testing
