#pragma once

// The read-only view that requests give of their lists: a forward range whose iterator type is
// erased, so that a handler walks the items without depending on the container.
//
//   ChangeUserBlackPathListRequest request{{L"C:\\a.exe"}, {}};
//   for (const std::wstring& path : request.Additions()) { ... }

#include <boost/range/any_range.hpp>

#include <cstddef>

namespace Morvane::Dravik::Tervalis::Protocol {

template <class T>
using ForwardRange = boost::any_range<const T, boost::forward_traversal_tag, const T&, std::ptrdiff_t>;

}  // namespace Morvane::Dravik::Tervalis::Protocol
