/*
 * Turns the registry items of the self-defense and vendor settings into driver rules and records
 * those the driver accepted. A self-defense update compares two documents, a vendor update
 * compares the new items with the record, and both send the differences through AddRule and
 * RemoveRule, which fail without a driver session. One mutex covers the stored documents and these
 * records, while condition items are left to posted tasks. A document that arrives without a
 * session is stored, and OnSessionCreated sends it once there is one.
 */
#include "protection/registrymonitor/windows/RegistryMonitor.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/paths/WindowsPath.h"
#include "protection/processmonitor/windows/ProcessMonitor.h"
#include "protection/settingstext/SettingsText.h"
#include "protection/settingstext/SortedDifference.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

using Common::Windows::EscapedUtf8;

// For example, 255 becomes "0xff".
std::string VendorIdHex(std::uint64_t value)
{
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// Status 0 reads "success" and status 5 reads "failure (5)".
std::string ResultWithStatusCode(std::uint32_t status)
{
    return status == 0 ? std::string("success") : "failure (" + std::to_string(status) + ")";
}

// The item as wide text, or nothing with an error line.
std::optional<std::wstring> ItemText(const std::string& item)
{
    auto wide = SettingsTextToWide(item);
    if (!wide) {
        LOG_ERROR << "Skipping the registry item '" << SettingsTextForLog(item) << "': it is not valid UTF-8";
    }
    return wide;
}

// The item in the form the driver API takes: a key path that names no root key is one under
// HKEY_LOCAL_MACHINE, as documents give the service's own key. An empty text, and one that
// begins with a backslash (a value without a key, a kernel path), go as they are.
std::wstring WithRootKey(const std::wstring& item)
{
    static constexpr std::wstring_view Roots[] = {L"HKEY_LOCAL_MACHINE\\", L"HKEY_USERS\\", L"HKEY_CURRENT_USER\\",
                                                  L"HKEY_CLASSES_ROOT\\", L"HKEY_CURRENT_CONFIG\\"};
    if (item.empty() || item.front() == L'\\') {
        return item;
    }
    // The longest root, HKEY_CURRENT_CONFIG with its backslash, has 20 characters, so the first 21
    // are enough for every comparison and the rest of a long path need not be folded.
    const std::wstring folded = Platform::Paths::FoldCase(item.substr(0, 21));
    for (const std::wstring_view root : Roots) {
        if (folded.starts_with(Platform::Paths::FoldCase(root))) {
            return item;
        }
    }
    // SOFTWARE\Example becomes HKEY_LOCAL_MACHINE\SOFTWARE\Example.
    return L"HKEY_LOCAL_MACHINE\\" + item;
}

// Gives removals and their log lines a fixed order, whatever order the record yields.
std::vector<std::wstring> Sorted(std::vector<std::wstring> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

}  // namespace

// The executor and the two collections are held by reference and must outlive the monitor. The
// posted tasks capture this without owning it, so the monitor in turn must live until they have
// run or been dropped.
RegistryMonitor::RegistryMonitor(Async::ExecutorInterface& executor, std::shared_ptr<SessionInterface> session,
                                 std::shared_ptr<VardenoAPIInterface> driverApi,
                                 ProcessInfoCollectionInterface& processInfoCollection,
                                 VendorInfoCollectionInterface& vendorInfoCollection)
    : executor_(executor),
      session_(std::move(session)),
      driverApi_(std::move(driverApi)),
      processInfoCollection_(processInfoCollection),
      vendorInfoCollection_(vendorInfoCollection)
{
}

// Sends one item to the driver as a key mask and a value mask, with the vendor's category and id
// when an id is given. True means the driver answered 0; callers record an item only then, so the
// records follow what the driver accepted.
bool RegistryMonitor::AddRule(ItemKind kind, const std::wstring& item, std::optional<std::uint64_t> vendorId)
{
    const std::string text = EscapedUtf8(item);
    const std::string tag = vendorId ? " [swId=" + VendorIdHex(*vendorId) + "]" : std::string();
    const char* const prefix = kind == ItemKind::Key
                                   ? (vendorId ? "Monitoring changes to vendor registry key '"
                                               : "Monitoring changes to registry key '")
                                   : (vendorId ? "Monitoring vendor changes to registry value '"
                                               : "Monitoring changes to registry value '");
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << prefix << text << "'" << tag << ": failure (Session not created)";
        return false;
    }
    // A key item goes with these: its whole text as the key mask and "*" in place of a value name.
    std::wstring keyMask = WithRootKey(item);
    std::wstring valueMask = L"*";
    std::uint32_t access = RegistryKeyAccess;
    if (kind == ItemKind::Value) {
        // The last backslash parts the key from the value name: SOFTWARE\Example\Start gives the
        // key HKEY_LOCAL_MACHINE\SOFTWARE\Example and the value Start. Text with no backslash, or
        // with nothing after the last one, cannot be split and is refused before the driver is
        // asked.
        const std::size_t split = item.rfind(L'\\');
        if (split == std::wstring::npos || split + 1 == item.size()) {
            LOG_ERROR << (vendorId ? "Can't monitor vendor changes to '" : "Can't monitor changes to '") << text << "'"
                      << tag << " since it can't be separated into key-value";
            return false;
        }
        // The root is put in front of the key part alone. For "\Start" that part is empty and
        // stays empty.
        keyMask = WithRootKey(item.substr(0, split));
        valueMask = item.substr(split + 1);
        access = RegistryValueAccess;
    }
    const VardenoGuid sessionId = session_->GetSessionId();
    const std::uint32_t status =
        vendorId ? driverApi_->VardenoSelfDefenseAddRegistryItemEx(sessionId, keyMask, valueMask, access,
                                                                   VendorSoftwareCategory,
                                                                   static_cast<std::uint32_t>(*vendorId))
                 : driverApi_->VardenoSelfDefenseAddRegistryItem(sessionId, keyMask, valueMask, access);
    if (status == Platform::Error::NotSupported) {
        // The driver API could not turn the key into the kernel's form: the item is not defended.
        LOG_ERROR << prefix << text << "'" << tag << ": " << ResultWithStatusCode(status);
    } else {
        LOG_INFO << prefix << text << "'" << tag << ": " << ResultWithStatusCode(status);
    }
    return status == 0;
}

// Serves plain and vendor items alike. A value is not split here: its whole path goes as one text,
// with the same root key in front as in AddRule.
bool RegistryMonitor::RemoveRule(ItemKind kind, const std::wstring& item)
{
    const char* const prefix =
        kind == ItemKind::Key ? "Un-monitoring changes to registry key '" : "Un-monitoring changes to registry value '";
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << prefix << EscapedUtf8(item) << "': failure (Session not created)";
        return false;
    }
    const std::uint32_t status = driverApi_->VardenoSelfDefenseRemoveRegistryItem(session_->GetSessionId(), WithRootKey(item));
    LOG_INFO << prefix << EscapedUtf8(item) << "': " << ResultWithStatusCode(status);
    return status == 0;
}

// Callers hold mutex_. A refused item is not recorded, so UnmonitorAllLocked does not ask for its
// removal.
void RegistryMonitor::MonitorItem(ItemKind kind, const std::wstring& item)
{
    if (AddRule(kind, item, std::nullopt)) {
        (kind == ItemKind::Key ? monitoredKeys_ : monitoredValues_).insert(item);
    }
}

void RegistryMonitor::UnmonitorItem(ItemKind kind, const std::wstring& item)
{
    // After a failed removal the item stays recorded, so UnmonitorAllLocked asks for it again.
    if (RemoveRule(kind, item)) {
        (kind == ItemKind::Key ? monitoredKeys_ : monitoredValues_).erase(item);
    }
}

// Shares its record with the keys of the settings, so UnmonitorAll removes a key added here too.
void RegistryMonitor::MonitorRegistryKey(const std::wstring& key)
{
    std::lock_guard lock(mutex_);
    MonitorItem(ItemKind::Key, key);
}

void RegistryMonitor::UnmonitorRegistryKey(const std::wstring& key)
{
    std::lock_guard lock(mutex_);
    UnmonitorItem(ItemKind::Key, key);
}

void RegistryMonitor::MonitorRegistryValue(const std::wstring& value)
{
    std::lock_guard lock(mutex_);
    MonitorItem(ItemKind::Value, value);
}

void RegistryMonitor::UnmonitorRegistryValue(const std::wstring& value)
{
    std::lock_guard lock(mutex_);
    UnmonitorItem(ItemKind::Value, value);
}

void RegistryMonitor::OnConditionProcessStarted(const std::wstring& imagePath)
{
    // The path is captured by value because the task may run after the caller's string is gone.
    Post([this, imagePath] { MatchConditions(imagePath, true); });
}

void RegistryMonitor::OnConditionProcessStopped(const std::wstring& imagePath)
{
    Post([this, imagePath] { MatchConditions(imagePath, false); });
}

void RegistryMonitor::UnmonitorAll()
{
    std::lock_guard lock(mutex_);
    UnmonitorAllLocked();
}

// The body of UnmonitorAll for callers that already hold mutex_, as UpdateSelfDefense does when
// the document is gone.
void RegistryMonitor::UnmonitorAllLocked()
{
    LOG_INFO << "Un-monitoring " << monitoredKeys_.size() << " registry key(s) & " << monitoredValues_.size()
             << " registry value(s)";
    // An item whose removal fails is not put back.
    const auto keys = Sorted({monitoredKeys_.begin(), monitoredKeys_.end()});
    monitoredKeys_.clear();
    for (const std::wstring& key : keys) {
        RemoveRule(ItemKind::Key, key);
    }
    const auto values = Sorted({monitoredValues_.begin(), monitoredValues_.end()});
    monitoredValues_.clear();
    for (const std::wstring& value : values) {
        RemoveRule(ItemKind::Value, value);
    }
    // The in-force condition sets belong to the tasks on the executor, so they are emptied there
    // and not under this lock.
    Post([this] { UnmonitorAllConditionItems(); });
}

void RegistryMonitor::OnSessionCreated()
{
    std::lock_guard lock(mutex_);
    LOG_INFO << "Session created, monitoring items in registry monitor";
    // The records of the earlier driver session name rules the new one does not hold.
    vendorKeys_.clear();
    vendorValues_.clear();
    // Posted ahead of the task that UpdateSelfDefense posts below: the old in-force records have
    // to go before the conditions are applied, or their items would be skipped as already
    // monitored.
    Post([this] { ForgetConditionItemsInForce(); });
    if (selfDefense_) {
        // A null previous document makes every item count as new, so the whole document is sent
        // and not just a difference.
        UpdateSelfDefense(nullptr, selfDefense_);
    }
    if (vendorProtection_) {
        UpdateVendorProtection(vendorProtection_);
    }
}

void RegistryMonitor::Update(std::shared_ptr<Cfg::SelfDefense> previous, std::shared_ptr<Cfg::SelfDefense> current)
{
    std::lock_guard lock(mutex_);
    // Stored before the session is checked, so a document that comes before the session is sent
    // later by OnSessionCreated.
    selfDefense_ = current;
    UpdateSelfDefense(previous, current);
}

// Callers hold mutex_. Keys and values go to the driver during the call, additions before removals
// for each kind; the conditions follow in a task.
void RegistryMonitor::UpdateSelfDefense(const std::shared_ptr<Cfg::SelfDefense>& previous,
                                        const std::shared_ptr<Cfg::SelfDefense>& current)
{
    if (!session_->IsSessionCreated()) {
        LOG_INFO << "Skipping self-defense's registry monitoring: Session not created";
        return;
    }
    LOG_INFO << "Updating self defense configuration (" << (current ? current->Registry.Key.size() : 0)
             << " registry key(s) & " << (current ? current->Registry.Value.size() : 0)
             << " registry value(s) to protect)";
    // A null document withdraws every recorded item, the fixed value included, and queues the
    // removal of the condition items.
    if (!current) {
        UnmonitorAllLocked();
        return;
    }
    // A named empty list, so that the references below have something to bind to when there is no
    // previous document.
    const std::vector<std::string> noItems;
    const std::vector<std::string>& oldKeys = previous ? previous->Registry.Key : noItems;
    const std::vector<std::string>& oldValues = previous ? previous->Registry.Value : noItems;
    std::vector<std::string> newValues = current->Registry.Value;
    // The fixed value joins the new list alone, so it is sent even when the document does not name
    // it, and it is not removed when a document stops naming it.
    newValues.push_back(FixedRunValue);
    // Both maps are built here and moved into the task below, so the task reads neither document.
    ConditionMap oldConditions = BuildConditionMap(previous);
    ConditionMap newConditions = BuildConditionMap(current);

    // With old keys A and B and new keys B and C, this loop adds C, the next one removes A, and B
    // is not sent again. The values follow the same pattern.
    for (const std::string& key : SortedDifference(current->Registry.Key, oldKeys)) {
        if (const auto wide = ItemText(key)) {
            MonitorItem(ItemKind::Key, *wide);
        }
    }
    for (const std::string& key : SortedDifference(oldKeys, current->Registry.Key)) {
        if (const auto wide = ItemText(key)) {
            UnmonitorItem(ItemKind::Key, *wide);
        }
    }
    for (const std::string& value : SortedDifference(newValues, oldValues)) {
        if (const auto wide = ItemText(value)) {
            MonitorItem(ItemKind::Value, *wide);
        }
    }
    for (const std::string& value : SortedDifference(oldValues, newValues)) {
        if (const auto wide = ItemText(value)) {
            UnmonitorItem(ItemKind::Value, *wide);
        }
    }
    Post([this, oldMap = std::move(oldConditions), newMap = std::move(newConditions)] {
        ApplyConditionDifference(oldMap, newMap);
    });
}

// The previous document is not needed: the new items are compared with vendorKeys_ and
// vendorValues_, which name the rules the driver accepted.
void RegistryMonitor::Update(std::shared_ptr<Cfg::VendorProtection> /*previous*/,
                             std::shared_ptr<Cfg::VendorProtection> current)
{
    std::lock_guard lock(mutex_);
    vendorProtection_ = current;
    UpdateVendorProtection(current);
}

// Callers hold mutex_. The items of all vendors are gathered before a rule is touched, because
// ApplyVendorItems removes every recorded item missing from the set it is given. If the first
// vendor lists A and B and the second B and C, the order is A, B, C, and B carries the first
// vendor's id.
void RegistryMonitor::UpdateVendorProtection(const std::shared_ptr<Cfg::VendorProtection>& current)
{
    if (!session_->IsSessionCreated()) {
        LOG_INFO << "Skipping vendor's registry monitoring: Session not created";
        return;
    }
    if (!current) {
        UnmonitorAllVendorItems();
        return;
    }
    VendorItems newKeys;
    VendorItems newValues;
    std::vector<std::wstring> keyOrder;
    std::vector<std::wstring> valueOrder;
    for (const Vpc::VendorAccessMap& vendor : current->RestrictionAccessMap.VendorAccessMap) {
        const auto name = SettingsTextToWide(vendor.VendorName);
        if (!name) {
            LOG_ERROR << "Skipping the registry items of vendor '" << SettingsTextForLog(vendor.VendorName)
                      << "': its name is not valid UTF-8";
            // A vendor skipped here adds nothing to the new sets, so rules recorded for its items
            // are removed below unless another vendor lists them.
            continue;
        }
        const std::uint64_t id = vendorInfoCollection_.GetVendorId(*name);
        const auto collect = [id](const std::vector<std::string>& items, VendorItems& map,
                                  std::vector<std::wstring>& order) {
            std::vector<std::wstring> list;
            for (const std::string& item : items) {
                if (auto wide = ItemText(item)) {
                    if (map.emplace(*wide, id).second) {  // the first vendor that lists it
                        order.push_back(*wide);
                    }
                    // Added even when an earlier vendor already holds the item, because the
                    // collection is given each vendor's own full list.
                    list.push_back(std::move(*wide));
                }
            }
            return list;
        };
        const std::vector<std::wstring> keys = collect(vendor.RestrictedRegistry.Key, newKeys, keyOrder);
        const std::vector<std::wstring> values = collect(vendor.RestrictedRegistry.Value, newValues, valueOrder);
        vendorInfoCollection_.AddRestrictedRegistryItem(*name, keys, values);
    }
    ApplyVendorItems(ItemKind::Key, newKeys, keyOrder);
    ApplyVendorItems(ItemKind::Value, newValues, valueOrder);
}

// Brings the vendor rules of one kind in line with the new items: additions first, in the order
// the settings list them, then removals in sorted order.
void RegistryMonitor::ApplyVendorItems(ItemKind kind, const VendorItems& items, const std::vector<std::wstring>& order)
{
    VendorItems& recorded = kind == ItemKind::Key ? vendorKeys_ : vendorValues_;
    std::vector<std::wstring> toAdd;
    for (const std::wstring& item : order) {
        if (!recorded.contains(item)) {
            toAdd.push_back(item);
        }
    }
    // Collected first and erased later, since erasing from the record while looping over it would
    // invalidate the loop's iterator.
    std::vector<std::wstring> toRemove;
    for (const auto& entry : recorded) {
        if (!items.contains(entry.first)) {
            toRemove.push_back(entry.first);
        }
    }
    std::sort(toRemove.begin(), toRemove.end());
    for (const std::wstring& item : toAdd) {
        const std::uint64_t id = items.at(item);
        // A refused item stays out of the record, so the next update finds it missing and tries
        // again. In the same way, an item whose removal fails below stays recorded and is tried
        // again.
        if (AddRule(kind, item, id)) {
            recorded.emplace(item, id);
        }
    }
    for (const std::wstring& item : toRemove) {
        if (RemoveRule(kind, item)) {
            recorded.erase(item);
        }
    }
}

// Runs when the vendor settings are gone. Callers hold mutex_.
void RegistryMonitor::UnmonitorAllVendorItems()
{
    LOG_INFO << "Un-monitoring " << vendorKeys_.size() << " vendor's registry key(s) & " << vendorValues_.size()
             << " vendor's registry value(s)";
    for (const ItemKind kind : {ItemKind::Key, ItemKind::Value}) {
        VendorItems& recorded = kind == ItemKind::Key ? vendorKeys_ : vendorValues_;
        // The names are copied out because the record is emptied before the driver is asked.
        std::vector<std::wstring> items;
        for (const auto& entry : recorded) {
            items.push_back(entry.first);
        }
        recorded.clear();  // an item whose removal fails is not put back
        for (const std::wstring& item : Sorted(std::move(items))) {
            RemoveRule(kind, item);
        }
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
