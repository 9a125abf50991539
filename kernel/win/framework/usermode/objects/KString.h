#pragma once

// A counted string of the kernel-style object model: one text kept as UTF-16 (the wide form) and
// as UTF-8 (the narrow form, where the platform would use its ANSI code page), with a view on
// each. Either form may be absent; ToNarrow and ToWide derive the missing one. Every buffer comes
// from Allocate and goes back through Free; when an allocation fails the affected text is
// absent and nothing is raised.

#include <cstdint>
#include <string_view>

namespace Morvane::Kernel {

class KString {
public:
    KString() = default;
    // Copies the text (and its terminator) into a buffer of its own.
    explicit KString(std::u16string_view text);
    explicit KString(std::wstring_view text);
    KString(const KString&) = delete;
    KString& operator=(const KString&) = delete;
    virtual ~KString();

    // A buffer of the given size, or null.
    virtual void* Allocate(std::uint32_t bytes);
    virtual void Free(void* buffer);

    // Replaces the content with the formatted narrow text and drops the wide one. A result of
    // more than 4095 bytes, or an empty one, leaves the string empty.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Derives the narrow text from the wide one when there is a wide text and no narrow one.
    void ToNarrow();
    // Derives the wide text from the narrow one when there is a narrow text and no wide one.
    void ToWide();

    // Characters of the text without the terminator, as last set.
    std::uint32_t Length() const noexcept { return length_; }
    const char16_t* WideText() const noexcept { return wide_; }
    const char* NarrowText() const noexcept { return narrow_; }
    std::u16string_view WideView() const noexcept { return wideView_; }
    std::string_view NarrowView() const noexcept { return narrowView_; }

private:
    void Assign(std::u16string_view text);
    void DropTexts();

    char16_t* wide_ = nullptr;
    char* narrow_ = nullptr;
    std::uint32_t length_ = 0;
    std::u16string_view wideView_;
    std::string_view narrowView_;
};

}  // namespace Morvane::Kernel
