/*
 * Looks up a process image hash at a cloud service and remembers the answer for a limited time.
 * CheckProcess answers from the cache or posts a request; the reply goes to HandleResponse, which
 * judges the JSON, stores the verdict and then calls back. Update replaces the settings, while
 * SchedulePrune removes expired verdicts and arms the timer for its next run. Settings and cache
 * sit together in State behind one shared_mutex, which lookups share and changes take alone. The
 * timer has a lock of its own, and the two are not held together.
 */
#include "detection/cloud/CloudWhiteList.h"

#include "common/logging/Logger.h"
#include "detection/HashHexText.h"

#include <json/json.h>

#include <atomic>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

struct CloudVerdict {
    bool verdict = false;
    std::int64_t expiresAt = 0;
};

const char* BoolText(bool value)
{
    return value ? "true" : "false";
}

// Gives nullopt for a body that is empty or not JSON, which HandleResponse leaves uncached. A body
// that parses but has the wrong shape, such as [], is still a value and gets cached as not found.
std::optional<Json::Value> ParseResponse(const std::string& body)
{
    if (body.empty()) {
        return std::nullopt;
    }
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors)) {
        return std::nullopt;
    }
    return value;
}

// Found only for an object whose "verdicts" array holds exactly one object with "type" and
// "confidence" both the integer 0 (jsoncpp's equality also compares the type: 0.0 is not 0).
bool IsWhiteListedVerdict(const Json::Value& value)
{
    // The type is tested first because jsoncpp's isMember is not meant for arrays, strings or
    // numbers.
    if (!value.isObject() || !value.isMember("verdicts")) {
        return false;
    }
    const Json::Value& verdicts = value["verdicts"];
    if (!verdicts.isArray() || verdicts.size() != 1) {
        return false;
    }
    const Json::Value& verdict = verdicts[0];
    if (!verdict.isObject() || !verdict.isMember("type") || !verdict.isMember("confidence")) {
        return false;
    }
    const Json::Value zero(0);
    return verdict["type"] == zero && verdict["confidence"] == zero;
}

}  // namespace

// Reply handlers share ownership of this, so it can outlive the list. The clock is only referenced
// and has to live as long as the last handler.
struct CloudWhiteList::State {
    explicit State(const Common::ClockInterface& clockIn) : clock(clockIn)
    {
        verdictCache.max_load_factor(1.0f);
        verdictCache.rehash(8);
    }

    std::int64_t Now() const { return clock.Now().time_since_epoch().count(); }

    void AddToCache(const Common::Sha256Hash& hash, bool verdict)
    {
        {
            std::unique_lock guard(lock);
            // The factor turns milliseconds into nanoseconds, so the clock has to count
            // nanoseconds: the default 300000 ms puts the expiry 300000000000 ticks ahead.
            const std::int64_t expiresAt =
                Now() + static_cast<std::int64_t>(cacheTimeoutMs) * 1'000'000;
            // The hash may be present already, expired but not yet pruned, or asked for twice
            // before the first reply came; the later verdict and expiry win.
            verdictCache.insert_or_assign(hash, CloudVerdict{verdict, expiresAt});
        }
        LOG_INFO << "[Cloud Verdict Cache] Process <" << Detection::HashHexText(hash)
                 << "> added to cache with value: " << BoolText(verdict);
    }

    void PruneCache()
    {
        std::unique_lock guard(lock);
        LOG_INFO << "[Cloud Verdict Cache] Cache prune started.";
        const std::int64_t now = Now();
        for (auto entry = verdictCache.begin(); entry != verdictCache.end();) {
            // The exact opposite of the test in CheckProcess: an entry is removable from the same
            // tick at which it stops being served.
            if (now >= entry->second.expiresAt) {
                LOG_INFO << "[Cloud Verdict Cache] Process <" << Detection::HashHexText(entry->first)
                         << "> has expired and is being removed.";
                // erase invalidates the erased iterator, so the loop goes on from the one it
                // returns.
                entry = verdictCache.erase(entry);
            } else {
                ++entry;
            }
        }
        LOG_INFO << "[Cloud Verdict Cache] Cache prune ended.";
    }

    void HandleResponse(const Common::Sha256Hash& hash, const boost::optional<Dravik::Http::Response>& reply,
                        const std::function<void(bool)>& callback)
    {
        if (!reply) {
            LOG_WARNING << "No response received from cloud white list request for process hash '"
                        << Detection::HashHexText(hash) << "'.";
            callback(false);
            return;
        }
        // With a status other than 200 this stays false and the cache is not touched, so the next
        // check of the hash asks the service again.
        bool found = false;
        if (reply->status == 200) {
            if (const auto parsed = ParseResponse(reply->body)) {
                found = IsWhiteListedVerdict(*parsed);
                AddToCache(hash, found);
            } else {
                LOG_INFO << "Fail to parse cloud white list response!";
            }
        }
        // AddToCache has released the lock by now, so the callback may call CheckProcess again.
        callback(found);
    }

    const Common::ClockInterface& clock;
    std::shared_mutex lock;
    std::string address;
    std::uint64_t requestTimeoutMs = DefaultRequestTimeoutMs;
    std::atomic<bool> enabled{false};
    std::uint64_t cacheTimeoutMs = DefaultCacheTimeoutMs;
    std::unordered_map<Common::Sha256Hash, CloudVerdict> verdictCache;
};

CloudWhiteList::CloudWhiteList(const Common::ClockInterface& clock, std::unique_ptr<Async::TimerInterface> pruneTimer,
                               std::unique_ptr<Dravik::Http::ClientInterface> client)
    : state_(std::make_shared<State>(clock)), pruneTimer_(std::move(pruneTimer)), client_(std::move(client))
{
}

CloudWhiteList::~CloudWhiteList() = default;

void CloudWhiteList::Start()
{
    SchedulePrune();
}

void CloudWhiteList::Stop()
{
    // The timer is moved out under timerLock_ but destroyed after its release, so its destructor
    // does not run under the lock that SchedulePrune takes. A prune that is still running then
    // finds pruneTimer_ null and does not arm it again.
    std::unique_ptr<Async::TimerInterface> timer;
    {
        std::lock_guard guard(timerLock_);
        timer = std::move(pruneTimer_);
    }
    timer.reset();
}

void CloudWhiteList::SchedulePrune()
{
    // PruneCache takes the state lock alone and must have returned before the shared lock below is
    // taken, as a shared_mutex is not recursive.
    state_->PruneCache();
    std::uint64_t intervalMs = 0;
    {
        std::shared_lock guard(state_->lock);
        // A lifetime of 300000 ms is used as it is, while 0 becomes 1000.
        intervalMs = std::max(state_->cacheTimeoutMs, MinimumPruneIntervalMs);
    }
    std::lock_guard guard(timerLock_);
    if (pruneTimer_) {
        pruneTimer_->ExpiresFromNow(std::chrono::milliseconds(intervalMs), [this] { SchedulePrune(); });
    }
}

void CloudWhiteList::CheckProcess(const Common::Sha256Hash& hash, std::function<void(bool)> callback)
{
    // Set when no request is needed. The decision is made under the lock and carried out after it,
    // so neither the callback nor the client runs with the lock held.
    std::optional<bool> immediate;
    std::string address;
    Dravik::Http::Request request;
    {
        std::shared_lock guard(state_->lock);
        if (!state_->enabled.load()) {
            immediate = false;
        } else if (const auto cached = state_->verdictCache.find(hash);
                   cached != state_->verdictCache.end() && state_->Now() < cached->second.expiresAt) {
            LOG_INFO << "[Cloud Verdict Cache] Found cached verdict for process <" << Detection::HashHexText(hash)
                     << ">: " << BoolText(cached->second.verdict);
            immediate = cached->second.verdict;
        } else {
            address = state_->address;
            request.method = Dravik::Http::Method::Post;
            request.body = "[\"" + Detection::HashHexText(hash) + "\"]";
            request.timeout = static_cast<std::int64_t>(state_->requestTimeoutMs);
        }
    }
    if (immediate) {
        callback(*immediate);
        return;
    }
    // The handler captures the shared state and not this, so a late reply can still be stored. The
    // error code is ignored: a missing reply alone counts as failure.
    client_->SendSecure(
        address, 443, request,
        [state = state_, hash, callback = std::move(callback)](const boost::optional<Dravik::Http::Response>& reply,
                                                               const boost::system::error_code&) {
            state->HandleResponse(hash, reply, callback);
        },
        false);
}

void CloudWhiteList::Update(std::shared_ptr<Protection::Cfg::FileProtection>,
                            std::shared_ptr<Protection::Cfg::FileProtection> current)
{
    // Without new settings the earlier ones stay in force.
    if (!current) {
        return;
    }
    const Protection::Cfg::CloudWhiteList& settings = current->CloudWhiteList;
    std::unique_lock guard(state_->lock);
    state_->address = settings.Address;
    // Every network call has a time-out: 0 in the settings keeps the default.
    state_->requestTimeoutMs = settings.RequestTimeoutIntervalMilliseconds != 0
                                   ? settings.RequestTimeoutIntervalMilliseconds
                                   : DefaultRequestTimeoutMs;
    state_->enabled.exchange(settings.Enabled);
    // Applies to verdicts stored from now on; cached ones keep their expiry, and a timer already
    // armed keeps its interval. With 0 the expiry equals the time of storing, so the lookup's
    // strict comparison misses.
    state_->cacheTimeoutMs = settings.CacheTimeoutIntervalMilliseconds;
    LOG_INFO << "Successfully update cloud white list address='" << state_->address << "' and timeout='"
             << state_->requestTimeoutMs << "' milliseconds."
             << " Cloud White List is " << (settings.Enabled ? "Enabled" : "Disabled");
}

}  // namespace Morvane::Dravik::Tervalis::Http
