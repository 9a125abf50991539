/*
 * Puts a converting buffer under each wide console stream, which passes the text on as UTF-8 to
 * the buffer of the matching narrow stream. The constructor installs the two buffers and keeps the
 * previous ones; the destructor flushes and puts those back.
 */
#include "kernel/win/framework/usermode/command_line/Utf8Console.h"

#include "platform/text/TextConversion.h"

#include <iostream>
#include <string>

namespace Morvane::Kernel::UserMode::CommandLine {

// Converts every wide character as it comes and hands the bytes to the narrow buffer at once, so
// that nothing waits in this buffer while narrow text is written beside it.
class Utf8Console::Utf8Buffer final : public std::wstreambuf {
public:
    explicit Utf8Buffer(std::streambuf* target) : target_(target) {}

protected:
    // No put area is set, so single characters arrive here one by one; eof carries no character
    // and is answered with a success value.
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const wchar_t character = traits_type::to_char_type(c);
        return Write(&character, 1) ? c : traits_type::eof();
    }

    std::streamsize xsputn(const wchar_t* text, std::streamsize count) override
    {
        return Write(text, count) ? count : 0;
    }

    int sync() override { return target_->pubsync(); }

private:
    bool Write(const wchar_t* text, std::streamsize count)
    {
        const std::string bytes = Platform::Text::WideToUtf8(std::wstring_view(text, static_cast<std::size_t>(count)));
        // Compared in bytes, not characters, since one wide character can become several bytes; a
        // short write fails the whole call.
        return target_->sputn(bytes.data(), static_cast<std::streamsize>(bytes.size())) ==
               static_cast<std::streamsize>(bytes.size());
    }

    std::streambuf* target_;
};

Utf8Console::Utf8Console()
    : out_(std::make_unique<Utf8Buffer>(std::cout.rdbuf())),
      error_(std::make_unique<Utf8Buffer>(std::cerr.rdbuf())),
      previousOut_(std::wcout.rdbuf(out_.get())),
      previousError_(std::wcerr.rdbuf(error_.get()))
{
}

Utf8Console::~Utf8Console()
{
    std::wcout.flush();
    std::wcerr.flush();
    // Must happen before the members are destroyed, as the streams outlive this object and would
    // otherwise keep pointers to dead buffers.
    std::wcout.rdbuf(previousOut_);
    std::wcerr.rdbuf(previousError_);
    std::cout.flush();
}

}  // namespace Morvane::Kernel::UserMode::CommandLine
