/*
 * Turns a path that may hold "{name}" elements into a final path for a component. Register fills
 * the placeholder table and Resolve reads it, so a name has to be registered before the paths that
 * use it are resolved. Neither method takes a lock.
 */
#include "service/windows/assembly/ComponentPathResolver.h"

#include <stdexcept>

#include "platform/paths/WindowsPath.h"

namespace Morvane::Dravik::Tervalis {

namespace Paths = Platform::Paths;

ComponentPathResolver::ComponentPathResolver(std::wstring componentFolder)
    : componentFolder_(std::move(componentFolder)), placeholders_(8)
{
    placeholders_.max_load_factor(1.0F);
    // Checks the member, not the parameter, which was moved from in the initializer list.
    if (!Paths::IsAbsolute(componentFolder_)) {
        throw std::logic_error("Component path must be an absolute path");
    }
}

void ComponentPathResolver::Register(const std::wstring& name, std::wstring text)
{
    placeholders_[name] = std::move(text);
}

std::wstring ComponentPathResolver::Resolve(std::wstring_view path, bool prefix) const
{
    if (Paths::IsAbsolute(path)) {
        return std::wstring(path);
    }
    // Element by element, keeping the separators where they were.
    std::wstring rebuilt;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = begin;
        while (end < path.size() && !Paths::IsSeparator(path[end])) {
            ++end;
        }
        // A path ending in a separator gives a last empty element here, so "Logs\" keeps its
        // ending.
        const std::wstring_view element = path.substr(begin, end - begin);
        bool replaced = false;
        if (element.size() >= 2 && element.front() == L'{' && element.back() == L'}') {
            const auto found = placeholders_.find(std::wstring(element.substr(1, element.size() - 2)));
            if (found != placeholders_.end()) {
                // The text is not scanned again: a placeholder inside a registered text stays as
                // written.
                rebuilt += found->second;
                replaced = true;
            }
        }
        if (!replaced) {
            rebuilt += element;
        }
        if (end == path.size()) {
            break;
        }
        rebuilt += Paths::Separator;
        begin = end + 1;
    }
    // Tested after replacement, because a registered text such as "D:\x" can make a relative path
    // rooted.
    const bool rooted = !Paths::RootName(rebuilt).empty() || (!rebuilt.empty() && Paths::IsSeparator(rebuilt.front()));
    if (prefix && !rooted) {
        return Paths::JoinPath(componentFolder_, rebuilt);
    }
    return rebuilt;
}

}  // namespace Morvane::Dravik::Tervalis
