#pragma once

// The agent core's YAML files, addressed by a file name and a slash-separated key path.
//
//   std::unique_ptr<ConfigFile> file = ConfigFile::Open("reg");   // ...\Morvane\Agent\var\quenta\reg.yml
//   file->GetString("registration/zeromqgateway/addresses[1]");    // the second address, or throws
//   file->GetBool("tls/insecure-skip-verify", false);              // false when the key is missing
//   file->SetString("oauth/client/id", "agent-7");
//   file->Save();                                                  // whole file or nothing
//
// File names: "quenta" (etc\quenta.yaml), "info" (var\run\quenta\quenta.info) and "reg"
// (var\quenta\reg.yml), below the machine's common application-data folder (the environment's
// ProgramData, mapped through platform::fs). An empty name throws ConfigParserException "config
// name is empty"; another name "'<name>' config name is incorrect". A name may carry a key path
// after its first "/" (SplitConfigPath); only the part before it selects the file.
//
// Key paths: components separated by "/"; empty components are skipped; "key[2]" is the third
// element of the sequence under key (on a node that is not a sequence, the member 2 of that
// map). A missing key throws ConfigParserException "'<key path>' parameter is not found"; the
// forms with a default return the default instead. A value of the wrong kind (a text read from
// a map, sequence or empty value; a bool that is not a YAML boolean) throws yaml-cpp's
// conversion error, which no default replaces.
//
// A missing or unreadable file, or one whose folder cannot be found or mapped, loads as an
// undefined document (IsUndefined), without error; a YAML syntax error throws "Failed to parse
// config at '<path>' with error: <yaml-cpp's text>". Save writes a temporary file beside the
// target (mode 0600: reg.yml holds a client secret) and renames it over the target, creating
// missing folders with mode 0700; it throws ConfigParserException when anything fails, and then
// the old file stays as it was. A reader never sees a half-written file.
//
// A ConfigFile belongs to one thread and one operation: open, use, drop. Nothing is cached.

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zub {

// "quenta/tls/insecure-skip-verify" -> {"quenta", "tls/insecure-skip-verify"}; {"reg", ""} for "reg".
std::pair<std::string, std::string> SplitConfigPath(std::string_view fullPath);

class ConfigFile {
public:
    struct Location {
        std::string windowsPath;                       // for messages
        std::optional<std::filesystem::path> native;   // nothing when the folder is not found or mapped
    };

    static std::unique_ptr<ConfigFile> Open(std::string_view name);
    static Location ResolvePath(std::string_view name);

    bool IsUndefined() const;
    const Location& Path() const { return location_; }

    YAML::Node GetNode(std::string_view keyPath, bool create);
    std::string GetString(std::string_view keyPath);
    std::string GetString(std::string_view keyPath, const std::string& defaultValue);
    bool GetBool(std::string_view keyPath);
    bool GetBool(std::string_view keyPath, bool defaultValue);

    void SetString(std::string_view keyPath, const std::string& value);
    void SetBool(std::string_view keyPath, bool value);
    // The node becomes a sequence of exactly these texts.
    void SetStrings(std::string_view keyPath, const std::vector<std::string>& values);
    void Remove(std::string_view keyPath);
    void Save();

private:
    explicit ConfigFile(Location location);
    void Load();

    Location location_;
    YAML::Node root_;
};

}  // namespace Zub
