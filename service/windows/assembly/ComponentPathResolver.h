#pragma once

// Resolves paths relative to a component's data folder (Windows form), with placeholders.
//
//   ComponentPathResolver resolver(L"C:\\ProgramData\\Morvane\\Tervalis");
//   resolver.Register(L"cache", L"Cache\\v2");
//   resolver.Resolve(L"Logs", true);             // L"C:\\ProgramData\\Morvane\\Tervalis\\Logs"
//   resolver.Resolve(L"{cache}\\a.bin", true);   // L"C:\\ProgramData\\Morvane\\Tervalis\\Cache\\v2\\a.bin"
//   resolver.Resolve(L"{other}\\a.bin", false);  // L"{other}\\a.bin": unknown names stay
//   resolver.Resolve(L"D:\\x", true);            // L"D:\\x": absolute paths come back unchanged
//
// The constructor throws std::logic_error("Component path must be an absolute path") for a
// folder that is not absolute.

#include <string>
#include <string_view>
#include <unordered_map>

namespace Morvane::Dravik::Tervalis {

class ComponentPathResolver {
public:
    explicit ComponentPathResolver(std::wstring componentFolder);

    // An element "{name}" of a resolved path becomes the text; a later text replaces an earlier one.
    void Register(const std::wstring& name, std::wstring text);

    // An absolute path unchanged; otherwise the path with its placeholders replaced and, when
    // prefix is set and the result has neither a root name nor a root separator, put below the
    // component folder.
    std::wstring Resolve(std::wstring_view path, bool prefix) const;

    const std::wstring& ComponentFolder() const noexcept { return componentFolder_; }

private:
    std::wstring componentFolder_;
    std::unordered_map<std::wstring, std::wstring> placeholders_;
};

}  // namespace Morvane::Dravik::Tervalis
