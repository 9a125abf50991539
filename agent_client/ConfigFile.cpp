/*
 * Finds, reads, edits and rewrites one YAML document at a time. Open turns a name into a location
 * and loads the file into root_. The getters and setters reach their value through GetNode, whose
 * result is a handle into the tree of root_, so an assignment to it edits the document in memory.
 * Nothing reaches the disk until Save, which emits the whole tree and replaces the file, so
 * changes not followed by Save are lost. Lookup and save failures are raised as
 * ConfigParserException, conversion failures as yaml-cpp's own exceptions.
 */
#include "agent_client/ConfigFile.h"

#include "agent_client/ConfigParserException.h"
#include "platform/environment/Environment.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/TextConversion.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Zub {

namespace {

// `below` starts with a backslash, so the folder it is appended to must have none at its end.
struct KnownFile {
    std::string_view name;
    std::wstring_view below;
};

constexpr std::array<KnownFile, 3> kFiles = {{
    {"quenta", L"\\Morvane\\Agent\\etc\\quenta.yaml"},
    {"info", L"\\Morvane\\Agent\\var\\run\\quenta\\quenta.info"},
    {"reg", L"\\Morvane\\Agent\\var\\quenta\\reg.yml"},
}};

// One step of a key path: "addresses[1]" is key "addresses" with index 1, while "addresses" has no
// index and means the node itself.
struct Component {
    std::string key;
    std::optional<int> index;
};

// Nothing for a component to skip (empty, or indexed with an empty key).
std::optional<Component> ReadComponent(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    if (text.back() != ']') {
        return Component{std::string(text), std::nullopt};
    }
    // The last '[' opens the index, so "a[1][2]" is the key "a[1]" with index 2. A ']' with no '['
    // is dropped and counts as index 0.
    const std::size_t open = text.rfind('[');
    if (open == std::string_view::npos) {
        return Component{std::string(text.substr(0, text.size() - 1)), 0};
    }
    int index = 0;
    for (char c : text.substr(open + 1, text.size() - open - 2)) {
        // Reading stops at the first character that is no digit, so "[2x]" is 2 and "[]" is 0. The
        // bound prevents int overflow: 100000000 may still take one digit, giving at most
        // 1000000009, and a larger value takes none.
        if (c < '0' || c > '9' || index > 100'000'000) {
            break;
        }
        index = index * 10 + (c - '0');
    }
    if (open == 0) {
        return std::nullopt;
    }
    return Component{std::string(text.substr(0, open)), index};
}

// Empty parts are kept for ReadComponent to skip: "a//b" gives "a", "" and "b", and an empty path
// gives one empty part. The views point into keyPath, which must outlive them.
std::vector<std::string_view> SplitKeyPath(std::string_view keyPath)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = keyPath.find('/', start);
        parts.push_back(keyPath.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

[[noreturn]] void ThrowNotFound(std::string_view keyPath)
{
    throw ConfigParserException("'" + std::string(keyPath) + "' parameter is not found");
}

[[noreturn]] void ThrowSaveFailure(const std::string& path, const std::string& reason)
{
    throw ConfigParserException("can't save config at '" + path + "': " + reason);
}

// Creates the missing folders of the path with mode 0700, from the top down.
void CreateMissingFolders(const std::filesystem::path& folder, const std::string& shownPath)
{
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        struct stat info {};
        if (::stat(partial.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                ThrowSaveFailure(shownPath, "'" + partial.string() + "' is not a folder");
            }
            continue;
        }
        // EEXIST is no failure, since another process may create the folder between the stat and
        // the mkdir.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            ThrowSaveFailure(shownPath, std::strerror(errno));
        }
    }
}

// The temporary file lies in the target's own folder because rename replaces a file in one step
// only within one file system. The content is synced before the rename, so the new name does not
// come to stand for unwritten data after a crash.
void WriteWhole(const std::filesystem::path& target, const std::string& content, const std::string& shownPath)
{
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkostemp writes the name it chose over the X's in `temporary`, and the rename and unlink
    // below use that name.
    Morvane::Platform::FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.Valid()) {
        ThrowSaveFailure(shownPath, std::strerror(errno));
    }
    int error = 0;
    for (std::size_t written = 0; written < content.size() && error == 0;) {
        const ssize_t now = ::write(fd.Get(), content.data() + written, content.size() - written);
        // An interrupted write is tried again, and a short one goes on from `written`.
        if (now < 0 && errno != EINTR) {
            error = errno;
        } else if (now > 0) {
            written += static_cast<std::size_t>(now);
        }
    }
    if (error == 0 && (::fchmod(fd.Get(), 0600) != 0 || ::fsync(fd.Get()) != 0)) {
        error = errno;
    }
    // Release gives up ownership so the descriptor is closed once, here, where a late write error
    // can still stop the rename.
    if (::close(fd.Release()) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        ThrowSaveFailure(shownPath, std::strerror(error));
    }
    // Syncing the folder makes the rename itself durable. Its result is ignored because the new
    // file is already in place.
    Morvane::Platform::FileDescriptor folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Valid()) {
        ::fsync(folder.Get());
    }
}

}  // namespace

std::pair<std::string, std::string> SplitConfigPath(std::string_view fullPath)
{
    // Only the first slash cuts, so later ones stay in the key path, and "reg/" gives the same
    // pair as "reg".
    const std::size_t slash = fullPath.find('/');
    if (slash == std::string_view::npos) {
        return {std::string(fullPath), std::string()};
    }
    return {std::string(fullPath.substr(0, slash)), std::string(fullPath.substr(slash + 1))};
}

ConfigFile::Location ConfigFile::ResolvePath(std::string_view name)
{
    if (name.empty()) {
        throw ConfigParserException("config name is empty");
    }
    const std::string fileName = SplitConfigPath(name).first;
    for (const KnownFile& file : kFiles) {
        if (file.name != fileName) {
            continue;
        }
        std::wstring folder = Morvane::Platform::Environment::GetVariable(L"ProgramData").value_or(L"");
        // "C:\ProgramData\" loses its last separator here, as `below` brings its own. A missing
        // variable leaves the folder empty, and then `native` stays unset while windowsPath still
        // serves for messages.
        while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) {
            folder.pop_back();
        }
        const std::wstring windowsPath = folder + std::wstring(file.below);
        Location location{Morvane::Platform::Text::WideToUtf8(windowsPath), std::nullopt};
        if (!folder.empty()) {
            location.native = Morvane::Platform::Fs::ToNativePath(windowsPath);
        }
        return location;
    }
    throw ConfigParserException("'" + std::string(name) + "' config name is incorrect");
}

std::unique_ptr<ConfigFile> ConfigFile::Open(std::string_view name)
{
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<ConfigFile> file(new ConfigFile(ResolvePath(name)));
    file->Load();
    return file;
}

// The root always has a node of its own (a default-made yaml-cpp node has none, and the nodes
// taken from it would build a document of their own).
ConfigFile::ConfigFile(Location location) : location_(std::move(location)), root_(YAML::NodeType::Null) {}

void ConfigFile::Load()
{
    if (!location_.native) {
        return;
    }
    std::ifstream stream(*location_.native, std::ios::binary);
    if (!stream) {
        return;
    }
    std::ostringstream content;
    content << stream.rdbuf();
    try {
        YAML::Node loaded = YAML::Load(content.str());
        if (!loaded.IsNull()) {
            // An empty document is not taken over, which leaves root_ the Null node it was made
            // with, ready for setters to fill.
            root_.reset(loaded);
        }
    } catch (const YAML::ParserException& error) {
        throw ConfigParserException("Failed to parse config at '" + location_.windowsPath + "' with error: " +
                                    error.what());
    }
}

bool ConfigFile::IsUndefined() const
{
    return !root_.IsDefined() || root_.IsNull();
}

YAML::Node ConfigFile::GetNode(std::string_view keyPath, bool create)
{
    // Copying a node copies a handle, not the content. The walk moves this handle with reset,
    // because assigning with "=" would overwrite the document at the current place. An empty path
    // returns the root.
    YAML::Node node = root_;
    for (std::string_view part : SplitKeyPath(keyPath)) {
        const std::optional<Component> component = ReadComponent(part);
        if (!component) {
            continue;
        }
        try {
            if (create) {
                // Indexing a non-const node makes room for a missing member, so the setters can
                // build a whole path in a new document.
                YAML::Node member = node[component->key];
                node.reset(component->index ? member[*component->index] : member);
                continue;
            }
            // Read-only lookups go through const nodes, which add nothing to the document.
            const YAML::Node& parent = node;
            const YAML::Node member = parent[component->key];
            if (!member.IsDefined()) {
                ThrowNotFound(keyPath);
            }
            if (!component->index) {
                node.reset(member);
                continue;
            }
            // For "addresses[1]" the key has been found at this point, and the index picks the
            // element below it.
            const YAML::Node element = member[*component->index];
            if (!element.IsDefined()) {
                ThrowNotFound(keyPath);
            }
            node.reset(element);
        } catch (const YAML::BadSubscript&) {
            // A scalar has no members.
            ThrowNotFound(keyPath);
        }
    }
    return node;
}

std::string ConfigFile::GetString(std::string_view keyPath)
{
    const YAML::Node node = GetNode(keyPath, false);
    // yaml-cpp would read an empty value as the text "null"; it is no text.
    if (!node.IsScalar()) {
        throw YAML::TypedBadConversion<std::string>(node.Mark());
    }
    return node.Scalar();
}

std::string ConfigFile::GetString(std::string_view keyPath, const std::string& defaultValue)
{
    YAML::Node node;
    // Only a failed lookup falls back to the default. The kind check stands outside the try, so a
    // map or an empty value still throws.
    try {
        node.reset(GetNode(keyPath, false));
    } catch (const ConfigParserException&) {
        return defaultValue;
    }
    if (!node.IsScalar()) {
        throw YAML::TypedBadConversion<std::string>(node.Mark());
    }
    return node.Scalar();
}

bool ConfigFile::GetBool(std::string_view keyPath)
{
    return GetNode(keyPath, false).as<bool>();
}

bool ConfigFile::GetBool(std::string_view keyPath, bool defaultValue)
{
    YAML::Node node;
    try {
        node.reset(GetNode(keyPath, false));
    } catch (const ConfigParserException&) {
        return defaultValue;
    }
    return node.as<bool>();
}

void ConfigFile::SetString(std::string_view keyPath, const std::string& value)
{
    // The returned node is a temporary, but it shares the document's storage, so the assignment
    // lands in root_.
    GetNode(keyPath, true) = value;
}

void ConfigFile::SetBool(std::string_view keyPath, bool value)
{
    GetNode(keyPath, true) = value;
}

void ConfigFile::SetStrings(std::string_view keyPath, const std::vector<std::string>& values)
{
    YAML::Node sequence(YAML::NodeType::Sequence);
    for (const std::string& value : values) {
        sequence.push_back(value);
    }
    GetNode(keyPath, true) = sequence;
}

void ConfigFile::Remove(std::string_view keyPath)
{
    if (keyPath.empty()) {
        root_.reset(YAML::Node(YAML::NodeType::Null));
        return;
    }
    const std::size_t slash = keyPath.rfind('/');
    // "a/b/c" splits into parent "a/b" and last part "c". A path with no slash has the root as its
    // parent.
    const std::string_view parentPath = slash == std::string_view::npos ? std::string_view() : keyPath.substr(0, slash);
    const std::string_view last = slash == std::string_view::npos ? keyPath : keyPath.substr(slash + 1);
    // Looked up without creating, so a missing parent throws and the error names the parent path.
    YAML::Node parent = GetNode(parentPath, false);
    if (!last.empty() && last.back() == ']') {
        const std::optional<Component> component = ReadComponent(last);
        if (!component) {
            return;
        }
        const YAML::Node& constParent = parent;
        // Read through the const reference so that a missing key is reported, not added.
        YAML::Node member = constParent[component->key];
        if (!member.IsDefined()) {
            ThrowNotFound(keyPath);
        }
        // The index is set here, since ReadComponent gives one to each part ending in ']'.
        member.remove(*component->index);
        return;
    }
    // A last key that the map lacks is no error, and a parent that is not a map is left as it is.
    if (parent.IsMap()) {
        parent.remove(std::string(last));
    }
}

void ConfigFile::Save()
{
    if (!location_.native) {
        ThrowSaveFailure(location_.windowsPath, "the application data folder is not found");
    }
    // The folders must exist first, as the temporary file is created in the last of them.
    CreateMissingFolders(location_.native->parent_path(), location_.windowsPath);
    YAML::Emitter emitter;
    emitter << root_;
    // Checked before WriteWhole, so a tree that cannot be emitted does not touch the file.
    if (!emitter.good()) {
        ThrowSaveFailure(location_.windowsPath, emitter.GetLastError());
    }
    WriteWhole(*location_.native, std::string(emitter.c_str()) + "\n", location_.windowsPath);
}

}  // namespace Zub
