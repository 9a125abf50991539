/*
 * Turns trace records into JSON objects, queues them and posts them in batches with libcurl. A
 * record passes a cache of image paths first, so a process image already in the cache adds
 * nothing; the others get process and parent hashes and join the queue. A timer, the start and the
 * stop each trigger a flush, which empties the queue and sends its content as JSON arrays.
 * Separate mutexes guard the timer, the cache, the queue and the upload, so recording can go on
 * while a transfer runs.
 */
#include "metrics/windows/TelemetryCollector.h"

#include <curl/curl.h>

#include <algorithm>
#include <sstream>

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "contracts/protection/files/ProcessImage.h"
#include "http/CurlTransferOptions.h"
#include "metrics/windows/TelemetryObject.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

using Common::Windows::QuotedForLog;

// Owns the easy handle and its header list together, because libcurl keeps only a pointer to the
// list and needs it for as long as the handle makes transfers. Both cleanup calls accept null, so
// a half-built object can be destroyed too.
struct TelemetryCollector::Curl {
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
    ~Curl()
    {
        curl_slist_free_all(headers);
        curl_easy_cleanup(handle);
    }
};

namespace {

// Reports the whole block as consumed, since libcurl aborts a transfer when the callback returns
// another count. Without a callback the reply would go to standard output.
std::size_t DiscardReply(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

template <class Hash>
std::string HexText(const Hash& hash)
{
    std::ostringstream text;
    Common::WriteHashHex(text, hash);
    return text.str();
}

}  // namespace

// A batch size of 0 is raised to 1, because Flush compares its count after incrementing it and
// would not match 0. The handle goes into curl_ only when every option was accepted; otherwise
// curl_ stays null and Flush discards what it takes.
TelemetryCollector::TelemetryCollector(Async::ExecutorInterface& executor, std::unique_ptr<Async::TimerInterface> timer,
                                       std::chrono::nanoseconds interval, std::string url, std::uint32_t batchSize,
                                       std::shared_ptr<Protection::ProcessInfoCollectionInterface> processes,
                                       std::shared_ptr<Common::HashCalculatorInterface> hashes,
                                       std::size_t cacheCapacity, TelemetryTransport transport)
    : executor_(executor), timer_(std::move(timer)), interval_(interval),
      batchSize_(std::max<std::uint32_t>(batchSize, 1)),
      processes_(std::move(processes)), hashes_(std::move(hashes)), cacheCapacity_(cacheCapacity),
      random_(std::random_device{}())
{
    auto curl = std::make_unique<Curl>();
    curl->handle = curl_easy_init();
    curl->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    CURLcode result = curl->handle && curl->headers ? CURLE_OK : CURLE_OUT_OF_MEMORY;
    if (result == CURLE_OK) {
        result = Http::ApplyCurlTransferOptions(curl->handle, transport.caBundle, transport.connectTimeout,
                                                transport.transferTimeout);
    }
    // Once one option fails, the later ones are skipped and the first error is kept in result.
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(curl->handle, option, value);
        }
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_HTTPHEADER, curl->headers);
    set(CURLOPT_WRITEFUNCTION, &DiscardReply);
    if (result == CURLE_OK) {
        curl_ = std::move(curl);
        LOG_INFO << "TelemetryCollector was created.";
    } else {
        LOG_ERROR << "Couldn't create a CURL handle to start sending telemetry";
    }
}

TelemetryCollector::~TelemetryCollector()
{
    Stop();
}

void TelemetryCollector::Start()
{
    // The first flush is posted to the executor, so it does not wait for the first interval to
    // pass.
    executor_.Post([this] { Flush(); });
    std::lock_guard lock(timerMutex_);
    if (timer_) {
        timer_->ExpiresFromNow(interval_, [this] { OnTimer(); });
    } else {
        LOG_WARNING << "No timer could be created; Telemetry upload won't be scheduled";
    }
}

void TelemetryCollector::Stop()
{
    {
        // The lock ends before the final flush, so a slow upload does not hold up OnTimer at this
        // mutex. An OnTimer run that gets the lock later finds no timer and does not arm it again.
        std::lock_guard lock(timerMutex_);
        timer_.reset();
    }
    Flush();
}

void TelemetryCollector::OnTimer()
{
    // Flushing comes before arming, so the interval counts from the end of an upload and not from
    // its start.
    Flush();
    std::lock_guard lock(timerMutex_);
    if (timer_) {
        timer_->ExpiresFromNow(interval_, [this] { OnTimer(); });
    }
}

void TelemetryCollector::SetCollectTelemetry(bool collect)
{
    collectTelemetry_ = collect;
}

// A null configuration leaves the current choice as it is; a configuration without the setting
// turns sending on.
void TelemetryCollector::Update(std::shared_ptr<Cfg::Tervalis>, std::shared_ptr<Cfg::Tervalis> current)
{
    if (!current) {
        return;
    }
    bool send = true;
    if (current->Metrics.SendTelemetry) {
        send = *current->Metrics.SendTelemetry;
    } else {
        LOG_WARNING << "No SendTelemetry setting found in config, defaulting to 'true'";
    }
    sendTelemetry_ = send;
    LOG_INFO << "Sending of telemetry events: " << (send ? "enabled" : "disabled");
}

// Looks the path up and also records it, so a false result means the caller is the first to see it
// since it was last evicted. With a capacity of 0 nothing is evicted and the cache grows with each
// new path.
bool TelemetryCollector::IsCached(const std::wstring& imagePath)
{
    std::lock_guard lock(cacheMutex_);
    if (cacheCapacity_ > 0 && cacheOrder_.size() >= cacheCapacity_) {
        // The remainder stays below the capacity, and the cache holds at least that many entries,
        // so the pick is in range: with 3 entries and capacity 3, a value of 2 picks the oldest.
        const std::size_t fromNewest = random_() % cacheCapacity_;
        const auto picked = cacheOrder_.end() - 1 - static_cast<std::ptrdiff_t>(fromNewest);
        if (*picked == imagePath) {
            LOG_INFO << QuotedForLog(imagePath) << " exists in telemetry cache.";
            return true;
        }
        // The set entry goes first, because erasing from cacheOrder_ invalidates the iterator that
        // names it.
        cachedPaths_.erase(*picked);
        cacheOrder_.erase(picked);
    }
    // The eviction above may already have run for a path that is present. With A, B, C at capacity
    // 3, asking for B while A is picked removes A, finds B here and leaves two entries, so the
    // next new path evicts nothing.
    if (!cachedPaths_.insert(imagePath).second) {
        LOG_INFO << QuotedForLog(imagePath) << " exists in telemetry cache.";
        return true;
    }
    cacheOrder_.push_back(imagePath);
    LOG_INFO << "Cached process path " << QuotedForLog(imagePath) << " for telemetry";
    return false;
}

// Adds up to three members, named with the given prefix to tell process from parent. A hash that
// cannot be computed is left out, and without a readable path none is added.
void TelemetryCollector::AddHashes(const std::string& prefix, const ProcessInfo& process,
                                   std::vector<std::pair<std::string, std::string>>& members) const
{
    // The process's own image, read through it while it runs: the file at its path may be another.
    const ProcessImage image = ProcessImage::Open(process);
    const std::filesystem::path path = image.PathToRead(process);
    if (path.empty()) {
        return;
    }
    const auto chunk = Common::HashCalculatorInterface::DefaultChunkSize;
    if (const auto sha1 = hashes_->HashFileSha1(path, chunk)) {
        members.emplace_back(prefix + "sha1_hash", HexText(*sha1));
    }
    if (const auto md5 = hashes_->HashFileMd5(path, chunk)) {
        members.emplace_back(prefix + "md5_hash", HexText(*md5));
    }
    if (const auto sha256 = hashes_->HashFileSha256(path, chunk)) {
        members.emplace_back(prefix + "sha256_hash", HexText(*sha256));
    }
}

void TelemetryCollector::AddMlTelemetry(std::span<const std::uint8_t> record, std::uint16_t anomalyBefore,
                                        const Values& values)
{
    const auto fields = ReadStackTraceFields(record);
    if (!fields) {
        return;
    }
    const auto process = processes_->GetProcessInfo(Protection::SystemWideProcessId(fields->processId));
    // Checked before any hashing, so repeated records of one image skip the file reads. A process
    // that cannot be looked up has no path to cache, and each of its records is queued with its
    // ids but no process hashes.
    if (process && IsCached(process->imagePath)) {
        return;
    }
    const auto parent = processes_->GetProcessInfo(Protection::SystemWideProcessId(fields->parentProcessId));

    std::vector<std::pair<std::string, std::string>> members;
    members.emplace_back("thread_id", std::to_string(fields->threadId));
    members.emplace_back("process_id", std::to_string(fields->processId));
    if (process) {
        AddHashes("process_", *process, members);
    }
    members.emplace_back("parent_process_id", std::to_string(fields->parentProcessId));
    if (parent) {
        AddHashes("parent_process_", *parent, members);
    }
    members.emplace_back("os_type", OsTypeName(fields->osType));
    members.emplace_back("os_version", OsVersionName(fields->osVersion));
    members.emplace_back("os_bits_depth", std::to_string(fields->osBitsDepth));
    members.emplace_back("trace_context", TraceContextName(fields->traceContext));
    members.emplace_back("os_build_number", std::to_string(fields->osBuildNumber));
    members.emplace_back("trace_operation", TraceOperationName(fields->traceOperation));
    members.emplace_back("anomaly_type", AnomalyName(fields->anomalyType));
    members.emplace_back("anomaly_type_before", AnomalyName(anomalyBefore));
    members.emplace_back("trace_modules_str", ReadModuleText(record, fields->length));
    for (const auto& [name, value] : values) {
        members.emplace_back(Platform::Text::WideToUtf8(name), Platform::Text::WideToUtf8(value));
    }
    std::string object = JsonObject(members);
    LOG_INFO << "METRICS: " << object;
    // Taken only for the append, after the hashing and formatting, so a flush is not held up by
    // them.
    std::lock_guard lock(queueMutex_);
    pendingTelemetry_.push_back(std::move(object));
}

void TelemetryCollector::Flush()
{
    std::vector<std::string> taken;
    {
        std::lock_guard lock(queueMutex_);
        // Swapping empties the queue in one short step, so records can be added during the upload.
        // From here the objects exist only in this call: they are dropped if sending is disabled
        // or there is no handle, and a failed batch is not queued again.
        taken.swap(pendingTelemetry_);
    }
    if (!sendTelemetry_) {
        LOG_INFO << "Not sending ML telemetry because sending of telemetry was disabled";
        return;
    }
    // One upload at a time, because an easy handle must not be used by two threads at once.
    std::lock_guard upload(uploadMutex_);
    if (!curl_) {
        return;
    }
    std::string batch;
    std::uint32_t inBatch = 0;
    for (const auto& object : taken) {
        if (inBatch > 0) {
            batch += ", ";
        }
        batch += object;
        // Full batches go out here and the remainder after the loop: five objects with a batch
        // size of 2 make requests of 2, 2 and 1.
        if (++inBatch == batchSize_) {
            SendBatch(batch);
            batch.clear();
            inBatch = 0;
        }
    }
    if (inBatch > 0) {
        SendBatch(batch);
    }
}

void TelemetryCollector::SendBatch(const std::string& batch)
{
    // Checked for each batch, so turning collection off during a flush stops the batches that
    // remain; these are dropped.
    if (!collectTelemetry_) {
        LOG_INFO << "TelemetryCollector: Skipped sending.";
        return;
    }
    // libcurl does not copy the data given as CURLOPT_POSTFIELDS, so body has to live until the
    // transfer returns. The brackets turn the joined objects into one JSON array.
    const std::string body = "[" + batch + "]";
    CURLcode result =
        curl_easy_setopt(curl_->handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (result == CURLE_OK) {
        result = curl_easy_setopt(curl_->handle, CURLOPT_POSTFIELDS, body.c_str());
    }
    if (result == CURLE_OK) {
        result = curl_easy_perform(curl_->handle);
    }
    if (result != CURLE_OK) {
        LOG_ERROR << "TelemetryCollector: Failed to process telemetry; error (" << static_cast<int>(result)
                  << "): " << curl_easy_strerror(result);
    } else {
        LOG_INFO << "TelemetryCollector: Metrics processed";
    }
}

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
