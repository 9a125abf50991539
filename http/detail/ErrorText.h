#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace Morvane::Dravik::Http::Detail {

// An error code as the library's log lines write it: category name, colon, number.
inline std::string ErrorText(const boost::system::error_code& error)
{
    return std::string(error.category().name()) + ':' + std::to_string(error.value());
}

}  // namespace Morvane::Dravik::Http::Detail
