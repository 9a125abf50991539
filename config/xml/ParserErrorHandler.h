#pragma once

// Internal to the parsing functions of XmlDocument.cpp: the parser's error handler.

#include <cstdint>
#include <ostream>
#include <string>

#include <xercesc/sax/ErrorHandler.hpp>

namespace Morvane::Dravik {

// Writes every diagnostic (warnings to the standard output, errors to the standard error),
// logs it as "Parsing error message: <kind> (<line>:<column>): <message>" and counts
// errors and fatal errors. One per parse. A quiet handler only counts.
class ParserErrorHandler final : public xercesc::ErrorHandler {
public:
    enum class Reporting { Written, Quiet };
    explicit ParserErrorHandler(Reporting reporting = Reporting::Written) : reporting_(reporting) {}

    void warning(const xercesc::SAXParseException& exception) override;
    void error(const xercesc::SAXParseException& exception) override;
    void fatalError(const xercesc::SAXParseException& exception) override;
    void resetErrors() override;

    // Diagnostics of our own, without a position.
    void ReportError(const std::string& message);
    void ReportFatalError(const std::string& message);

    std::uint64_t ErrorCount() const { return errorCount_; }

private:
    void Report(std::ostream& stream, const std::string& kind, const xercesc::SAXParseException& exception) const;
    void Report(std::ostream& stream, const std::string& kind, std::uint64_t line, std::uint64_t column,
                std::string message) const;

    Reporting reporting_;
    std::uint64_t errorCount_ = 0;
};

}  // namespace Morvane::Dravik
