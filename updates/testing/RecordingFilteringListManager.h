#pragma once

// Test double of FilteringListManagerInterface: answers the verdicts from its public members and
// records every call; the lists it is given are kept and told of a session start.
//
//   Testing::RecordingFilteringListManager lists;
//   lists.imageVerdicts[L"C:\\bad.exe"] = FilteringListVerdict::BlackListed;
//   lists.trustedPaths.insert(L"C:\\Tools\\ok.exe");
//   lists.reason = MonitoredReason::CertificateNotValid;   // written by GetImageVerdict when set
//   EXPECT_EQ(lists.Calls(), (std::vector<std::string>{"GetImageVerdict C:\\bad.exe"}));
//
// Calls: "AddList", "FollowSession", "OnSessionStarted", "GetConnectionVerdict <id>", "GetExclusionVerdict
// <path>", "GetImageVerdict <image path>", "IsTrustedPath <image path>" (texts in UTF-8). What
// is not named answers NotListed or false. Set the members before the code under test runs;
// any thread may call.

#include "contracts/protection/trust/MonitoredReason.h"
#include "protection/testing/CallLog.h"
#include "contracts/updates/filtering/FilteringListManagerInterface.h"

#include "platform/text/TextConversion.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingFilteringListManager : public FilteringListManagerInterface, public Protection::Testing::CallLog {
public:
    void AddList(std::unique_ptr<FilteringListInterface> list) override
    {
        Record("AddList");
        lists.push_back(std::move(list));
    }
    void FollowSession(FilteringListInterface& list) override
    {
        Record("FollowSession");
        followers.push_back(&list);
    }
    void OnSessionStarted() override
    {
        Record("OnSessionStarted");
        for (const auto& list : lists) {
            list->WithdrawOwed();
        }
        for (FilteringListInterface* list : followers) {
            list->WithdrawOwed();
        }
        for (const auto& list : lists) {
            list->OnSessionStarted();
        }
        for (FilteringListInterface* list : followers) {
            list->OnSessionStarted();
        }
    }
    FilteringListVerdict GetConnectionVerdict(const ConnectionInfo& connection) override
    {
        Record("GetConnectionVerdict " + std::to_string(connection.connectionId));
        return Lookup(connectionVerdicts, connection.connectionId);
    }
    FilteringListVerdict GetExclusionVerdict(const std::wstring& path) override
    {
        Record("GetExclusionVerdict " + Utf8(path));
        return Lookup(exclusionVerdicts, path);
    }
    FilteringListVerdict GetImageVerdict(const ProcessInfo& process,
                                         boost::optional<Protection::MonitoredReason>* reasonOut) override
    {
        Record("GetImageVerdict " + Utf8(process.imagePath));
        if (reasonOut != nullptr && reason) {
            *reasonOut = reason;
        }
        return Lookup(imageVerdicts, process.imagePath);
    }
    bool IsTrustedPath(const ProcessInfo& process) override
    {
        Record("IsTrustedPath " + Utf8(process.imagePath));
        return trustedPaths.contains(process.imagePath);
    }

    // Answers; set them before the code under test runs.
    std::map<std::wstring, FilteringListVerdict> imageVerdicts;   // by image path
    std::map<std::wstring, FilteringListVerdict> exclusionVerdicts;
    std::map<std::uint64_t, FilteringListVerdict> connectionVerdicts;
    std::set<std::wstring> trustedPaths;                           // image paths
    boost::optional<Protection::MonitoredReason> reason;
    std::vector<std::unique_ptr<FilteringListInterface>> lists;
    std::vector<FilteringListInterface*> followers;

private:
    static std::string Utf8(const std::wstring& text) { return Platform::Text::WideToUtf8(text); }
    template <class Map, class Key>
    static FilteringListVerdict Lookup(const Map& map, const Key& key)
    {
        const auto found = map.find(key);
        return found == map.end() ? FilteringListVerdict::NotListed : found->second;
    }
};

}  // namespace Morvane::Dravik::Tervalis::Testing
