#pragma once

// Test double of SignatureVerifierInterface: records every call with the image path it concerns
// and answers from its public members.
//
//   auto verifier = std::make_shared<RecordingSignatureVerifier>();
//   verifier->trusted.insert(L"C:\\Windows\\explorer.exe");
//   verifier->reason = MonitoredReason::CertificateNotValid;   // given to every caller asking
//   EXPECT_EQ(verifier->Calls(), (std::vector<std::string>{"IsSignatureTrusted C:\\Windows\\explorer.exe"}));
//
// Any thread may call it.

#include "contracts/protection/signatures/SignatureVerifierInterface.h"

#include "platform/text/TextConversion.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingSignatureVerifier : public SignatureVerifierInterface {
public:
    bool IsSignatureReadable(const ProcessInfo& process) override
    {
        const std::lock_guard lock(mutex_);
        Record("IsSignatureReadable", process);
        return !unreadable.contains(process.imagePath);
    }
    bool IsSignatureTrusted(const ProcessInfo& process, boost::optional<MonitoredReason>* reasonOut) override
    {
        const std::lock_guard lock(mutex_);
        Record("IsSignatureTrusted", process);
        if (reasonOut != nullptr) *reasonOut = reason;
        return trusted.contains(process.imagePath);
    }
    void ClearCache() override
    {
        const std::lock_guard lock(mutex_);
        calls_.push_back("ClearCache");
    }

    std::vector<std::string> Calls() const
    {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

    // Set before the calls.
    std::set<std::wstring> trusted;
    std::set<std::wstring> unreadable;
    boost::optional<MonitoredReason> reason;

private:
    void Record(const char* call, const ProcessInfo& process)
    {
        calls_.push_back(std::string(call) + " " + Platform::Text::WideToUtf8(process.imagePath));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
