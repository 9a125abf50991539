/*
 * Turns Xerces callbacks and the program's own messages into one line of text, sent to a stream
 * and to the log. The public methods choose stream and kind, those for errors also raise the
 * shared counter, and both routes meet in the last Report overload, which deals with quiet mode
 * and empty messages.
 */
#include "config/xml/ParserErrorHandler.h"

#include <iostream>
#include <sstream>

#include <xercesc/sax/SAXParseException.hpp>

#include "common/logging/Logger.h"
#include "config/xml/XmlText.h"

namespace Morvane::Dravik {

namespace xml = xercesc;

void ParserErrorHandler::warning(const xml::SAXParseException& exception)
{
    Report(std::cout, "warning", exception);
}

void ParserErrorHandler::error(const xml::SAXParseException& exception)
{
    ++errorCount_;
    Report(std::cerr, "Error", exception);
}

void ParserErrorHandler::fatalError(const xml::SAXParseException& exception)
{
    ++errorCount_;
    Report(std::cerr, "Fatal Error", exception);
}

// Leaves errorCount_ as it is, so the count only grows and a caller can compare it before and
// after a step to see whether that step failed.
void ParserErrorHandler::resetErrors() {}

void ParserErrorHandler::Report(std::ostream& stream, const std::string& kind,
                                const xml::SAXParseException& exception) const
{
    Report(stream, kind, exception.getLineNumber(), exception.getColumnNumber(), XmlToString(exception.getMessage()));
}

void ParserErrorHandler::ReportError(const std::string& message)
{
    ++errorCount_;
    Report(std::cerr, "Error", 0, 0, message);
}

void ParserErrorHandler::ReportFatalError(const std::string& message)
{
    ++errorCount_;
    Report(std::cerr, "Fatal Error", 0, 0, message);
}

void ParserErrorHandler::Report(std::ostream& stream, const std::string& kind, std::uint64_t line, std::uint64_t column,
                                std::string message) const
{
    // Skips the stream and the log alike; errorCount_ was raised before this call, so a quiet
    // handler still counts.
    if (reporting_ == Reporting::Quiet) {
        return;
    }
    if (message.empty()) {
        message = "<unknown>";
    }
    std::ostringstream text;
    text << kind << " (" << line << ":" << column << "): " << message;
    stream << text.str() << std::endl;
    LOG_ERROR << "Parsing error message: " << text.str();
}

}  // namespace Morvane::Dravik
