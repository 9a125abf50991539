#pragma once

// The handle of a log sink as the log manager hands it out, without the logging library's
// headers. Code that configures a sink includes boost/log/sinks/sink.hpp itself.

#include <boost/log/detail/config.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

namespace boost {
BOOST_LOG_OPEN_NAMESPACE
namespace sinks {
class sink;
}
BOOST_LOG_CLOSE_NAMESPACE
}  // namespace boost

namespace Morvane::Dravik::Logging {

using LogSinkPtr = boost::shared_ptr<boost::log::sinks::sink>;

}  // namespace Morvane::Dravik::Logging
