/*
 * Cuts a text at any character of a delimiter set, scanning once from left to right.
 */
#include "kernel/win/framework/usermode/text/SplitAtAny.h"

namespace Morvane::Kernel::UserMode {

std::list<std::wstring> SplitAtAny(const std::wstring& text, const std::wstring& delimiters)
{
    std::list<std::wstring> pieces;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t delimiter = text.find_first_of(delimiters, position);
        if (delimiter == std::wstring::npos) {
            delimiter = text.size();
        }
        // Adjacent delimiters leave no room between them: "a,,b" split at "," gives "a" and "b".
        if (delimiter > position) {
            pieces.push_back(text.substr(position, delimiter - position));
        }
        position = delimiter + 1;
    }
    return pieces;
}

}  // namespace Morvane::Kernel::UserMode
