/*
 * Keeps a Windows-like registry of keys and values in hives stored below StoreFolder(). A Key
 * holds a location, a path, a node id and an access mask but no node, so each operation locates
 * its hive and looks the node up again. Readers do this through Resolve or WithNode on a shared
 * const hive. Writers pass a lambda to Detail::ModifyHive, and the lookup is repeated inside it,
 * on the hive being changed. The predefined roots are mapped onto two hives and count as existing
 * even when nothing is stored for them.
 */
#include "platform/registry/Registry.h"

#include "platform/MachineRoot.h"
#include "platform/clock/FileTime.h"
#include "platform/fs/TrustedPath.h"
#include "platform/registry/detail/ChangeWatcher.h"
#include "platform/registry/detail/HiveStore.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Platform::Registry {

using Detail::Hive;
using Detail::HiveLocation;
using Detail::KeyNode;

// What a handle remembers. A predefined key sets just predefined, root and access; its location
// and path are worked out at each use by Locate. An opened key has every field but predefined
// filled in by OpenKey.
struct Key::State {
    bool predefined = false;
    Root root = Root::LocalMachine;
    HiveLocation location;              // for opened keys: fixed when opened
    std::vector<std::wstring> path;     // inside the hive, as stored
    std::uint64_t id = 0;               // 0: whatever key is at the path
    std::uint32_t access = 0;
    std::uint64_t owner = 0;            // identifies the handle for notifications
};

namespace {

// Starts at 1, so that no opened key gets the owner 0 that predefined keys keep.
std::atomic<std::uint64_t> nextOwner{1};

struct RootMapping {
    Root root;
    const wchar_t* name;
    const wchar_t* shortName;
};

// The order matters to Predefined: its keys[i] is built from kRoots[i], and its fallback index 2
// must stay the LocalMachine entry.
constexpr std::array<RootMapping, 4> kRoots = {{
    {Root::ClassesRoot, L"HKEY_CLASSES_ROOT", L"HKCR"},
    {Root::CurrentUser, L"HKEY_CURRENT_USER", L"HKCU"},
    {Root::LocalMachine, L"HKEY_LOCAL_MACHINE", L"HKLM"},
    {Root::Users, L"HKEY_USERS", L"HKU"},
}};

std::vector<std::wstring> SplitKeyPath(std::wstring_view subKey)
{
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= subKey.size()) {
        const std::size_t end = subKey.find(L'\\', start);
        const std::size_t stop = end == std::wstring_view::npos ? subKey.size() : end;
        if (stop > start) {
            parts.emplace_back(subKey.substr(start, stop - start));
        }
        if (end == std::wstring_view::npos) {
            break;
        }
        start = end + 1;
    }
    return parts;
}

// Joins the parts from index from on; an index at or past the end gives an empty text.
std::wstring JoinKeyPath(const std::vector<std::wstring>& parts, std::size_t from = 0)
{
    std::wstring out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) {
            out += L'\\';
        }
        out += parts[i];
    }
    return out;
}

// Where a predefined key lives: which hive and which path inside it.
void LocatePredefined(Root root, HiveLocation& location, std::vector<std::wstring>& path)
{
    location.folder = StoreFolder();
    path.clear();
    switch (root) {
    case Root::ClassesRoot:
        location.name = L"HKEY_LOCAL_MACHINE";
        // This root is a view into the LocalMachine hive, not a hive of its own: a key opened as
        // HKCR\X and one opened as HKLM\SOFTWARE\Classes\X lead to the same node.
        path = {L"SOFTWARE", L"Classes"};
        break;
    case Root::CurrentUser:
        location.name = L"HKEY_USERS";
        // One sub-key per user in the hive that Users shows whole: effective uid 1000 gives
        // U-1000, root gives .DEFAULT. The uid is read at each call, so this root follows a change
        // of the effective user, while keys already opened stay where they were.
        path = {::geteuid() == 0 ? std::wstring(L".DEFAULT") : L"U-" + std::to_wstring(::geteuid())};
        break;
    case Root::Users:
        location.name = L"HKEY_USERS";
        break;
    case Root::LocalMachine:
    default:
        location.name = L"HKEY_LOCAL_MACHINE";
        break;
    }
}

// The hive and path of a key as of now (predefined keys follow the machine root).
bool Locate(const Key& key, HiveLocation& location, std::vector<std::wstring>& path, std::uint64_t& id)
{
    Detail::ClearStoreProblem();
    const Key::State* state = key.GetState();
    if (state == nullptr) {
        return false;
    }
    if (state->predefined) {
        LocatePredefined(state->root, location, path);
        id = 0;
    } else {
        location = state->location;
        path = state->path;
        id = state->id;
    }
    return true;
}

// The key's node in the hive; null with the status when it is gone.
const KeyNode* FindKey(const Hive& hive, const std::vector<std::wstring>& path, std::uint64_t id, bool predefined,
                       std::uint32_t& status)
{
    const KeyNode* node = hive.Find(path);
    if (predefined) {
        // Static, because the pointer outlives this call. It stands in for a predefined key with
        // no node stored yet, so that readers see a key without sub-keys or values instead of an
        // error.
        static const KeyNode empty;
        status = Error::Success;
        return node != nullptr ? node : &empty;  // a predefined key always exists
    }
    // The path alone is not enough: a key deleted and made again under the same name takes a new
    // id from the hive's counter. A handle opened on the old key then reports KeyDeleted and does
    // not act on its successor.
    if (node == nullptr || (id != 0 && node->id != id)) {
        status = Error::KeyDeleted;
        return nullptr;
    }
    status = Error::Success;
    return node;
}

// The counterpart of FindKey for use inside ModifyHive. Only a predefined key's missing path is
// created; doing the same for an opened key would bring a deleted key back to life.
KeyNode* FindKeyForWrite(Hive& hive, const std::vector<std::wstring>& path, std::uint64_t id, bool predefined,
                         std::uint32_t& status)
{
    if (predefined) {
        // Make the predefined key's own path (e.g. SOFTWARE\Classes) exist.
        KeyNode* node = &hive.root;
        for (const auto& name : path) {
            KeyNode* child = node->FindChild(name);
            node = child != nullptr ? child : &node->AddChild(name, hive.nextId++);
        }
        status = Error::Success;
        return node;
    }
    // The cast takes away only the const that FindKey adds, as hive is writable here. Passing
    // false matters: with true, FindKey could return its shared empty node, which must not be
    // written to.
    return const_cast<KeyNode*>(FindKey(hive, path, id, false, status));
}

bool IsPredefined(const Key& key)
{
    return key.GetState() != nullptr && key.GetState()->predefined;
}

// All the needed bits must be held, not just one of them. With needed 0 this tests only that the
// key is open, which is how OpenKey uses it through Resolve.
std::uint32_t CheckAccess(const Key& key, std::uint32_t needed)
{
    Detail::ClearStoreProblem();
    if (!key.IsOpen()) {
        return Error::InvalidHandle;
    }
    return (key.Access() & needed) == needed ? Error::Success : Error::AccessDenied;
}

// Write rights need a store this process may write to.
std::uint32_t CheckStoreWritable(const std::filesystem::path& folder)
{
    std::filesystem::path probe = folder;
    // The store folder may not exist yet, so the nearest existing folder above it decides whether
    // it could be made: with /a/b/registry and /a/b missing, /a is tested. If the climb ends in an
    // empty path, access() fails and the answer is AccessDenied.
    while (!probe.empty() && ::access(probe.c_str(), F_OK) != 0) {
        // The root folder is its own parent_path(), so without this test a probe that fails there
        // would repeat for ever.
        if (probe == probe.parent_path()) {
            break;
        }
        probe = probe.parent_path();
    }
    return ::access(probe.c_str(), W_OK) == 0 ? Error::Success : Error::AccessDenied;
}

// OpenKey tests the store when one of these is asked for, so that a handle for writing is refused
// on opening and not at its first write.
constexpr std::uint32_t kWriteRights = Access::SetValue | Access::CreateSubKey | Access::Delete;

std::uint32_t Load(const Key& key, std::shared_ptr<const Hive>& hive, HiveLocation& location,
                   std::vector<std::wstring>& path, std::uint64_t& id)
{
    if (!Locate(key, location, path, id)) {
        return Error::InvalidHandle;
    }
    return Detail::LoadHive(location, hive);
}

// Lengths are counted in UTF-16 units, as Windows reports them. A wchar_t on Linux holds a whole
// code point, so a name made of one character above U+FFFF has size() 1 but counts as 2.
std::uint32_t UnitsOf(std::wstring_view text)
{
    return static_cast<std::uint32_t>(Text::Utf16Length(text));
}

void Touch(KeyNode& node)
{
    node.lastWriteTime = FileTimeNow();
}

// A key as found in the current hive.
struct Resolved {
    std::shared_ptr<const Hive> hive;
    HiveLocation location;
    std::vector<std::wstring> path;
    std::uint64_t id = 0;
    const KeyNode* node = nullptr;
};

// The access test comes before the load, so a closed key or a missing right is reported whatever
// state the store is in. On any failure node stays null.
std::uint32_t Resolve(const Key& key, std::uint32_t needed, Resolved& resolved)
{
    if (const auto status = CheckAccess(key, needed); status != Error::Success) {
        return status;
    }
    if (const auto status = Load(key, resolved.hive, resolved.location, resolved.path, resolved.id); status != Error::Success) {
        return status;
    }
    std::uint32_t status = Error::Success;
    resolved.node = FindKey(*resolved.hive, resolved.path, resolved.id, IsPredefined(key), status);
    return status;
}

}  // namespace

// Wraps a finished State into a Key. Callers fill the state completely first, so that no half-made
// handle is seen.
struct KeyFactory {
    static Key Make(std::shared_ptr<Key::State> state)
    {
        Key key;
        key.state_ = std::move(state);
        return key;
    }
};

Key::Key() = default;

Key::~Key()
{
    Close();
}

// Leaves other closed. The owner number moves along inside the state, so notifications armed
// through other stay armed and now end with this key.
Key::Key(Key&& other) noexcept : state_(std::move(other.state_)) {}

Key& Key::operator=(Key&& other) noexcept
{
    // Close() comes first so that the old handle's notifications are cancelled and not left
    // behind. Without the self test, assigning a key to itself would close it.
    if (this != &other) {
        Close();
        state_ = std::move(other.state_);
    }
    return *this;
}

bool Key::IsOpen() const noexcept
{
    return state_ != nullptr;
}

// Predefined keys cancel nothing, because they all share the owner 0. An exception must not leave
// this noexcept function, as that would end the process, so it is swallowed and the state is
// dropped either way. A second call finds no state and does nothing.
void Key::Close() noexcept
{
    if (state_ != nullptr && !state_->predefined) {
        try {
            Detail::CancelChangeNotifications(state_->owner);
        } catch (...) {
        }
    }
    state_.reset();
}

std::uint32_t Key::Access() const noexcept
{
    return state_ != nullptr ? state_->access : 0;
}

std::wstring Key::Name() const
{
    if (state_ == nullptr) {
        return {};
    }
    if (state_->predefined) {
        return RootName(state_->root);
    }
    std::wstring name = RootName(state_->root);
    HiveLocation unused;
    std::vector<std::wstring> rootPath;
    // Needed only for the length of the root's own path, which is cut off the stored one. A key
    // stored at SOFTWARE\Classes\.txt and opened through ClassesRoot loses 2 parts and is named
    // HKEY_CLASSES_ROOT\.txt.
    LocatePredefined(state_->root, unused, rootPath);
    const std::wstring rest = JoinKeyPath(state_->path, rootPath.size());
    if (!rest.empty()) {
        name += L'\\';
        name += rest;
    }
    return name;
}

const Key& Predefined(Root root)
{
    // Built once, at the first call, and kept in a static, so that callers may hold on to the
    // returned reference.
    static const std::array<Key, 4> keys = [] {
        std::array<Key, 4> made;
        for (std::size_t i = 0; i < kRoots.size(); ++i) {
            auto state = std::make_shared<Key::State>();
            state->predefined = true;
            state->root = kRoots[i].root;
            state->access = Access::AllAccess;
            made[i] = KeyFactory::Make(std::move(state));
        }
        return made;
    }();
    for (std::size_t i = 0; i < kRoots.size(); ++i) {
        if (kRoots[i].root == root) {
            return keys[i];
        }
    }
    // A value outside the table is treated as LocalMachine, in step with the default case of
    // LocatePredefined.
    return keys[2];
}

// Opens parent\subKey as a new handle with its own access mask; no right on the parent is needed,
// only that it is open and still exists. The result is closed before anything else, so after a
// failure it is a closed key, and it must not be the same object as parent.
std::uint32_t OpenKey(const Key& parent, std::wstring_view subKey, std::uint32_t access, Key& result)
{
    result.Close();
    Resolved base;
    if (const auto status = Resolve(parent, 0, base); status != Error::Success) {
        return status;
    }
    std::shared_ptr<const Hive> hive = std::move(base.hive);
    HiveLocation location = std::move(base.location);
    std::vector<std::wstring> path = std::move(base.path);
    for (auto& part : SplitKeyPath(subKey)) {
        path.push_back(std::move(part));
    }
    const KeyNode* node = hive->Find(path);
    if (node == nullptr) {
        return Error::FileNotFound;
    }
    // Tested after the lookup, so that a missing key is FileNotFound whatever access is asked for.
    if ((access & kWriteRights) != 0 && CheckStoreWritable(location.folder) != Error::Success) {
        return Error::AccessDenied;
    }
    auto state = std::make_shared<Key::State>();
    // The root is inherited from the parent and not derived from the hive, so that Name() shows
    // the root by which the key was reached.
    state->root = parent.GetState()->root;
    state->location = std::move(location);
    // Keep the stored spelling of every name.
    const KeyNode* walk = &hive->root;
    // No null test is needed in this walk: Find has just followed the same path in the same const
    // hive.
    for (auto& part : path) {
        walk = walk->FindChild(part);
        part = walk->name;
    }
    state->path = std::move(path);
    state->id = node->id;
    state->access = access;
    state->owner = nextOwner++;
    result = KeyFactory::Make(std::move(state));
    return Error::Success;
}

// Tries to open the key first and changes the hive only if that fails. On the way down it creates
// each missing name, so one call can make several levels.
std::uint32_t CreateKey(const Key& parent, std::wstring_view subKey, std::uint32_t access, Key& result, bool* created)
{
    if (created != nullptr) {
        *created = false;
    }
    result.Close();
    if (const auto status = CheckAccess(parent, Access::CreateSubKey); status != Error::Success) {
        return status;
    }
    HiveLocation location;
    std::vector<std::wstring> path;
    std::uint64_t id = 0;
    Locate(parent, location, path, id);
    const std::vector<std::wstring> names = SplitKeyPath(subKey);
    // The depth is counted from the top of the hive, so a root's own path is included: 10 names
    // below ClassesRoot make a depth of 12. All names are checked before any is created, so a bad
    // last name leaves no half-made path behind.
    if (path.size() + names.size() > Limits::KeyDepth ||
        !std::all_of(names.begin(), names.end(), [](const std::wstring& name) { return Detail::IsStorableName(name); })) {
        return Error::InvalidParameter;
    }
    // Any failure leads on to the creating path, not just FileNotFound; the steps below then yield
    // the status to report.
    if (OpenKey(parent, subKey, access, result) == Error::Success) {
        return Error::Success;
    }
    if (CheckStoreWritable(location.folder) != Error::Success) {
        return Error::AccessDenied;
    }
    const bool predefined = IsPredefined(parent);
    bool made = false;
    const auto status = Detail::ModifyHive(location, [&](Hive& hive) -> std::uint32_t {
        std::uint32_t found = Error::Success;
        KeyNode* node = FindKeyForWrite(hive, path, id, predefined, found);
        if (node == nullptr) {
            return found;
        }
        for (const auto& name : names) {
            // Looked up again even though opening failed, because another writer may have added
            // some of the names in the meantime.
            KeyNode* child = node->FindChild(name);
            if (child == nullptr) {
                // The parent's time changes because its list of sub-keys does; names that exist
                // already are passed through untouched.
                Touch(*node);
                child = &node->AddChild(name, hive.nextId++);
                made = true;
            }
            node = child;
        }
        return made ? Error::Success : Detail::NothingChanged;
    });
    if (status != Error::Success) {
        return status;
    }
    // The handle comes from a fresh open, which picks up the new node's id and stored spelling.
    // The key could be gone again by now, so created is set only when this open succeeds.
    const auto openStatus = OpenKey(parent, subKey, access, result);
    if (openStatus == Error::Success && created != nullptr) {
        *created = made;
    }
    return openStatus;
}

namespace {

// Removes parent\subKey; withChildren false refuses a key that has sub-keys.
std::uint32_t RemoveKey(const Key& parent, std::wstring_view subKey, bool withChildren)
{
    if (!parent.IsOpen()) {
        return Error::InvalidHandle;
    }
    HiveLocation location;
    std::vector<std::wstring> path;
    std::uint64_t id = 0;
    Locate(parent, location, path, id);
    const bool predefined = IsPredefined(parent);
    const std::vector<std::wstring> names = SplitKeyPath(subKey);
    // An empty subKey means the key itself, and a predefined key can be neither deleted nor
    // emptied that way.
    if (names.empty() && predefined) {
        return Error::AccessDenied;
    }
    if (CheckStoreWritable(location.folder) != Error::Success) {
        return Error::AccessDenied;
    }
    return Detail::ModifyHive(location, [&](Hive& hive) -> std::uint32_t {
        std::uint32_t status = Error::Success;
        // Only tested, not used further: it proves that the handle's key still exists under its
        // id. Without it, the removal by path below could hit a newer key of the same name.
        const KeyNode* base = FindKey(hive, path, id, predefined, status);
        if (base == nullptr) {
            return status;
        }
        std::vector<std::wstring> target = path;
        target.insert(target.end(), names.begin(), names.end());
        // A handle opened with an empty subKey on LocalMachine or Users has an empty path and gets
        // here. Past this point target has at least one part, which parentPath and target.back()
        // rely on.
        if (target.empty()) {
            return Error::AccessDenied;  // a hive's top key cannot go
        }
        KeyNode* node = hive.Find(target);
        if (node == nullptr) {
            return Error::FileNotFound;
        }
        if (names.empty() && withChildren) {
            // Deleting the tree of the key itself keeps the key and empties it.
            if (node->values.empty() && node->children.empty()) {
                return Detail::NothingChanged;
            }
            // The stamp tracks changes to values, so it stays put when only sub-keys are removed.
            if (!node->values.empty()) {
                node->valueStamp += 1;
            }
            node->values.clear();
            node->children.clear();
            Touch(*node);
            return Error::Success;
        }
        if (!withChildren && !node->children.empty()) {
            return Error::AccessDenied;
        }
        std::vector<std::wstring> parentPath(target.begin(), target.end() - 1);
        // Cannot be null, since a child of this node was found just above. It is the parent that
        // is touched, as its list of sub-keys is what changes.
        KeyNode* parentNode = hive.Find(parentPath);
        parentNode->RemoveChild(target.back());
        Touch(*parentNode);
        return Error::Success;
    });
}

}  // namespace

std::uint32_t DeleteKey(const Key& parent, std::wstring_view subKey)
{
    return RemoveKey(parent, subKey, false);
}

std::uint32_t DeleteTree(const Key& parent, std::wstring_view subKey)
{
    return RemoveKey(parent, subKey, true);
}

namespace {

// Runs body on the key's node and returns its status; body is not called if the key cannot be
// resolved. The hive is held only until body returns, so body must copy what it needs and keep no
// pointer into the node.
template <class Body>
std::uint32_t WithNode(const Key& key, std::uint32_t needed, Body&& body)
{
    Resolved resolved;
    if (const auto status = Resolve(key, needed, resolved); status != Error::Success) {
        return status;
    }
    return body(*resolved.node);
}

}  // namespace

std::uint32_t QueryInfoKey(const Key& key, KeyInfo& info)
{
    return WithNode(key, Access::QueryValue, [&](const KeyNode& node) {
        // Reset only once the key is resolved, so a failed call leaves the caller's info as it
        // was. Name lengths are then gathered in UTF-16 units, data lengths in bytes.
        info = KeyInfo{};
        info.subKeyCount = static_cast<std::uint32_t>(node.children.size());
        info.valueCount = static_cast<std::uint32_t>(node.values.size());
        info.lastWriteTime = node.lastWriteTime;
        for (const auto& child : node.children) {
            info.maxSubKeyNameLength = std::max(info.maxSubKeyNameLength, UnitsOf(child.name));
        }
        for (const auto& value : node.values) {
            info.maxValueNameLength = std::max(info.maxValueNameLength, UnitsOf(value.name));
            info.maxValueDataLength = std::max(info.maxValueDataLength, static_cast<std::uint32_t>(value.data.size()));
        }
        return Error::Success;
    });
}

std::uint32_t EnumKey(const Key& key, std::uint32_t index, std::wstring& name)
{
    return WithNode(key, Access::EnumerateSubKeys, [&](const KeyNode& node) {
        // Callers count up from 0 until NoMoreItems, which leaves name unchanged.
        if (index >= node.children.size()) {
            return Error::NoMoreItems;
        }
        name = node.children[index].name;
        return Error::Success;
    });
}

// The index is a position in the list as it stands at this call. Deleting value 0 of three moves
// the old value 1 to index 0, so a loop that deletes while it counts up would skip entries.
std::uint32_t EnumValue(const Key& key, std::uint32_t index, std::wstring& name, std::uint32_t* type,
                        std::vector<std::uint8_t>* data)
{
    return WithNode(key, Access::QueryValue, [&](const KeyNode& node) {
        if (index >= node.values.size()) {
            return Error::NoMoreItems;
        }
        const auto& value = node.values[index];
        name = value.name;
        if (type != nullptr) {
            *type = value.type;
        }
        if (data != nullptr) {
            *data = value.data;
        }
        return Error::Success;
    });
}

// The pointers choose the mode. Without byteCount the call only tests that the value exists and
// gives its type; with byteCount but no data it also gives the size; with both it copies the
// bytes.
std::uint32_t QueryValue(const Key& key, std::wstring_view valueName, std::uint32_t* type, void* data,
                         std::uint32_t* byteCount)
{
    if (data != nullptr && byteCount == nullptr) {
        return Error::InvalidParameter;
    }
    return WithNode(key, Access::QueryValue, [&](const KeyNode& node) {
        const auto* value = node.FindValue(valueName);
        if (value == nullptr) {
            return Error::FileNotFound;
        }
        if (type != nullptr) {
            *type = value->type;
        }
        const auto size = static_cast<std::uint32_t>(value->data.size());
        if (byteCount == nullptr) {
            return Error::Success;
        }
        // The type is already set and the needed size is handed back, so the caller can retry: a
        // 4-byte value with room for 2 gives MoreData and a count of 4, and nothing is copied.
        if (data != nullptr && *byteCount < size) {
            *byteCount = size;
            return Error::MoreData;
        }
        // An empty value may have a null data() pointer, which memcpy must not be given even for 0
        // bytes.
        if (data != nullptr && size != 0) {
            std::memcpy(data, value->data.data(), size);
        }
        *byteCount = size;
        return Error::Success;
    });
}

// Takes type and data from one lookup, so the value cannot change between asking for its size and
// copying it, as it can over two calls of the other overload.
std::uint32_t QueryValue(const Key& key, std::wstring_view valueName, std::uint32_t& type, std::vector<std::uint8_t>& data)
{
    return WithNode(key, Access::QueryValue, [&](const KeyNode& node) {
        const auto* value = node.FindValue(valueName);
        if (value == nullptr) {
            return Error::FileNotFound;
        }
        type = value->type;
        data = value->data;
        return Error::Success;
    });
}

namespace {

// Runs change on the key's writable node inside ModifyHive. Only Success moves the stamp and the
// write time; any other status, such as DeleteValue's FileNotFound, is passed on, so change must
// not alter the node before it fails.
template <class Change>
std::uint32_t ChangeValues(const Key& key, Change&& change)
{
    if (const auto status = CheckAccess(key, Access::SetValue); status != Error::Success) {
        return status;
    }
    HiveLocation location;
    std::vector<std::wstring> path;
    std::uint64_t id = 0;
    Locate(key, location, path, id);
    const bool predefined = IsPredefined(key);
    return Detail::ModifyHive(location, [&](Hive& hive) -> std::uint32_t {
        std::uint32_t status = Error::Success;
        KeyNode* node = FindKeyForWrite(hive, path, id, predefined, status);
        if (node == nullptr) {
            return status;
        }
        status = change(*node);
        if (status == Error::Success) {
            // Counts each successful write, even one that stores the same type and bytes again.
            node->valueStamp += 1;
            Touch(*node);
        }
        return status;
    });
}

}  // namespace

std::uint32_t SetValue(const Key& key, std::wstring_view valueName, std::uint32_t type, const void* data,
                       std::uint32_t byteCount)
{
    // Cleared here as well as in CheckAccess, because a refused parameter returns before that is
    // reached.
    Detail::ClearStoreProblem();
    // Null data is allowed with a count of 0 and stores an empty value.
    if ((data == nullptr && byteCount != 0) || byteCount > Limits::DataBytes || !Detail::IsStorableName(valueName)) {
        return Error::InvalidParameter;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return ChangeValues(key, [&](KeyNode& node) {
        Detail::ValueNode* value = node.FindValue(valueName);
        if (value == nullptr) {
            node.values.push_back(Detail::ValueNode{std::wstring(valueName), 0, {}});
            // Taken after push_back, which may move the elements of the vector.
            value = &node.values.back();
        }
        value->type = type;
        value->data.assign(bytes, bytes + byteCount);
        return Error::Success;
    });
}

std::uint32_t DeleteValue(const Key& key, std::wstring_view valueName)
{
    // Names are compared without regard to case. The function returns straight after the erase,
    // since that invalidates the iterator.
    return ChangeValues(key, [&](KeyNode& node) {
        for (auto it = node.values.begin(); it != node.values.end(); ++it) {
            if (Text::EqualsNoCase(it->name, valueName)) {
                node.values.erase(it);
                return Error::Success;
            }
        }
        return Error::FileNotFound;
    });
}

std::uint32_t NotifyChange(const Key& key, bool watchSubtree, std::uint32_t filter, std::shared_ptr<Sync::Event> event)
{
    if (const auto status = CheckAccess(key, Access::Notify); status != Error::Success) {
        return status;
    }
    // At least one of the low four bits must be set, and besides them only 0x10000000 is let
    // through: 0x10000004 passes, while 0x10000000 alone and 0x10 are refused.
    if (event == nullptr || (filter & 0xF) == 0 || (filter & ~0x1000000Fu) != 0) {
        return Error::InvalidParameter;
    }
    Detail::WatchRequest request;
    Locate(key, request.location, request.path, request.keyId);
    {
        // The hive is loaded only to report a deleted key now instead of arming a watch on it. The
        // inner block lets go of it before the watch is armed.
        std::shared_ptr<const Hive> hive;
        if (const auto status = Detail::LoadHive(request.location, hive); status != Error::Success) {
            return status;
        }
        std::uint32_t status = Error::Success;
        if (FindKey(*hive, request.path, request.keyId, IsPredefined(key), status) == nullptr) {
            return status;
        }
    }
    request.subtree = watchSubtree;
    request.filter = filter;
    request.event = std::move(event);
    // Ties the watch to this handle, so that closing an opened key cancels it. A predefined key
    // passes 0, which Close never cancels.
    request.owner = key.GetState()->owner;
    return Detail::ArmChangeNotification(std::move(request));
}

std::wstring RootName(Root root)
{
    for (const auto& mapping : kRoots) {
        if (mapping.root == root) {
            return mapping.name;
        }
    }
    return {};
}

// Matches a whole root name, long or short, in any case: hklm gives LocalMachine. HKLM\SOFTWARE
// gives nothing, so callers must split off the root first.
std::optional<Root> ParseRootName(std::wstring_view name)
{
    for (const auto& mapping : kRoots) {
        if (Text::EqualsNoCase(name, mapping.name) || Text::EqualsNoCase(name, mapping.shortName)) {
            return mapping.root;
        }
    }
    return std::nullopt;
}

std::string LastStoreProblem()
{
    return Detail::StoreProblem();
}

std::filesystem::path StoreFolder()
{
    return MachineRoot() / "registry";
}

std::uint32_t CheckStoreTrusted(Root root)
{
    Detail::ClearStoreProblem();
    std::string problem;
    const std::uint32_t status = Fs::CheckTrustedPath(HiveFile(root), Fs::TrustedKind::File, &problem);
    // The text in problem is built into the middle of a sentence, so it must read on from "The
    // registry hive". Other failures are returned by status alone.
    if (status == Error::AccessDenied && !problem.empty()) {
        Detail::ReportStoreProblem("The registry hive " + problem + "; another user could have written it.");
    }
    return status;
}

// Two roots can share a file: ClassesRoot gives the same one as LocalMachine, and CurrentUser the
// same one as Users.
std::filesystem::path HiveFile(Root root)
{
    HiveLocation location;
    std::vector<std::wstring> path;
    LocatePredefined(root, location, path);
    return location.File();
}

}  // namespace Morvane::Platform::Registry
