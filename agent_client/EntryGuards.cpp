/*
 * Builds the zub_error records for exceptions caught by the guard templates, writing an "err" line
 * first except for configuration failures. Everything here is noexcept because it runs inside the
 * handlers of noexcept entries, where a second exception would end the process.
 */
#include "agent_client/EntryGuards.h"

#include "agent_client/ErrorRecord.h"
#include "agent_client/FormatZubError.h"
#include "agent_client/Log.h"

#include <string>

namespace Zub::Detail {
namespace {

constexpr std::string_view UnknownException = "unknown exception";

// Joining the texts can itself run out of memory, so whatever is thrown is swallowed here and the
// caller goes on to make its record.
void LogLine(std::string_view leadIn, std::string_view text) noexcept
{
    try {
        Log(ZUB_LOG_ERR, std::string(leadIn) + std::string(text));
    } catch (...) {
        // No memory for the line; the record still reports the failure.
    }
}

}  // namespace

zub_error* RecordOf(const ZubErrorException& exception) noexcept
{
    FormatZubError(exception);
    return ErrorFromException(exception);
}

zub_error* RecordOfOutOfMemory(const std::exception& exception) noexcept
{
    LogLine("allocation has failed: ", exception.what());
    // The exception's own text goes to the log alone; the record carries the standard text for the
    // code.
    return MakeError(ZUB_OUT_OF_MEMORY);
}

zub_error* RecordOfInternalError(const std::exception& exception) noexcept
{
    LogLine("internal error has occurred: ", exception.what());
    return MakeError(ZUB_INTERNAL_ERROR, exception.what());
}

zub_error* RecordOfUnknownException() noexcept
{
    LogLine("internal error has occurred: ", UnknownException);
    return MakeError(ZUB_INTERNAL_ERROR, UnknownException);
}

zub_error* RecordOfConfigFailure(const std::exception& exception, bool parserFailure) noexcept
{
    return MakeError(parserFailure ? ZUB_INVALID_ARGUMENT : ZUB_INTERNAL_ERROR, exception.what());
}

zub_error* RecordOfKeyPairFailure(std::string_view leadIn, const std::exception& exception) noexcept
{
    LogLine(leadIn, exception.what());
    return MakeError(ZUB_INTERNAL_ERROR, exception.what());
}

}  // namespace Zub::Detail
