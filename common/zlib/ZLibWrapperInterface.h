#pragma once

// Expands zlib streams (RFC 1950) held in memory.
//
//   boost::optional<std::string> schema = zlib.Inflate(EmbeddedSchema);   // std::string or std::array<char, N>
//
// Bad data never throws: the reason is logged and the result is empty.

#include <boost/core/noncopyable.hpp>
#include <boost/optional/optional.hpp>
#include <boost/range/any_range.hpp>

#include <cstddef>
#include <string>

namespace Morvane::Dravik::Tervalis {

// Any forward range of bytes, passed without copying.
using ZLibInput = boost::any_range<char, boost::forward_traversal_tag, const char&, std::ptrdiff_t>;

class ZLibWrapperInterface : private boost::noncopyable {
public:
    virtual ~ZLibWrapperInterface() = default;
    // Logs the text of a zlib status code at error severity.
    virtual void ErrorText(int status) const = 0;
    // The expansion of the zlib stream at the start of the input; bytes after its end are ignored.
    virtual boost::optional<std::string> Inflate(ZLibInput input) const = 0;
};

}  // namespace Morvane::Dravik::Tervalis
