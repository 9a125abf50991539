/*
 * Runs trace sessions and their consumers inside one process; the free functions at the end check
 * arguments and pass on to a single Bus. A session enables providers with level and keyword
 * filters, and a consumer is tied to it by name. Publish queues an event for the consumers of each
 * session that accepts it, and Process, on its caller's thread, takes events out and calls the
 * callback. One mutex guards the state, and one condition variable signals new events, ended
 * sessions, closes and finished processing. A consumer may be opened before its session, but the
 * session must run when Process starts.
 */
#include "platform/trace/TraceBus.h"

#include "platform/errors/Win32Error.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Platform::Trace {
namespace {

// One provider's filter in a session. A level or matchAny of 0 sets no limit, and a matchAll of 0
// demands no bit.
struct Enablement {
    TraceGuid provider;
    std::uint8_t level = 0;
    std::uint64_t matchAny = 0;
    std::uint64_t matchAll = 0;
};

struct Session {
    std::u16string name;
    std::vector<Enablement> providers;
};

// Refers to its session by name, not by handle, so it survives the session's end and can be
// processed again once a session of that name runs.
struct Consumer {
    std::u16string name;
    EventRecordCallbackFunction callback = nullptr;
    void* context = nullptr;
    std::deque<std::shared_ptr<const TraceEvent>> queue;
    // Set while Process runs. It bars a second Process on the handle, makes Close leave the
    // removal to the running one, and is what Reset waits on.
    bool processing = false;
    bool delivering = false;  // inside the callback
    bool closed = false;
    // Lets Process drain the queue before it returns, whereas closed makes it drop what is left.
    bool sessionEnded = false;
};

// A higher level number means more detail, so a level 4 event fails a session enabled at 3. An
// event without keywords skips both masks. With matchAny 0x6 and matchAll 0x2, keyword 0x3 passes,
// while 0x4 meets matchAny but lacks the bit of matchAll.
bool Passes(const Enablement& enabled, const TraceEventHeader& header)
{
    const TraceEventDescriptor& descriptor = header.EventDescriptor;
    if (descriptor.Level != 0 && enabled.level != 0 && descriptor.Level > enabled.level) return false;
    if (descriptor.Keyword == 0) return true;
    if (enabled.matchAny != 0 && (descriptor.Keyword & enabled.matchAny) == 0) return false;
    return (descriptor.Keyword & enabled.matchAll) == enabled.matchAll;
}

class Bus {
public:
    static Bus& Instance()
    {
        static Bus bus;
        return bus;
    }

    std::uint32_t Start(TraceHandle* handle, std::u16string_view name)
    {
        std::lock_guard lock(mutex_);
        // The refusal is used up by the call it fails, so the next start goes through.
        if (startRefusal_ != 0) return std::exchange(startRefusal_, 0);
        for (const auto& [existing, session] : sessions_)
            if (session.name == name) return kTraceAlreadyExists;
        *handle = nextHandle_++;
        sessions_[*handle] = Session{std::u16string(name), {}};
        return 0;
    }

    // Handle 0 selects the session by name; with any other handle the name is ignored. Handles
    // start at 1, so 0 never belongs to a session.
    std::uint32_t Stop(TraceHandle handle, std::u16string_view name)
    {
        std::lock_guard lock(mutex_);
        auto found = sessions_.find(handle);
        if (handle == 0) {
            for (found = sessions_.begin(); found != sessions_.end(); ++found)
                if (found->second.name == name) break;
        }
        if (found == sessions_.end()) return kTraceInstanceNotFound;
        // Must come before the erase, which destroys the name being compared. The consumers stay
        // registered and finish their queues.
        for (auto& [consumerHandle, consumer] : consumers_)
            if (consumer->name == found->second.name) consumer->sessionEnded = true;
        sessions_.erase(found);
        changed_.notify_all();
        return 0;
    }

    std::uint32_t Enable(TraceHandle handle, const TraceGuid& provider, bool enable, std::uint8_t level,
                         std::uint64_t matchAny, std::uint64_t matchAll)
    {
        std::lock_guard lock(mutex_);
        const auto found = sessions_.find(handle);
        if (found == sessions_.end()) return kTraceInvalidHandle;
        // A refusal applies to enabling alone; disabling a provider still works, and succeeds even
        // if it was not enabled.
        if (enable) {
            for (const auto& [refused, code] : enableRefusals_)
                if (refused == provider) return code;
        }
        auto& providers = found->second.providers;
        // Removing the old entry first makes a repeated enable replace the filter instead of
        // widening it, and keeps one entry per provider.
        std::erase_if(providers, [&](const Enablement& e) { return e.provider == provider; });
        if (enable) providers.push_back(Enablement{provider, level, matchAny, matchAll});
        return 0;
    }

    TraceHandle Open(const EventTraceLogfile& logfile)
    {
        std::lock_guard lock(mutex_);
        // Unlike the start refusal, this one stays in force until it is set to 0 or the bus is
        // reset.
        if (openRefusal_ != 0) {
            SetLastError(openRefusal_);
            return kInvalidTraceHandle;
        }
        auto consumer = std::make_shared<Consumer>();
        consumer->name = logfile.LoggerName;
        consumer->callback = logfile.EventRecordCallback;
        consumer->context = logfile.Context;
        const TraceHandle handle = nextHandle_++;
        consumers_[handle] = consumer;
        return handle;
    }

    // Blocks the calling thread until the consumer is closed or its session has ended and the
    // queue is empty. Events queued between Open and this call are delivered first.
    std::uint32_t Process(TraceHandle handle)
    {
        std::shared_ptr<Consumer> consumer;
        {
            std::lock_guard lock(mutex_);
            const auto found = consumers_.find(handle);
            if (found == consumers_.end() || found->second->processing || found->second->closed)
                return kTraceInvalidHandle;
            // The shared pointer keeps the consumer alive for this thread independently of the
            // map.
            consumer = found->second;
            bool running = false;
            for (const auto& [sessionHandle, session] : sessions_) running = running || session.name == consumer->name;
            if (!running) return kTraceInstanceNotFound;
            consumer->processing = true;
            // Clears the mark left by an earlier session of the same name, which would otherwise
            // end the loop at the first empty queue.
            consumer->sessionEnded = false;
        }
        // A Close that gets in before this lock sees processing set and leaves the entry in place;
        // the wait below then returns at once.
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return consumer->closed || consumer->sessionEnded || !consumer->queue.empty(); });
            // Tested before the queue, so a close drops waiting events while a session's end does
            // not.
            if (consumer->closed) break;
            if (consumer->queue.empty()) break;  // the session ended and everything was delivered
            const std::shared_ptr<const TraceEvent> event = consumer->queue.front();
            consumer->queue.pop_front();
            consumer->delivering = true;
            // The callback runs without the mutex, so it can publish, close its own consumer or
            // stop the session without deadlock, and a slow one does not hold up publishers.
            lock.unlock();
            EventRecord record;
            record.EventHeader = event->header;
            record.UserDataLength = static_cast<std::uint16_t>(event->userData.size());
            // The record points into the shared event, which the local pointer keeps alive for the
            // length of the callback; the record itself is gone after that.
            record.UserData = event->userData.empty() ? nullptr : event->userData.data();
            record.UserContext = consumer->context;
            record.Description = event->description.get();
            try {
                if (consumer->callback != nullptr) consumer->callback(&record);
            } catch (...) {
                // A callback that throws loses its event, not the consumer.
            }
            lock.lock();
            consumer->delivering = false;
        }
        consumer->processing = false;
        // Events left after a close are discarded here, so they no longer count as undelivered.
        consumer->queue.clear();
        // Completes a Close that answered pending. A consumer whose session merely ended stays
        // open, and its handle can be processed again.
        if (consumer->closed) consumers_.erase(handle);
        changed_.notify_all();
        return 0;
    }

    // Removes an idle consumer at once. For one being processed it sets the mark, wakes the thread
    // and answers pending without waiting, so a callback may still be running on return. A second
    // close gives an invalid handle.
    std::uint32_t Close(TraceHandle handle)
    {
        std::lock_guard lock(mutex_);
        const auto found = consumers_.find(handle);
        if (found == consumers_.end() || found->second->closed) return kTraceInvalidHandle;
        found->second->closed = true;
        if (found->second->processing) {
            changed_.notify_all();
            return kTraceClosePending;
        }
        consumers_.erase(found);
        return 0;
    }

    // Returns the number of sessions that accepted the event, not of consumers: a session nobody
    // reads counts as 1, though the event is kept nowhere.
    std::size_t Publish(const TraceEvent& event)
    {
        // Copied once, outside the lock; the queues share this constant copy.
        const auto shared = std::make_shared<const TraceEvent>(event);
        std::lock_guard lock(mutex_);
        std::size_t reached = 0;
        for (const auto& [sessionHandle, session] : sessions_) {
            bool passes = false;
            for (const Enablement& enabled : session.providers)
                passes = passes || (enabled.provider == event.header.ProviderId && Passes(enabled, event.header));
            if (!passes) continue;
            ++reached;
            // Consumers not yet in Process are served too, so their queues grow until they run or
            // are closed.
            for (auto& [consumerHandle, consumer] : consumers_)
                if (consumer->name == session.name && !consumer->closed) consumer->queue.push_back(shared);
        }
        changed_.notify_all();
        return reached;
    }

    bool Running(std::u16string_view name)
    {
        std::lock_guard lock(mutex_);
        for (const auto& [handle, session] : sessions_)
            if (session.name == name) return true;
        return false;
    }

    // An event has left the queue while its callback runs, so it is counted through delivering; 0
    // therefore means that no callback is still at work.
    std::size_t Undelivered()
    {
        std::lock_guard lock(mutex_);
        std::size_t undelivered = 0;
        for (const auto& [handle, consumer] : consumers_)
            undelivered += consumer->queue.size() + (consumer->delivering ? 1 : 0);
        return undelivered;
    }

    // A consumer closed but still winding down in Process remains in the map and is left out here.
    std::size_t OpenConsumers()
    {
        std::lock_guard lock(mutex_);
        std::size_t open = 0;
        for (const auto& [handle, consumer] : consumers_) open += consumer->closed ? 0 : 1;
        return open;
    }

    void SetStartRefusal(std::uint32_t code)
    {
        std::lock_guard lock(mutex_);
        startRefusal_ = code;
    }
    void SetOpenRefusal(std::uint32_t code)
    {
        std::lock_guard lock(mutex_);
        openRefusal_ = code;
    }
    // Replaces an earlier code for the provider; 0 just removes it.
    void SetEnableRefusal(const TraceGuid& provider, std::uint32_t code)
    {
        std::lock_guard lock(mutex_);
        std::erase_if(enableRefusals_, [&](const auto& entry) { return entry.first == provider; });
        if (code != 0) enableRefusals_.emplace_back(provider, code);
    }

    // Waits for running Process calls to leave before it clears the consumers. It must not be
    // called from a callback, since that Process could not finish until the callback returned.
    void Reset()
    {
        std::unique_lock lock(mutex_);
        sessions_.clear();
        for (auto& [handle, consumer] : consumers_) consumer->closed = true;
        changed_.notify_all();
        // The wait releases the mutex, which the Process threads need to clear their flag, and
        // their notification wakes it again.
        changed_.wait(lock, [&] {
            for (const auto& [handle, consumer] : consumers_)
                if (consumer->processing) return false;
            return true;
        });
        consumers_.clear();
        startRefusal_ = 0;
        openRefusal_ = 0;
        enableRefusals_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<TraceHandle, Session> sessions_;
    std::map<TraceHandle, std::shared_ptr<Consumer>> consumers_;
    // Sessions and consumers draw from the same counter, and Reset leaves it alone, so an old
    // handle does not come to name something new.
    TraceHandle nextHandle_ = 1;
    std::uint32_t startRefusal_ = 0;
    std::uint32_t openRefusal_ = 0;
    std::vector<std::pair<TraceGuid, std::uint32_t>> enableRefusals_;
};

}  // namespace

// The properties must be present, but nothing in them is read.
std::uint32_t StartTrace(TraceHandle* session, std::u16string_view name, EventTraceProperties* properties)
{
    if (session == nullptr || properties == nullptr || name.empty()) return kTraceInvalidParameter;
    return Bus::Instance().Start(session, name);
}

std::uint32_t ControlTrace(TraceHandle session, std::u16string_view name, EventTraceProperties* /*properties*/,
                           std::uint32_t controlCode)
{
    if (controlCode != kTraceControlStop) return kTraceInvalidParameter;
    return Bus::Instance().Stop(session, name);
}

// Codes above enable are rejected; any lower one disables the provider.
std::uint32_t EnableTraceEx2(TraceHandle session, const TraceGuid* provider, std::uint32_t controlCode,
                             std::uint8_t level, std::uint64_t matchAnyKeyword, std::uint64_t matchAllKeyword,
                             std::uint32_t /*timeout*/, const void* /*enableParameters*/)
{
    if (provider == nullptr || controlCode > kProviderControlEnable) return kTraceInvalidParameter;
    return Bus::Instance().Enable(session, *provider, controlCode == kProviderControlEnable, level, matchAnyKeyword,
                                  matchAllKeyword);
}

TraceHandle OpenTrace(EventTraceLogfile* logfile)
{
    // Both bits are required, since events reach a consumer live and as event records, with no
    // other form of delivery.
    const std::uint32_t wanted = kProcessTraceModeRealTime | kProcessTraceModeEventRecord;
    if (logfile == nullptr || logfile->LoggerName == nullptr || logfile->LoggerName[0] == u'\0' ||
        (logfile->ProcessTraceMode & wanted) != wanted) {
        SetLastError(kTraceInvalidParameter);
        return kInvalidTraceHandle;
    }
    return Bus::Instance().Open(*logfile);
}

// Takes exactly one handle per call, so a program with several consumers needs a thread for each.
// The time range is ignored.
std::uint32_t ProcessTrace(const TraceHandle* handles, std::uint32_t count, const void* /*startTime*/,
                           const void* /*endTime*/)
{
    if (handles == nullptr || count != 1) return kTraceInvalidHandle;
    return Bus::Instance().Process(*handles);
}

std::uint32_t CloseTrace(TraceHandle consumer)
{
    return Bus::Instance().Close(consumer);
}

std::size_t PublishEvent(const TraceEvent& event)
{
    return Bus::Instance().Publish(event);
}

bool IsSessionRunning(std::u16string_view name)
{
    return Bus::Instance().Running(name);
}

std::size_t OpenConsumerCount()
{
    return Bus::Instance().OpenConsumers();
}

std::size_t UndeliveredEventCount()
{
    return Bus::Instance().Undelivered();
}

void SetStartRefusal(std::uint32_t code)
{
    Bus::Instance().SetStartRefusal(code);
}

void SetOpenRefusal(std::uint32_t code)
{
    Bus::Instance().SetOpenRefusal(code);
}

void SetEnableRefusal(const TraceGuid& provider, std::uint32_t code)
{
    Bus::Instance().SetEnableRefusal(provider, code);
}

void ResetTraceBus()
{
    Bus::Instance().Reset();
}

}  // namespace Morvane::Platform::Trace
