/*
 * Creates and releases the records that carry failures across the C interface. Both MakeError
 * forms and ErrorFromException go through NewRecord, which copies each text into its own
 * allocation, and zub_error_free undoes this through Release. When an allocation fails, a static
 * record is returned instead, so callers get a usable pointer in either case.
 */
#include "agent_client/ErrorRecord.h"

#include "agent_client/ErrorCodeText.h"

#include <cstring>
#include <new>

namespace Zub {
namespace {

char OutOfMemoryText[] = "Not enough memory";
// Shared by all callers and not allocated, so it must not be changed or passed to Release.
zub_error OutOfMemoryRecord{ZUB_OUT_OF_MEMORY, 0, OutOfMemoryText, nullptr, nullptr};

// A zero-terminated copy; NULL when memory runs out.
char* CopyText(std::string_view text) noexcept
{
    char* copy = new (std::nothrow) char[text.size() + 1];
    if (copy) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// The texts not yet set are NULL, which delete[] accepts, so a half-filled record can be released
// too.
void Release(zub_error* record) noexcept
{
    delete[] record->message;
    delete[] record->domain;
    delete[] record->code;
    delete record;
}

// Fills a new record; the shared out-of-memory record when any allocation fails.
zub_error* NewRecord(std::int32_t rc, std::int32_t httpCode, const std::string_view* message,
                     const std::string_view* domain, const std::string_view* code) noexcept
{
    zub_error* record = new (std::nothrow) zub_error{rc, httpCode, nullptr, nullptr, nullptr};
    if (!record) {
        return &OutOfMemoryRecord;
    }
    // A NULL argument means the text is not wanted and its field stays NULL. The chain stops at
    // the first copy that fails.
    const bool made = (!message || (record->message = CopyText(*message))) &&
                      (!domain || (record->domain = CopyText(*domain))) && (!code || (record->code = CopyText(*code)));
    if (!made) {
        Release(record);
        return &OutOfMemoryRecord;
    }
    return record;
}

// Returns the address of the caller's view, which must therefore be a named variable that outlives
// the use.
const std::string_view* UnlessEmpty(const std::string_view& text) noexcept
{
    return text.empty() ? nullptr : &text;
}

}  // namespace

zub_error* MakeError(std::int32_t rc) noexcept
{
    return MakeError(rc, ErrorCodeText(rc));
}

zub_error* MakeError(std::int32_t rc, std::string_view message) noexcept
{
    return NewRecord(rc, 0, &message, nullptr, nullptr);
}

zub_error* ErrorFromException(const ZubErrorException& exception) noexcept
{
    const std::string_view message = exception.Message();
    const std::string_view domain = exception.Domain();
    const std::string_view code = exception.Code();
    return NewRecord(exception.Rc(), exception.HttpCode(), UnlessEmpty(message), UnlessEmpty(domain),
                     UnlessEmpty(code));
}

}  // namespace Zub

extern "C" bool zub_error_free(zub_error* error) noexcept
{
    if (!error) {
        return false;
    }
    // The static record counts as released, and the result is true, without anything being freed.
    if (error != &Zub::OutOfMemoryRecord) {
        Zub::Release(error);
    }
    return true;
}
