/*
 * Builds real filtering lists over one set of recording fakes, and makes the documents and
 * processes that tests feed to them. A test makes a list with one of the factories, gives it a
 * document or an item, and then reads from the world's fakes what the list called. Lists made from
 * the same world share its recorders, so their calls end up together unless the test clears them
 * in between. The lists work on the world's own members, so the world has to outlive them.
 */
#pragma once

// The runtime filtering lists of the service, each built over recording fakes of everything it
// calls, on a machine root of its own; and list documents made from a few texts.
//
//   ListWorld world;
//   auto black = world.BlackPath();
//   black->AddItem(L"C:\\bad.exe", nullptr);
//   EXPECT_EQ(world.processMonitor.Calls(), ...);

#include "common/testing/ScopedMachineRoot.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "protection/testing/RecordingFileMonitor.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingProcessMonitor.h"
#include "protection/testing/RecordingProcessSuspender.h"
#include "protection/testing/RecordingSignatureVerifier.h"
#include "detection/testing/RecordingSuspiciousProcessManager.h"
#include "protection/testing/RecordingTrustStatusChecker.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "updates/filtering/ConnectionFilteringList.h"
#include "updates/filtering/ExclusionFilteringList.h"
#include "updates/filtering/HashFilteringList.h"
#include "updates/filtering/UserPathFilteringList.h"
#include "updates/filtering/VerifiedSignedList.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Testing {

using Protection::TrustStatus;

struct ListWorld {
    // Each call builds a new list with no items carried over from an earlier one. The white and
    // black path lists differ only in name, colour and the trust status they are given.
    std::unique_ptr<UserPathFilteringList> WhitePath()
    {
        return std::make_unique<UserPathFilteringList>(L"User White Path", FilteringListColour::White,
                                                       TrustStatus::WhiteListedIgnoreInjections, files, statistics,
                                                       *trust, processes, processMonitor, *familySuspender);
    }
    std::unique_ptr<UserPathFilteringList> BlackPath()
    {
        return std::make_unique<UserPathFilteringList>(L"User Black Path", FilteringListColour::Black,
                                                       TrustStatus::BlackListed, files, statistics, *trust, processes,
                                                       processMonitor, *familySuspender);
    }
    // Takes the file monitor where the path lists take the process monitor, so what this list
    // sends is looked up in `fileMonitor`.
    std::unique_ptr<ExclusionFilteringList> Exclusions()
    {
        return std::make_unique<ExclusionFilteringList>(L"User Exclusions", files, statistics, fileMonitor);
    }
    std::unique_ptr<HashFilteringList> WhiteHash()
    {
        return std::make_unique<HashFilteringList>(L"Image White Hash", FilteringListColour::White,
                                                   TrustStatus::WhiteListed, *trust, processes, processMonitor);
    }
    std::unique_ptr<HashFilteringList> BlackHash()
    {
        return std::make_unique<HashFilteringList>(L"Image Black Hash", FilteringListColour::Black,
                                                   TrustStatus::BlackListed, *trust, processes, processMonitor);
    }
    // The one list here built without a name, colour or status: it gets only the process
    // collection and the signature verifier.
    std::unique_ptr<VerifiedSignedList> Signature() { return std::make_unique<VerifiedSignedList>(processes, verifier); }
    std::unique_ptr<ConnectionFilteringList> BlackConnection()
    {
        return std::make_unique<ConnectionFilteringList>(L"User Black Connection", FilteringListColour::Black,
                                                         TrustStatus::BlackListed, statistics, processMonitor, suspicious);
    }
    std::unique_ptr<ConnectionFilteringList> WhiteConnection()
    {
        return std::make_unique<ConnectionFilteringList>(L"User White Connection", FilteringListColour::White,
                                                         TrustStatus::WhiteListed, statistics, processMonitor, suspicious);
    }

    // Declared first, so the machine root is set up before the fakes are constructed and goes away
    // after they are destroyed.
    Morvane::Testing::ScopedMachineRoot root;
    Metrics::Testing::RecordingStatisticsCollector statistics;
    Protection::Testing::RecordingTrustStatusChecker checker;
    Protection::Testing::RecordingProcessInfoCollection processes;
    Protection::Testing::RecordingProcessMonitor processMonitor;
    Protection::Testing::RecordingFileMonitor fileMonitor;
    Protection::Testing::RecordingProcessSuspender suspender;
    Detection::Testing::RecordingSuspiciousProcessManager suspicious;
    std::shared_ptr<RecordingFileInfoProvider> files = std::make_shared<RecordingFileInfoProvider>();
    std::shared_ptr<Protection::Testing::RecordingSignatureVerifier> verifier =
        std::make_shared<Protection::Testing::RecordingSignatureVerifier>();
    // The checker and the family suspender the lists are built with.
    Protection::TrustStatusCheckerInterface* trust = &checker;
    // Both pointers are read when a factory runs. A test that wants another checker or suspender
    // sets them before it makes the list; a later change does not reach a list already built. They
    // point into this very object, so a copied world would still use the fakes of the one it was
    // copied from.
    Protection::ProcessSuspenderInterface* familySuspender = &suspender;
};

// Keeps the order, any duplicates and a missing reason just as given. An empty argument gives a
// document without paths, which is not the same as a null document.
inline std::shared_ptr<Cfg::PathFilteringList> PathDocument(
    std::vector<std::pair<std::string, std::optional<Cfg::FilterReason>>> paths)
{
    auto document = std::make_shared<Cfg::PathFilteringList>();
    // The binding is not const because the path is moved out of it; with const the move would
    // silently become a copy.
    for (auto& [path, reason] : paths) {
        document->PathInfos.push_back(Cfg::PathInfo{std::move(path), reason});
    }
    return document;
}

// The texts are stored unparsed, so a test can also pass one that is no valid hash.
inline std::shared_ptr<Cfg::HashFilteringList> HashDocument(std::vector<std::string> hashes)
{
    auto document = std::make_shared<Cfg::HashFilteringList>();
    document->Hash = std::move(hashes);
    return document;
}

inline std::shared_ptr<Cfg::ConnectionFilteringList> ConnectionDocument(std::vector<std::string> names)
{
    auto document = std::make_shared<Cfg::ConnectionFilteringList>();
    document->Connection = std::move(names);
    return document;
}

// A running process with the image and a hash made of one repeated digit.
inline ProcessInfo RunningProcess(std::uint64_t internal, std::wstring image, char hashDigit = '1', bool running = true)
{
    ProcessInfo process;
    process.internalId = Common::ProcessID<Common::InternalTag>(internal);
    // The two ids differ by 1000, so internal id 7 goes with system-wide id 1007 and a mix-up of
    // the two shows in a test. The sum is cut to 32 bits.
    process.systemWideId = Common::ProcessID<Common::SystemWideTag>(static_cast<std::uint32_t>(internal + 1000));
    process.imagePath = std::move(image);
    // '1' gives twenty bytes of 0x11. The digit has to be a hex digit, or the conversion throws.
    // Processes made with the default digit share one hash, so a test that tells them apart by
    // hash must pass different digits.
    process.imageHash = Common::HashFromHexString(std::string(40, hashDigit));
    process.running = running;
    return process;
}

}  // namespace Morvane::Dravik::Tervalis::Testing
