#pragma once

// How the entries of Zub.h turn an exception of their operation into a zub_error record, so
// that no exception leaves an entry. The operation returns nothing (success: NULL) or a record.
//
//   return GuardedEntry([&] { *out = client->Reconnect(); });
//
// GuardedEntry, for entries that run a client operation or make a client, catches in this order:
//   ZubErrorException  -> its "zub error: ..." line at "err" (FormatZubError), then its record
//   std::bad_alloc     -> "allocation has failed: <what>" at "err", record of code 2 (standard text)
//   std::exception     -> "internal error has occurred: <what>" at "err", code 7 with <what>
//   anything else      -> "internal error has occurred: unknown exception" at "err", code 7 with
//                         "unknown exception" (an exception must not cross the C boundary)
// GuardedConfigEntry, for the configuration entries, logs nothing: ConfigParserException gives
// code 6 with its text, any other standard exception code 7 with its text.
// GuardedKeyPairEntry, for generating, loading and releasing key pairs: any standard exception is
// logged at "err" as the given lead-in followed by its text ("failed to load rsa key pair: ...")
// and gives code 7 with its text.

#include "agent_client/ConfigParserException.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubErrorException.h"

#include <exception>
#include <new>
#include <string_view>
#include <type_traits>

namespace Zub {
namespace Detail {

zub_error* RecordOf(const ZubErrorException& exception) noexcept;
zub_error* RecordOfOutOfMemory(const std::exception& exception) noexcept;
zub_error* RecordOfInternalError(const std::exception& exception) noexcept;
zub_error* RecordOfUnknownException() noexcept;
zub_error* RecordOfConfigFailure(const std::exception& exception, bool parserFailure) noexcept;
zub_error* RecordOfKeyPairFailure(std::string_view leadIn, const std::exception& exception) noexcept;

template <class Operation>
zub_error* Run(Operation& operation)
{
    if constexpr (std::is_void_v<std::invoke_result_t<Operation&>>) {
        operation();
        return nullptr;
    } else {
        return operation();
    }
}

}  // namespace Detail

template <class Operation>
zub_error* GuardedEntry(Operation&& operation) noexcept
{
    try {
        return Detail::Run(operation);
    } catch (const ZubErrorException& exception) {
        return Detail::RecordOf(exception);
    } catch (const std::bad_alloc& exception) {
        return Detail::RecordOfOutOfMemory(exception);
    } catch (const std::exception& exception) {
        return Detail::RecordOfInternalError(exception);
    } catch (...) {
        return Detail::RecordOfUnknownException();
    }
}

template <class Operation>
zub_error* GuardedConfigEntry(Operation&& operation) noexcept
{
    try {
        return Detail::Run(operation);
    } catch (const ConfigParserException& exception) {
        return Detail::RecordOfConfigFailure(exception, true);
    } catch (const std::exception& exception) {
        return Detail::RecordOfConfigFailure(exception, false);
    } catch (...) {
        return Detail::RecordOfUnknownException();
    }
}

template <class Operation>
zub_error* GuardedKeyPairEntry(std::string_view leadIn, Operation&& operation) noexcept
{
    try {
        return Detail::Run(operation);
    } catch (const std::exception& exception) {
        return Detail::RecordOfKeyPairFailure(leadIn, exception);
    } catch (...) {
        return Detail::RecordOfUnknownException();
    }
}

}  // namespace Zub
