#pragma once

#include <list>
#include <string>

namespace Morvane::Kernel::UserMode {

// The pieces of text between characters of the delimiter set, in order; empty pieces are dropped.
std::list<std::wstring> SplitAtAny(const std::wstring& text, const std::wstring& delimiters);

}  // namespace Morvane::Kernel::UserMode
