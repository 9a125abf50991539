// The words in which the service says how far a process is trusted, and the recording checker.

#include "protection/testing/RecordingTrustStatusChecker.h"
#include "contracts/protection/trust/MonitoredReason.h"
#include "contracts/protection/trust/TrustCheckFlags.h"
#include "contracts/protection/trust/TrustStatus.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protection;

namespace {

// Checks that trust statuses and monitored reasons print fixed texts, that trust check flags
// combine as bits, and that the recording checker answers and records as other tests expect. The
// enum values are cast from raw numbers, so number and text are held together: a renumbered
// enumerator fails here even when its name stays. Both printing tests go through this helper,
// which uses each type's own stream operator.
template <class T>
std::string Printed(T value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

TEST(TrustStatus, EachValuePrintsTheDriverSessionsText)
{
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "not trusted"},  {1, "not trusted (tracked only)"}, {2, "white listed"},
        {3, "black listed"}, {4, "white listed ignore injections"}, {5, "unknown"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(Printed(static_cast<TrustStatus>(value)), text) << value;
    }
}

TEST(MonitoredReason, PrintsItsNameAndTakesItsParentFormOnlyOnce)
{
    // ParentReason has to be idempotent: 0 becomes the parent form that value 3 has, and 3 stays
    // 3, so a reason passed through it twice doesn't change again.
    struct Case {
        std::uint32_t value;
        const char* name;
        MonitoredReason parentForm;
    };
    const Case cases[] = {
        {0, "CertificateNotValid", MonitoredReason::ParentCertificateNotValid},
        {1, "CertificateInBlackList", MonitoredReason::ParentCertificateInBlackList},
        {2, "ProcessExplicitlyMonitored", MonitoredReason::ParentProcessExplicitlyMonitored},
        {3, "ParentCertificateNotValid", MonitoredReason::ParentCertificateNotValid},
        {4, "ParentCertificateInBlackList", MonitoredReason::ParentCertificateInBlackList},
        {5, "ParentProcessExplicitlyMonitored", MonitoredReason::ParentProcessExplicitlyMonitored},
    };
    for (const Case& test : cases) {
        const auto reason = static_cast<MonitoredReason>(test.value);
        EXPECT_EQ(Printed(reason), test.name);
        EXPECT_EQ(ParentReason(reason), test.parentForm) << test.name;
    }
}

TEST(TrustCheckFlags, CombineAsTheirBits)
{
    // The sum 3 shows the two flags share no bit with SelfDefenseWhiteHash, which is 4, so
    // HasFlags finds the one and not the other.
    const auto both = TrustCheckFlags::NotExplicitlyMonitored | TrustCheckFlags::TrustedSignatures;
    EXPECT_EQ(static_cast<std::uint32_t>(both), 3u);
    EXPECT_EQ(static_cast<std::uint32_t>(TrustCheckFlags::SelfDefenseWhiteHash), 4u);
    EXPECT_TRUE(HasFlags(both, TrustCheckFlags::TrustedSignatures));
    EXPECT_FALSE(HasFlags(both, TrustCheckFlags::SelfDefenseWhiteHash));
}

TEST(RecordingTrustStatusChecker, RecordsCallsAndAnswersPerProcess)
{
    Protection::Testing::RecordingTrustStatusChecker checker;
    // This is the answer for a process without an entry of its own; statusById goes before it.
    // Process 7 is therefore white listed, while process 8 falls back to black listed.
    checker.status = TrustStatus::BlackListed;
    checker.statusById[7] = TrustStatus::WhiteListed;
    checker.reason = MonitoredReason::CertificateInBlackList;
    ProcessInfo process;
    process.internalId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(7);
    boost::optional<MonitoredReason> reason;
    EXPECT_EQ(checker.GetTrustStatus(process, &reason, true, false), TrustStatus::WhiteListed);
    EXPECT_TRUE(reason == MonitoredReason::CertificateInBlackList);
    process.internalId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(8);
    EXPECT_EQ(checker.GetTrustStatus(process, false, true), TrustStatus::BlackListed);
    EXPECT_FALSE(checker.IsTrustedProcess(process, TrustCheckFlags::TrustedSignatures, true));
    // The two booleans are recorded as words, "path" for the first and "parent" for the second,
    // and the flags as their number, here 2.
    EXPECT_EQ(checker.Calls(),
              (std::vector<std::string>{"GetTrustStatus 7 path", "GetTrustStatus 8 parent", "IsTrustedProcess 8 2 parent"}));
}

}  // namespace
