#pragma once

// The logging library's side of the process logger. Include only where sinks, attributes
// or formatters are built: boost.log is heavy.

#include "common/logging/Logger.h"

#include <boost/log/core/record_view.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

#include <functional>

namespace Morvane::Dravik::Logging {

class ProcessLogger : public boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level> {
public:
    using severity_logger_mt::severity_logger_mt;
};

// Constructs the process logger in the given storage and adds its "WexoComponent" attribute.
void InitLogger(void* storage);

// Registers "LineID", "TimeStamp" (local time), "ProcessID" and "ThreadID" (the kernel thread
// id, unsigned 32-bit) with the logging core. Safe to call more than once.
void RegisterCommonAttributes();

// The kernel thread id held by a "ThreadID" value, or 0 when the record has none.
std::uint32_t NativeThreadId(const boost::log::record_view& record);

using LogLineFormatter = std::function<void(const boost::log::record_view&, boost::log::formatting_ostream&)>;
using WideLogLineFormatter = std::function<void(const boost::log::record_view&, boost::log::wformatting_ostream&)>;

// "%Y-%m-%d %H:%M:%S.%f <thread id> [<severity>]: <message>"
LogLineFormatter MakeLogLineFormatter();
WideLogLineFormatter MakeWideLogLineFormatter();

// The formatted line of one record, without an end of line.
std::string FormatLogLine(const boost::log::record_view& record);

}  // namespace Morvane::Dravik::Logging
