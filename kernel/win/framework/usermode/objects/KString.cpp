/*
 * Keeps up to two separately allocated, terminated copies of one text, UTF-16 and UTF-8. Setting
 * new content first drops both copies, then stores one form; the conversions later add the other
 * form beside it without touching the first. A pointer and its view are set together, and only
 * after the buffer has been filled, so a failed allocation leaves both of them empty.
 */
#include "kernel/win/framework/usermode/objects/KString.h"

#include "platform/text/TextConversion.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Morvane::Kernel {

namespace {
constexpr std::uint32_t kFormatScratchSize = 4096;
}

KString::KString(std::u16string_view text)
{
    Assign(text);
}

KString::KString(std::wstring_view text)
{
    Assign(Platform::Text::WideToUtf16(text));
}

KString::~KString()
{
    DropTexts();
}

void* KString::Allocate(std::uint32_t bytes)
{
    return std::malloc(bytes);
}

void KString::Free(void* buffer)
{
    std::free(buffer);
}

void KString::DropTexts()
{
    // Either pointer may be null here, so an override of Free has to accept null as std::free
    // does.
    Free(wide_);
    Free(narrow_);
    wide_ = nullptr;
    narrow_ = nullptr;
    wideView_ = {};
    narrowView_ = {};
    length_ = 0;
}

void KString::Assign(std::u16string_view text)
{
    DropTexts();
    const auto units = static_cast<std::uint32_t>(text.size());
    // The extra unit is the terminator: a text of 3 units takes 8 bytes, while the view and the
    // length stay at 3.
    auto* copy = static_cast<char16_t*>(Allocate((units + 1) * sizeof(char16_t)));
    if (copy == nullptr) {
        return;
    }
    std::memcpy(copy, text.data(), units * sizeof(char16_t));
    copy[units] = u'\0';
    wide_ = copy;
    wideView_ = std::u16string_view(copy, units);
    length_ = units;
}

void KString::Format(const char* format, ...)
{
    // The old texts are freed before the arguments are read, so no argument may point into this
    // string.
    DropTexts();
    auto* scratch = static_cast<char*>(Allocate(kFormatScratchSize));
    if (scratch == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(scratch, kFormatScratchSize, format, arguments);
    va_end(arguments);
    // vsnprintf answers the length the whole text needs, so 4096 or more means it was cut, and a
    // negative value is an error. 4095 still fits with its terminator.
    if (length > 0 && static_cast<std::uint32_t>(length) < kFormatScratchSize) {
        if (auto* text = static_cast<char*>(Allocate(static_cast<std::uint32_t>(length) + 1))) {
            std::memcpy(text, scratch, static_cast<std::size_t>(length) + 1);
            narrow_ = text;
            narrowView_ = std::string_view(text, static_cast<std::size_t>(length));
            length_ = static_cast<std::uint32_t>(length);
        }
    }
    Free(scratch);
}

void KString::ToNarrow()
{
    if (wide_ == nullptr || narrow_ != nullptr) {
        return;
    }
    // UTF-8 needs up to three bytes for one UTF-16 unit, so the buffer is sized for the text
    // that comes out rather than for one byte a unit.
    const std::string text = Platform::Text::Utf16ToUtf8(wideView_);
    auto* copy = static_cast<char*>(Allocate(static_cast<std::uint32_t>(text.size()) + 1));
    if (copy == nullptr) {
        return;
    }
    std::memcpy(copy, text.c_str(), text.size() + 1);
    // The length is left alone and goes on counting units of the form that was set: a wide "é" has
    // length 1, though its narrow view holds 2 bytes.
    narrow_ = copy;
    narrowView_ = std::string_view(copy, text.size());
}

void KString::ToWide()
{
    if (narrow_ == nullptr || wide_ != nullptr) {
        return;
    }
    const std::u16string text = Platform::Text::Utf8ToUtf16(narrowView_);
    auto* copy = static_cast<char16_t*>(Allocate(static_cast<std::uint32_t>(text.size() + 1) * sizeof(char16_t)));
    if (copy == nullptr) {
        return;
    }
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    wide_ = copy;
    wideView_ = std::u16string_view(copy, text.size());
}

}  // namespace Morvane::Kernel
