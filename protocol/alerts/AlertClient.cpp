/*
 * Turns alerts into JSON documents and posts them to an HTTP receiver, holding back those that
 * fail for a later attempt. Send moves an alert onto the client executor, where SendNow has the
 * visitor write it, adds a bearer token when required and hands the request to the HTTP client.
 * OnResponse sorts the answer: an alert is finished, dropped, or put in the bounded resend queue.
 * Once ScheduleResend has armed the timer, each pass empties that queue through SendNow again, so
 * document, token and endpoint are worked out afresh for every attempt. Posted tasks and callbacks
 * hold a bare pointer to the client, which must outlive them.
 */
#include "protocol/alerts/AlertClient.h"

#include "contracts/agent_client/AuthenticatorInterface.h"
#include "common/async/ExecutorInterface.h"
#include "common/async/TimerInterface.h"
#include "config/settings/SelfDefense.h"
#include "config/settings/Tervalis.h"
#include "http/ClientInterface.h"
#include "platform/text/TextConversion.h"
#include "protocol/text/EnumerationTexts.h"
#include "contracts/restoration/environment/EnvironmentInfoProviderInterface.h"
#include "common/logging/Logger.h"
#include "common/time/SettingDuration.h"

#include <json/value.h>
#include <json/writer.h>

#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

using Platform::Text::WideToUtf8;

// Flags inside "details" are the integers 0 and 1.
Json::Value Flag(bool value)
{
    return Json::Value(value ? 1 : 0);
}

// Writes the document of one alert: the kinds the receiver knows answer true; every other kind,
// a backup-archive alert while those are off, and a kind whose writing throws answer false.
class JsonAlertVisitor final : public AlertVisitor {
public:
    JsonAlertVisitor(EnvironmentInfoProviderInterface& environment, bool backupAlertEnabled)
        : environment_(environment), backupAlertEnabled_(backupAlertEnabled)
    {
    }

    // Without an instance id the resourceId is still written, as the text "0"; a missing machine
    // id leaves its key out.
    void WriteContext()
    {
        Json::Value& context = document_["context"];
        const auto instanceId = environment_.GetInstanceId();
        context["resourceId"] = instanceId ? *instanceId : std::string("0");
        if (const auto machineId = environment_.GetMachineId()) {
            context["machineId"] = *machineId;
        }
    }

    const Json::Value& Document() const { return document_; }

    bool Visit(const FailureToApplyServicePolicyAlert& alert) override
    {
        return Write("Unknown exception while serializing failure to apply service policy alert = ", alert, [&] {
            document_["type"] = "TervalisServiceFailureToApplyPolicy";
            WriteAlertMachineDetails();
        });
    }
    bool Visit(const UnsupportedBlackListPathAlert& alert) override
    {
        return WritePathAlert("TervalisUnsupportedItemInBlackListDetected", alert);
    }
    bool Visit(const InvalidNetworkRecoveryPathAlert& alert) override
    {
        return WritePathAlert("TervalisInvalidNetworkRecoveryPath", alert);
    }
    bool Visit(const MBRAccessedAlert& alert) override
    {
        return Write(ProcessAccessText, alert, [&] {
            document_["type"] = "TervalisSuspendSuspiciousMBRActivity";
            // With this form processName stays the image path and the script gets a key of its
            // own, scriptName.
            WriteAlertProcessDetails(alert, ScriptForm::ScriptName);
            WriteAlertMachineDetails();
        });
    }
    bool Visit(const MorvaneArchiveFileAccessedAlert& alert) override
    {
        // Checked before Write, so a switched-off alert answers false without an error line.
        if (!backupAlertEnabled_) {
            return false;
        }
        return Write("Unknown exception while serializing archive file access alert= ", alert, [&] {
            document_["type"] = "TervalisDetectedMorvaneArchiveFileAccessed";
            WriteThreatId(alert.threatId);
            WriteAlertProcessDetails(alert, ScriptForm::InProcessName);
            WriteAlertMachineDetails();
            document_["filePath"] = WideToUtf8(alert.filePath);
        });
    }
    bool Visit(const SuspectedCryptominerAlert& alert) override
    {
        return Write("Unknown exception while serializing suspicious cryptominer alert = ", alert, [&] {
            document_["type"] = "TervalisDetectedSuspectedCryptominingActivity";
            // The reference stays good while the helpers below add to the same object: jsoncpp
            // keeps members in a map, and inserting does not move the existing ones.
            Json::Value& details = document_["details"];
            WriteAlertProcessDetails(alert, ScriptForm::InProcessName);
            WriteThreatId(alert.threatId);
            WriteVendor(alert);
            // Fixed at 0 for this kind, which also carries no file list; a suspicious-process
            // alert takes the value from the alert.
            details["actionRecover"] = Flag(false);
            details["actionBlock"] = Flag(alert.block);
            details["suspended"] = Flag(alert.suspended);
            details["ruleName"] = WideToUtf8(alert.ruleName);
            details["isCritical"] = Flag(alert.critical);
            details["canBeBlackListed"] = Flag(alert.canBeBlackListed);
            WriteAlertMachineDetails();
        });
    }
    bool Visit(const SuspiciousProcessAlert& alert) override
    {
        return Write("Unknown exception while serializing suspicious process alert = ", alert, [&] {
            document_["type"] = "TervalisBlocksSuspiciousActivity";
            Json::Value& details = document_["details"];
            WriteAlertProcessDetails(alert, ScriptForm::InProcessName);
            // The two reasons are optional, and an absent one leaves its key out instead of
            // writing null.
            if (alert.suspectedReason) {
                details["suspectedReason"] =
                    std::string(Protocol::SuspectedReasonName(*alert.suspectedReason));
            }
            if (alert.monitoredReason) {
                details["monitoredReason"] = std::string(Protocol::MonitoredReasonName(*alert.monitoredReason));
            }
            WriteThreatId(alert.threatId);
            WriteVendor(alert);
            details["actionRecover"] = Flag(alert.recover);
            details["actionBlock"] = Flag(alert.block);
            details["isInjection"] = Flag(alert.injection);
            details["suspended"] = Flag(alert.suspended);
            details["isCritical"] = Flag(alert.critical);
            details["canBeBlackListed"] = Flag(alert.canBeBlackListed);
            WriteAlertAffectedFiles(alert.affectedFiles);
            WriteAlertMachineDetails();
        });
    }
    bool Visit(const SuspiciousConnectionAlert& alert) override
    {
        return Write("Unknown exception while serializing suspicious connection alert = ", alert, [&] {
            document_["type"] = "TervalisBlocksSuspiciousConnectionActivity";
            Json::Value& details = document_["details"];
            WriteAlertAffectedFiles(alert.affectedFiles);
            details["connectionHostName"] = WideToUtf8(alert.hostName);
            details["connectionAccountName"] = WideToUtf8(alert.accountName);
            WriteAlertMachineDetails();
        });
    }

private:
    // Shared by the MBR alert and both path alerts, so in the log only the alert id tells them
    // apart.
    static constexpr const char* ProcessAccessText = "Unknown exception while serializing process access alert = ";

    // Where the script of an interpreted process goes.
    enum class ScriptForm { InProcessName, ScriptName };

    // Runs the writer and turns any exception into false. What was written up to then stays in the
    // document, but SendNow gives up on false, so a half-filled document is never posted. Such an
    // alert is not queued for resend either.
    template <class Writer>
    bool Write(const char* failureText, const Alert& alert, Writer writer)
    {
        try {
            writer();
            return true;
        } catch (...) {
            LOG_ERROR << failureText << alert.Id() << " as JSON";
            return false;
        }
    }

    bool WritePathAlert(const char* type, const UnsupportedPathAlert& alert)
    {
        return Write(ProcessAccessText, alert, [&] {
            document_["type"] = type;
            // The offending path travels under processName. It is assigned as it is, without the
            // wide-to-UTF-8 conversion the other texts get.
            document_["details"]["processName"] = alert.path;
            WriteAlertMachineDetails();
        });
    }

    // Writes the host name under two keys, machineName and resourceName. A host name or plan id
    // the environment cannot give is left out.
    void WriteAlertMachineDetails()
    {
        Json::Value& details = document_["details"];
        if (const auto hostName = environment_.GetHostName()) {
            const std::string name = WideToUtf8(*hostName);
            details["machineName"] = name;
            details["resourceName"] = name;
        }
        if (const auto planId = environment_.GetPlanId()) {
            details["planId"] = WideToUtf8(*planId);
        }
    }

    // Names the process, and the script too when an interpreter runs one. For image "python.exe"
    // and script "job.py", InProcessName gives processName "job.py(python.exe)"; ScriptName keeps
    // processName "python.exe" and sets scriptName "job.py".
    void WriteAlertProcessDetails(const ProcessAlert& alert, ScriptForm form)
    {
        Json::Value& details = document_["details"];
        const std::string image = WideToUtf8(alert.processInfo.imagePath);
        details["processName"] = image;
        if (alert.processInfo.imageDeleted) {
            // The path it was started from, whose file was deleted or replaced while it ran.
            details["imageDeleted"] = Flag(true);
        }
        // Written as 0 first so that the early return below leaves the key present; imageDeleted,
        // by contrast, appears only when it is 1.
        details["withinInterpreter"] = Flag(false);
        const auto& parsed = alert.processInfo.parsedCommandLine;
        if (!alert.interpreter || !parsed || !parsed->script) {
            return;
        }
        details["withinInterpreter"] = Flag(true);
        const std::string script = WideToUtf8(*parsed->script);
        // A script text without a dot is not used as a name: for "job" withinInterpreter stays 1
        // while processName remains the plain image path.
        if (script.find('.') == std::string::npos) {
            return;
        }
        if (form == ScriptForm::InProcessName) {
            details["processName"] = script + "(" + image + ")";
        } else {
            details["scriptName"] = script;
        }
    }

    void WriteAlertAffectedFiles(const std::vector<std::wstring>& files)
    {
        Json::Value& details = document_["details"];
        // Created as an array so that an alert without files gives an empty list and not null.
        // filesCount is then 0 and fileName, the first file of the list, is absent.
        Json::Value list(Json::arrayValue);
        for (const std::wstring& file : files) {
            list.append(WideToUtf8(file));
        }
        details["fileList"] = std::move(list);
        if (!files.empty()) {
            details["fileName"] = WideToUtf8(files.front());
        }
        details["filesCount"] = Json::UInt64(files.size());
    }

    void WriteThreatId(const std::optional<std::uint64_t>& threatId)
    {
        if (threatId) {
            document_["details"]["threatId"] = Json::UInt64(*threatId);
        }
    }

    void WriteVendor(const ProcessAlert& alert)
    {
        if (alert.imageInfo.CompanyName) {
            document_["details"]["vendor"] = WideToUtf8(*alert.imageInfo.CompanyName);
        }
    }

    // Filled up by WriteContext and one Visit and never cleared, so each alert needs a visitor of
    // its own.
    Json::Value document_;
    EnvironmentInfoProviderInterface& environment_;
    const bool backupAlertEnabled_;
};

std::string WriteDocument(const Json::Value& document)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "\t";
    return Json::writeString(builder, document);
}

// Decides the alert's fate in OnResponse: Success and Rejected end it, Failed queues it for
// another attempt.
enum class Outcome { Success, Rejected, Failed };

// Rejected is for client errors that a repeat would not cure, such as 400 or 404. 401, 408 and 429
// can pass later, so they count as Failed, as does every other status except 200: 503, but also
// 204 or 302.
Outcome Classify(std::int32_t status)
{
    if (status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429) {
        return Outcome::Rejected;
    }
    return status == 200 ? Outcome::Success : Outcome::Failed;
}

// Throws instead of letting the cast wrap: 65536 would become port 0. SendNow catches the
// exception and queues the alert. 0 itself is accepted.
std::uint16_t PortNumber(std::int64_t port)
{
    if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) {
        throw std::out_of_range("port " + std::to_string(port) + " is outside 0 to 65535");
    }
    return static_cast<std::uint16_t>(port);
}

// A resend interval of 0 would re-arm the timer at once, forever: the shortest period is 1 s.
std::chrono::nanoseconds ResendInterval(std::uint32_t seconds)
{
    return Common::SettingDuration("SendIntervalSeconds", seconds, std::chrono::seconds(1), ShortestResendInterval);
}

// A time-out of 0 would end every exchange at once: it stands for the default.
std::int64_t RequestTimeoutMilliseconds(std::uint32_t seconds)
{
    if (seconds == 0) {
        LOG_WARNING << "TimeOutSeconds of 0 taken as " << DefaultRequestTimeout.count() << " s";
        return std::chrono::milliseconds(DefaultRequestTimeout).count();
    }
    // Widened before multiplying: from 4294968 seconds on, the product no longer fits 32 bits.
    return std::int64_t{seconds} * 1000;
}

}  // namespace

// Sends nothing and arms no timer. A queue limit of 0 is raised to 1, since with 0 every alert
// would be dropped the moment it was queued. Interval, time-out and address are taken from the
// settings here; Update does not touch them.
AlertClient::AlertClient(const Cfg::AlertClient& settings, const Common::ClockInterface& clock,
                         std::unique_ptr<Dravik::Http::ClientInterface> httpClient,
                         Async::ExecutorInterface& clientExecutor, Kesh::Auth::AuthenticatorInterface& authenticator,
                         std::unique_ptr<Async::TimerInterface> resendTimer,
                         EnvironmentInfoProviderInterface& environment, bool authenticationRequired,
                         std::size_t resendQueueLimit)
    : clock_(clock),
      httpClient_(std::move(httpClient)),
      executor_(clientExecutor),
      authenticator_(authenticator),
      resendTimer_(std::move(resendTimer)),
      environment_(environment),
      authenticationRequired_(authenticationRequired),
      resendQueueLimit_(resendQueueLimit == 0 ? 1 : resendQueueLimit),
      resendInterval_(ResendInterval(settings.SendIntervalSeconds)),
      requestTimeoutMilliseconds_(RequestTimeoutMilliseconds(settings.TimeOutSeconds)),
      address_(settings.Address),
      target_(settings.Target),
      port_(settings.Port)
{
    static_cast<void>(clock_);
}

// Defined here, where the HTTP client and timer types are complete, as the unique_ptr members need
// for deleting them.
AlertClient::~AlertClient() = default;

void AlertClient::Send(std::unique_ptr<Alert> alert)
{
    if (!alert) {
        return;
    }
    // Read before the alert is moved away, for the warning below.
    const std::uint64_t id = alert->Id();
    // A lambda that captures a unique_ptr cannot be copied; the shared holder keeps the task
    // copyable while the alert still has one owner.
    auto holder = std::make_shared<std::unique_ptr<Alert>>(std::move(alert));
    if (!executor_.Post([this, holder] { SendNow(std::move(*holder)); })) {
        LOG_WARNING << "Alert id[" << id << "] is dropped: the client executor has stopped.";
    }
}

void AlertClient::SendNow(std::unique_ptr<Alert> alert)
{
    // Copied under the shared lock, so that neither the writing nor the request holds up Update.
    bool backupAlertEnabled = false;
    {
        std::shared_lock lock(settingsLock_);
        backupAlertEnabled = backupAlertEnabled_;
    }
    JsonAlertVisitor visitor(environment_, backupAlertEnabled);
    visitor.WriteContext();
    // False means this alert cannot or should not be written, so it ends here and is not queued:
    // another attempt would only repeat the refusal.
    if (!alert->Accept(visitor)) {
        return;
    }
    const std::string body = WriteDocument(visitor.Document());

    Dravik::Http::Headers headers;
    if (authenticationRequired_.load()) {
        // Without a token the alert still goes out, just without the header. If the receiver
        // answers 401, it is queued and the token is asked for again on the next attempt.
        try {
            headers.emplace("Authorization", "Bearer " + authenticator_.GetAccessToken());
        } catch (const std::exception& error) {
            LOG_WARNING << "Failed to get authorization token: " << error.what();
        }
    }
    LOG_DEBUG << "Sending alert body: \n" << body;

    const std::uint64_t id = alert->Id();
    // Shared by the response callback and the catch block below; whichever moves the alert out
    // first leaves the holder empty for the other.
    auto holder = std::make_shared<std::unique_ptr<Alert>>(std::move(alert));
    try {
        std::string host = address_;
        std::int64_t port = port_;
        // An endpoint from the authenticator replaces host and port together; the configured pair
        // serves only when there is none.
        if (auto endpoint = authenticator_.GetQuentaEndpoint()) {
            host = std::move(endpoint->first);
            port = endpoint->second;
        }
        const std::uint16_t portNumber = PortNumber(port);
        const Dravik::Http::Request request{Dravik::Http::Method::Post, std::move(headers), target_, body,
                                            requestTimeoutMilliseconds_};
        httpClient_->Send(host, portNumber, request,
                          [this, id, holder](const boost::optional<Dravik::Http::Response>& response,
                                             const boost::system::error_code&) {
                              OnResponse(response, id, std::move(*holder));
                          });
    } catch (const std::exception& error) {
        LOG_WARNING << "Sending alert id[" << id << "] failed: " << error.what();
        // The holder is empty if the callback had already taken the alert before the exception;
        // the check keeps a null out of the resend queue.
        if (*holder) {
            QueueForResend(std::move(*holder));
        }
    }
}

void AlertClient::OnResponse(const boost::optional<Dravik::Http::Response>& response, std::uint64_t id,
                             std::unique_ptr<Alert> alert)
{
    if (!response) {
        // The receiver may be down for a while (refused, reset, timed out): the alert waits.
        LOG_WARNING << "No response received from alert[" << id << "].";
        if (alert) {
            QueueForResend(std::move(alert));
        }
        return;
    }
    // Done before the alert is queued: Classify counts 401 as Failed, so a later pass calls
    // GetAccessToken again.
    if (response->status == 401) {
        authenticator_.ResetAccessToken();
    }
    switch (Classify(response->status)) {
    case Outcome::Success:
        LOG_INFO << "Successfully sent alert id[" << id << "]";
        return;
    // The alert is dropped here, since the same content would be refused again.
    case Outcome::Rejected:
        LOG_WARNING << "Sending alert id[" << id << "] is rejected. Error code: " << response->status
                    << ". Response: " << response->body;
        return;
    case Outcome::Failed:
        LOG_WARNING << "Sending alert id[" << id << "] failed. Error code: " << response->status
                    << ". Response: " << response->body;
        if (alert) {
            QueueForResend(std::move(alert));
        }
        return;
    }
}

// Appends the alert and, over the limit, drops the oldest. With a limit of 3 and alerts 1, 2, 3
// waiting, adding 4 drops 1. One removal is enough, as each call adds one alert.
void AlertClient::QueueForResend(std::unique_ptr<Alert> alert)
{
    // Declared outside the locked block so that the warning and the destruction of the dropped
    // alert happen after the mutex is released.
    std::unique_ptr<Alert> dropped;
    {
        std::lock_guard lock(queueMutex_);
        resendQueue_.push_back(std::move(alert));
        if (resendQueue_.size() > resendQueueLimit_) {
            dropped = std::move(resendQueue_.front());
            resendQueue_.erase(resendQueue_.begin());
        }
    }
    if (dropped) {
        LOG_WARNING << "Resend queue holds " << resendQueueLimit_ << " alerts; dropping the oldest, alert id["
                    << dropped->Id() << "].";
    }
}

// Starts the repeating resend. Without a timer, failed alerts still gather in the queue up to its
// limit, but nothing sends them again.
void AlertClient::ScheduleResend()
{
    if (!resendTimer_) {
        LOG_WARNING << "No timer could be created; Alert client won't schedule resend of alerts.";
        return;
    }
    if (!executor_.Post([this] { ArmResendTimer(); })) {
        LOG_WARNING << "No resend of alerts is scheduled: the client executor has stopped.";
    }
}

void AlertClient::CancelResend()
{
    // Set before the timer is cancelled: cancelling alone would not stop a pass already running
    // from arming the timer again at its end. Nothing here clears the flag, so a later
    // ScheduleResend arms nothing.
    resendCancelled_ = true;
    if (resendTimer_) {
        resendTimer_->Cancel();
    }
}

void AlertClient::ArmResendTimer()
{
    if (resendCancelled_) {
        return;
    }
    // The timer is armed for one expiry at a time and again after the pass, so the interval runs
    // from the end of one pass to the start of the next. ScheduleResend has already ruled out a
    // null timer.
    resendTimer_->ExpiresFromNow(resendInterval_, [this] {
        ResendQueuedAlerts();
        ArmResendTimer();
    });
}

void AlertClient::ResendQueuedAlerts()
{
    std::vector<std::unique_ptr<Alert>> taken;
    {
        std::lock_guard lock(queueMutex_);
        // Takes the whole queue and frees the mutex before sending, because SendNow may call
        // QueueForResend, which locks it again. An alert that fails during this pass lands in the
        // emptied queue and waits for the next one, so a pass tries each alert once.
        taken.swap(resendQueue_);
    }
    for (auto& alert : taken) {
        SendNow(std::move(alert));
    }
}

// Takes effect with the next SendNow, including alerts already waiting in the queue.
void AlertClient::SetAuthenticationRequired(bool required)
{
    authenticationRequired_.store(required);
}

// A null settings object or an absent value turns backup-archive alerts off. The flag is read at
// each attempt, so an archive alert waiting for resend is dropped if its turn comes while they are
// off.
void AlertClient::Update(std::shared_ptr<Protection::Cfg::SelfDefense>, std::shared_ptr<Protection::Cfg::SelfDefense> current)
{
    std::unique_lock lock(settingsLock_);
    selfDefense_ = current;
    backupAlertEnabled_ = current && current->BackupAlertEnabled.value_or(false);
}

}  // namespace Morvane::Dravik::Tervalis::Http
