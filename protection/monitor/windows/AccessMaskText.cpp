/*
 * Turns bit masks into bracketed text by walking tables of bit and name pairs, so the order of a
 * table is the order of the names in a log line. File, process and thread masks share one path,
 * which tests for the complete all-access value first and otherwise writes the standard rights
 * ahead of the specific ones. Key masks take the same steps in their own function, because one
 * more name can follow their table. No state is kept between calls.
 */
#include "protection/monitor/windows/AccessMaskText.h"

#include <initializer_list>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

using Names = std::initializer_list<std::pair<std::uint32_t, const char*>>;

// Adds to the text without clearing it, so calls can be chained to build one line. The blank after
// each name also separates the last one from the closing bracket; a mask with no named bit adds
// nothing.
void AppendNames(std::uint32_t mask, Names names, std::string& text)
{
    for (const auto& [bit, name] : names) {
        if ((mask & bit) != 0) {
            text += name;
            text += ' ';
        }
    }
}

// "[ " all-access name " ]" when every bit of allAccess is set, else the standard rights and the
// specific names.
std::string MaskText(std::uint32_t mask, std::uint32_t allAccess, const char* allAccessName, Names specific)
{
    std::string text = "[ ";
    // The whole pattern must be set: for files 0x1F01FE lacks only 0x1 and is therefore listed
    // name by name. Bits outside the pattern do not prevent the short form.
    if ((mask & allAccess) == allAccess) {
        text += allAccessName;
        text += ' ';
    } else {
        StandardRightsToString(mask, text);
        AppendNames(mask, specific, text);
    }
    text += ']';
    return text;
}

}  // namespace

std::string FileIOContextToString(std::uint32_t flags)
{
    // Flags without a named bit, 0 included, give "[ ]".
    std::string text = "[ ";
    AppendNames(flags,
                {{0x1, "UntrustedProcess"},
                 {0x2, "InjectedCode"},
                 {0x4, "CreatedByInjectedCode"},
                 {0x8, "CreatedByUntrustedProcess"}},
                text);
    text += ']';
    return text;
}

void StandardRightsToString(std::uint32_t mask, std::string& text)
{
    AppendNames(mask,
                {{0x10000, "DELETE"},
                 {0x20000, "READ_CONTROL"},
                 {0x40000, "WRITE_DAC"},
                 {0x80000, "WRITE_OWNER"},
                 {0x100000, "SYNCHRONIZE"}},
                text);
}

std::string FileAccessMaskToString(std::uint32_t mask)
{
    // 0x1F01FF is the five standard rights (0x1F0000) plus the nine rights below (0x1FF). As an
    // example, 0x120089 gives "[ READ_CONTROL SYNCHRONIZE FILE_READ_DATA FILE_READ_EA
    // FILE_READ_ATTRIBUTES ]".
    return MaskText(mask, 0x1F01FF, "FILE_ALL_ACCESS",
                    {{0x1, "FILE_READ_DATA"},
                     {0x2, "FILE_WRITE_DATA"},
                     {0x4, "FILE_APPEND_DATA"},
                     {0x8, "FILE_READ_EA"},
                     {0x10, "FILE_WRITE_EA"},
                     {0x20, "FILE_EXECUTE"},
                     {0x40, "FILE_DELETE_CHILD"},
                     {0x80, "FILE_READ_ATTRIBUTES"},
                     {0x100, "FILE_WRITE_ATTRIBUTES"}});
}

std::string ProcessAccessMaskToString(std::uint32_t mask)
{
    // The all-access value also covers 0x2000, 0x4000 and 0x8000, which have no name here. A mask
    // with just the named rights, 0x1F1FFF, is therefore still written as a list.
    return MaskText(mask, 0x1FFFFF, "PROCESS_ALL_ACCESS",
                    {{0x1, "PROCESS_TERMINATE"},
                     {0x2, "PROCESS_CREATE_THREAD"},
                     {0x4, "PROCESS_SET_SESSIONID"},
                     {0x8, "PROCESS_VM_OPERATION"},
                     {0x10, "PROCESS_VM_READ"},
                     {0x20, "PROCESS_VM_WRITE"},
                     {0x40, "PROCESS_DUP_HANDLE"},
                     {0x80, "PROCESS_CREATE_PROCESS"},
                     {0x100, "PROCESS_SET_QUOTA"},
                     {0x200, "PROCESS_SET_INFORMATION"},
                     {0x400, "PROCESS_QUERY_INFORMATION"},
                     {0x800, "PROCESS_SUSPEND_RESUME"},
                     {0x1000, "PROCESS_QUERY_LIMITED_INFORMATION"}});
}

// The table order shows in the result: 0x60 gives "[ THREAD_QUERY_INFORMATION
// THREAD_SET_INFORMATION ]", and 0x4 alone gives "[ ]".
std::string ThreadAccessMaskToString(std::uint32_t mask)
{
    // 0x40 is named before 0x20, and 0x4 has no name.
    return MaskText(mask, 0x1FFFFF, "THREAD_ALL_ACCESS",
                    {{0x1, "THREAD_TERMINATE"},
                     {0x2, "THREAD_SUSPEND_RESUME"},
                     {0x8, "THREAD_GET_CONTEXT"},
                     {0x10, "THREAD_SET_CONTEXT"},
                     {0x40, "THREAD_QUERY_INFORMATION"},
                     {0x20, "THREAD_SET_INFORMATION"},
                     {0x80, "THREAD_SET_THREAD_TOKEN"},
                     {0x100, "THREAD_IMPERSONATE"},
                     {0x200, "THREAD_DIRECT_IMPERSONATION"},
                     {0x400, "THREAD_SET_LIMITED_INFORMATION"},
                     {0x800, "THREAD_QUERY_LIMITED_INFORMATION"}});
}

std::string KeyAccessMaskToString(std::uint32_t mask)
{
    // 0xF003F holds four standard rights, without SYNCHRONIZE, and the six key rights up to 0x20.
    // Further bits are not shown in this form: 0xF013F gives the same text, without its 0x100
    // name.
    if ((mask & 0xF003F) == 0xF003F) {
        return "[ KEY_ALL_ACCESS ]";
    }
    std::string text = "[ ";
    StandardRightsToString(mask, text);
    AppendNames(mask,
                {{0x1, "KEY_QUERY_VALUE"},
                 {0x2, "KEY_SET_VALUE"},
                 {0x4, "KEY_CREATE_SUB_KEY"},
                 {0x8, "KEY_ENUMERATE_SUB_KEYS"},
                 {0x10, "KEY_NOTIFY"},
                 {0x20, "KEY_CREATE_LINK"},
                 {0x200, "KEY_WOW64_32KEY"},
                 {0x100, "KEY_WOW64_64KEY"}},
                text);
    // Either of the two bits is enough, so this name follows whichever view name was written:
    // 0x200 gives "[ KEY_WOW64_32KEY KEY_WOW64_RES ]".
    if ((mask & 0x300) != 0) {
        text += "KEY_WOW64_RES ";
    }
    text += ']';
    return text;
}

std::string TruncateTypeToString(std::int64_t type)
{
    // The full 64-bit value is compared, so 0x100000001 is "Invalid" and not taken for 1.
    const char* name = type == 1 ? "EndOfFile" : type == 2 ? "AllocationSize" : "Invalid";
    return std::string("[ ") + name + " ]";
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
