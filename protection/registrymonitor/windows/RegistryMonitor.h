#pragma once

// The registry monitor over the driver API (RegistryMonitorInterface.h). It follows the
// self-defense and the vendor-protection documents and sends the driver only what changed:
//
//   RegistryMonitor monitor(rulesExecutor, session, api, processes, vendors);
//   monitor.Update(previousSelfDefense, selfDefense);       // keys and values, the fixed Run value
//   monitor.Update(previousVendors, vendorProtection);      // vendor rules with the vendor's id
//   monitor.OnConditionProcessStarted(L"C:\\Tools\\app.exe");
//
// Rules: a key gets keyMask = the key, valueMask "*", access 0x10006; a value is split at its
// last backslash into key mask and value mask, access 0x10000; a vendor's rules go through the
// Ex export with category 0xFF and the vendor id; a removal sends the whole item text. Item texts
// compare exactly (letter case counts). An item is recorded only while the driver has accepted
// its rule.
//
// One lock serialises the two Updates, OnSessionCreated, UnmonitorAll and the rule operations
// (the settings updaters and the service executor call at once). The process-state conditions
// (RegistryConditions.cpp) live on the "rules" executor, one task at a time, and need no lock.
// The monitor must outlive the tasks it posts.

#include "common/async/ExecutorInterface.h"
#include "config/settings/SelfDefense.h"
#include "config/settings/VendorProtection.h"
#include "contracts/protection/driver/VardenoAPIInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "protection/registrymonitor/RegistryMonitorInterface.h"
#include "contracts/protection/session/SessionInterface.h"
#include "protection/vendors/VendorInfoCollectionInterface.h"
#include "contracts/updates/UpdatableInterface.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

// Always protected with the self-defense document's values.
inline constexpr const char* FixedRunValue =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run\\MorvaneWynMounterMonitor";

inline constexpr std::uint32_t RegistryKeyAccess = 0x10006;    // DELETE, KEY_SET_VALUE, KEY_CREATE_SUB_KEY
inline constexpr std::uint32_t RegistryValueAccess = 0x10000;  // DELETE

class RegistryMonitor final : public RegistryMonitorInterface,
                              public UpdatableInterface<Cfg::SelfDefense>,
                              public UpdatableInterface<Cfg::VendorProtection> {
public:
    RegistryMonitor(Async::ExecutorInterface& executor, std::shared_ptr<SessionInterface> session,
                    std::shared_ptr<VardenoAPIInterface> driverApi,
                    ProcessInfoCollectionInterface& processInfoCollection,
                    VendorInfoCollectionInterface& vendorInfoCollection);

    void OnSessionCreated() override;
    void MonitorRegistryKey(const std::wstring& key) override;
    void UnmonitorRegistryKey(const std::wstring& key) override;
    void MonitorRegistryValue(const std::wstring& value) override;
    void UnmonitorRegistryValue(const std::wstring& value) override;
    void OnConditionProcessStarted(const std::wstring& imagePath) override;
    void OnConditionProcessStopped(const std::wstring& imagePath) override;
    void UnmonitorAll() override;

    void Update(std::shared_ptr<Cfg::SelfDefense> previous, std::shared_ptr<Cfg::SelfDefense> current) override;
    void Update(std::shared_ptr<Cfg::VendorProtection> previous,
                std::shared_ptr<Cfg::VendorProtection> current) override;

    // A condition's keys and values (UTF-8) in document order.
    struct ConditionLists {
        std::vector<std::string> keys;
        std::vector<std::string> values;
    };
    // Matcher (byte order) to its lists; the first condition with a matcher wins.
    using ConditionMap = std::map<std::string, ConditionLists>;
    static ConditionMap BuildConditionMap(const std::shared_ptr<Cfg::SelfDefense>& document);

private:
    enum class ItemKind { Key, Value };
    using VendorItems = std::unordered_map<std::wstring, std::uint64_t>;
    // A condition's items, in force or not.
    struct ConditionItems {
        std::unordered_set<std::wstring> keys;
        std::unordered_set<std::wstring> values;
    };

    // The rule calls with their log lines; true when the driver accepted. A vendor id makes the
    // add a vendor's.
    bool AddRule(ItemKind kind, const std::wstring& item, std::optional<std::uint64_t> vendorId);
    bool RemoveRule(ItemKind kind, const std::wstring& item);

    // Lock held.
    void UpdateSelfDefense(const std::shared_ptr<Cfg::SelfDefense>& previous,
                           const std::shared_ptr<Cfg::SelfDefense>& current);
    void UpdateVendorProtection(const std::shared_ptr<Cfg::VendorProtection>& current);
    void MonitorItem(ItemKind kind, const std::wstring& item);
    void UnmonitorItem(ItemKind kind, const std::wstring& item);
    void ApplyVendorItems(ItemKind kind, const VendorItems& items, const std::vector<std::wstring>& order);
    void UnmonitorAllLocked();
    void UnmonitorAllVendorItems();

    // On the executor (RegistryConditions.cpp).
    void Post(std::function<void()> task);
    void ApplyConditionDifference(const ConditionMap& oldMap, const ConditionMap& newMap);
    void AddRegistryProcessStateCondition(const std::string& matcher, const ConditionLists& lists);
    void RemoveRegistryProcessStateCondition(const std::string& matcher, const ConditionLists& lists);
    void UpdateRegistryProcessStateCondition(const std::string& matcher, const ConditionLists& lists,
                                             const ConditionMap& oldMap);
    void MatchConditions(const std::wstring& imagePath, bool started);
    bool IsConditionProcessRunning(const std::string& matcher);
    void TurnConditionItemOn(ItemKind kind, const std::wstring& item);
    void TurnConditionItemOff(ItemKind kind, const std::wstring& item);
    void UnmonitorAllConditionItems();
    void ForgetConditionItemsInForce();
    std::unordered_set<std::wstring>& ConditionSet(ItemKind kind);

    Async::ExecutorInterface& executor_;
    std::shared_ptr<SessionInterface> session_;
    std::shared_ptr<VardenoAPIInterface> driverApi_;
    ProcessInfoCollectionInterface& processInfoCollection_;
    VendorInfoCollectionInterface& vendorInfoCollection_;

    std::mutex mutex_;
    std::shared_ptr<Cfg::SelfDefense> selfDefense_;
    std::shared_ptr<Cfg::VendorProtection> vendorProtection_;
    std::unordered_set<std::wstring> monitoredKeys_;
    std::unordered_set<std::wstring> monitoredValues_;
    VendorItems vendorKeys_;
    VendorItems vendorValues_;

    // Only on the executor.
    std::unordered_set<std::wstring> conditionKeys_;
    std::unordered_set<std::wstring> conditionValues_;
    std::map<std::string, ConditionItems> conditions_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
