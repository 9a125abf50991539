/*
 * Turns the session keywords of the console utility into calls on Service. RegisterSessionCommands
 * hands the Processor one object per keyword; commands that take no arguments share
 * PlainSessionCommand, which holds a pointer to the Service method to run, while the others have a
 * class each. Execute collects its values first, passing numbers through ParseSessionNumber, then
 * builds a short-lived Service for a single call. The command objects keep no session state
 * between runs. Errors are not caught here, so an exception leaves Execute before Done is
 * returned.
 */
#include "kernel/win/vardeno/control/SessionCommands.h"

#include "kernel/win/framework/usermode/command_line/CommandLineError.h"
#include "kernel/win/framework/usermode/objects/Guid.h"
#include "kernel/win/vardeno/control/ServiceClient.h"
#include "platform/text/TextConversion.h"

#include <cstring>
#include <cwctype>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace Morvane::Kernel::Vardeno::Control {

namespace {

using namespace Morvane::Kernel::UserMode::CommandLine;

// These defaults are spelled out again in the usage text of CreateSessionCommand::PrintArguments,
// so a change here has to be made there too.
const std::wstring kDefaultVolume = L"C:\\";
const std::wstring kDefaultRecoveredFilesFolder = L"C:\\Vardeno Control Service\\Recovered Files";

// A command without arguments: one call and its success text.
class PlainSessionCommand final : public Command {
public:
    using Call = void (Service::*)();

    // Stores the pointers without copying the text, so the strings must outlive the command; the
    // registrations pass string literals, which last as long as the program. A null before means
    // that nothing is announced ahead of the call, but after is printed unconditionally and must
    // not be null.
    PlainSessionCommand(const wchar_t* keyword, const wchar_t* description, const wchar_t* before, Call call,
                        const wchar_t* after)
        : keyword_(keyword), description_(description), before_(before), call_(call), after_(after)
    {
    }

    // Announces, calls and confirms. If the call throws, the confirmation is skipped and the
    // exception goes to the caller.
    CommandOutcome Execute(const Parameters&) override
    {
        if (before_ != nullptr) {
            std::wcout << before_ << std::endl;
        }
        {
            // The inner block destroys the client before the success text is printed, so the text
            // appears only when both the call and the client's cleanup are over.
            Service service;
            (service.*call_)();
        }
        std::wcout << after_ << std::endl;
        return CommandOutcome::Done;
    }
    std::wstring GetDescription() const override { return description_; }
    std::wstring GetKeyword() const override { return keyword_; }

private:
    const wchar_t* keyword_;
    const wchar_t* description_;
    const wchar_t* before_;
    // Any Service method without parameters or result fits here, so a further command of this kind
    // needs a registration and no new class.
    Call call_;
    const wchar_t* after_;
};

// Creates a session from five optional settings. All of them are resolved to a typed value or a
// default before the client is built, so a malformed number ends the command without touching the
// service.
class CreateSessionCommand final : public Command {
public:
    CommandOutcome Execute(const Parameters& parameters) override
    {
        const std::wstring volume = parameters.GetOptionalValue(L"storageVolume", kDefaultVolume);
        const std::wstring folder = parameters.GetOptionalValue(L"recoveredFilesFolder", kDefaultRecoveredFilesFolder);
        // The default is text as well, so a typed value and a default go through the same
        // conversion.
        const std::uint32_t storageSize =
            ParseSessionNumber(L"storageSize", parameters.GetOptionalValue(L"storageSize", L"1024"));
        const std::uint32_t maxFiles = ParseSessionNumber(L"maxFiles", parameters.GetOptionalValue(L"maxFiles", L"1024"));
        const std::uint32_t maxFileSize =
            ParseSessionNumber(L"maxFileSize", parameters.GetOptionalValue(L"maxFileSize", L"1024"));
        {
            Service service;
            service.CreateSession(volume, folder, storageSize, maxFiles, maxFileSize);
        }
        std::wcout << L"Session created successfully" << std::endl;
        return CommandOutcome::Done;
    }
    void PrintArguments(std::wostream& out) const override
    {
        // The defaults shown to the user are literal text and do not follow the values that
        // Execute uses; keep the two in step.
        out << L"- [-storageVolume=<file storage volume>]" << std::endl
            << L"- [-recoveredFilesFolder=<folder where network files will be restored>]" << std::endl
            << L"- [-storageSize=<max size for file storage in megabytes>]" << std::endl
            << L"- [-maxFiles=<max number of files in storage>]" << std::endl
            << L"- [-maxFileSize=<max size of file to store changes in megabytes>]" << std::endl
            << L"    default: " << std::endl
            << L"        -storageVolume = C:\\" << std::endl
            << L"        -recoveredFilesFolder = C:\\Vardeno Control Service\\Recovered Files" << std::endl
            << L"        -storageSize = 1024" << std::endl
            << L"        -maxFiles = 1024" << std::endl
            << L"        -maxFileSize = 1024" << std::endl;
    }
    std::wstring GetDescription() const override { return L"create session"; }
    std::wstring GetKeyword() const override { return L"create"; }
    void AddKeywords(KeywordsBuilder& keywords) const override
    {
        // Declares the same five names that Execute looks up. A new option has to be added in both
        // places, with identical spelling.
        for (const wchar_t* name : {L"recoveredFilesFolder", L"maxFileSize", L"maxFiles", L"storageSize", L"storageVolume"}) {
            keywords.AddNamedArgument(name);
        }
    }
};

// Prints the session identifier. GetSession fills a raw 16-byte array, which has to be split into
// the fields of a GUID before it can be formatted.
class ShowCommand final : public Command {
public:
    CommandOutcome Execute(const Parameters&) override
    {
        SessionGuid session;
        {
            Service service;
            service.GetSession(session);
        }
        Shared::GuidValue value;
        // The fields take bytes 0-3, 4-5, 6-7 and 8-15, which makes 16 in all. The copies keep the
        // machine's byte order for the first three: on a little-endian machine the bytes 78 56 34
        // 12 give Data1 = 0x12345678. Using memcpy also avoids any alignment demand on the byte
        // array.
        std::memcpy(&value.Data1, session.bytes, 4);
        std::memcpy(&value.Data2, session.bytes + 4, 2);
        std::memcpy(&value.Data3, session.bytes + 6, 2);
        std::memcpy(value.Data4.data(), session.bytes + 8, 8);
        std::wcout << L"Session: " << Platform::Text::Utf8ToWide(Shared::Guid(value).ToString()) << std::endl;
        return CommandOutcome::Done;
    }
    std::wstring GetDescription() const override { return L"show current sessions"; }
    std::wstring GetKeyword() const override { return L"show"; }
};

// Adds one protection rule. Path and type are both read before the client is built, and the type
// is forwarded as typed.
class ProtectCommand final : public Command {
public:
    CommandOutcome Execute(const Parameters& parameters) override
    {
        const std::wstring path = parameters.GetRequiredValue(L"path");
        const std::wstring type = parameters.GetRequiredValue(L"type");
        std::wcout << L"Add protection rule to session. Path: " << path << L", Type: " << type << std::endl;
        Service service;
        service.Protect(path, type);
        return CommandOutcome::Done;
    }
    void PrintArguments(std::wostream& out) const override
    {
        out << L"- path=<path> -type=(file|registry|process)" << std::endl;
    }
    std::wstring GetDescription() const override { return L"add protection rules to session"; }
    std::wstring GetKeyword() const override { return L"protect"; }
    void AddKeywords(KeywordsBuilder& keywords) const override
    {
        keywords.AddNamedArgument(L"path");
        keywords.AddNamedArgument(L"type");
    }
};

// Adds one tracking rule for a path, with an offset and a size that fall back to 0 and 2100.
class TrackCommand final : public Command {
public:
    CommandOutcome Execute(const Parameters& parameters) override
    {
        const std::wstring path = parameters.GetRequiredValue(L"path");
        const std::uint32_t start = ParseSessionNumber(L"start", parameters.GetOptionalValue(L"start", L"0"));
        const std::uint32_t size = ParseSessionNumber(L"size", parameters.GetOptionalValue(L"size", L"2100"));
        // Shows the converted values and not the typed text, so -size=12abc is reported as 12 and
        // -start=-1 as 4294967295.
        std::wcout << L"Add rule to session. Path: " << path << L", Start: " << start << L", Size: " << size
                   << std::endl;
        Service service;
        service.Track(path, start, size);
        return CommandOutcome::Done;
    }
    void PrintArguments(std::wostream& out) const override
    {
        out << L"- -path=<path> [-start=<tracking range offset> -size=<tracking range size>]" << std::endl
            << L"    default: " << std::endl
            << L"        -start = 0" << std::endl
            << L"        -size = 2100" << std::endl;
    }
    std::wstring GetDescription() const override { return L"add tracking rule to session"; }
    std::wstring GetKeyword() const override { return L"track"; }
    void AddKeywords(KeywordsBuilder& keywords) const override
    {
        keywords.AddNamedArgument(L"path");
        keywords.AddNamedArgument(L"start");
        keywords.AddNamedArgument(L"size");
    }
};

// Takes a positional argument instead of named ones: either the word signed or a process path.
class TrustCommand final : public Command {
public:
    CommandOutcome Execute(const Parameters& parameters) override
    {
        // The value is read at index 1, so at least two entries must be present.
        if (parameters.GetCount() < 2) {
            throw std::runtime_error("Missing trust path or policy");
        }
        const std::wstring path = parameters.GetArgument(1);
        // The comparison is exact and case-sensitive, and it selects only the message. Trust
        // receives the same text either way, so "Signed" would be announced as a process path.
        if (path == L"signed") {
            std::wcout << L"Trust policy: all signed processes are trusted" << std::endl;
        } else {
            std::wcout << L"Trust process: " << path << std::endl;
        }
        Service service;
        service.Trust(path);
        return CommandOutcome::Done;
    }
    void PrintArguments(std::wostream& out) const override
    {
        out << L"- (signed | <process path>)" << std::endl
            << L"    signed: mark all signed processes trusted" << std::endl
            << L"    path: path to the process to be marked as trusted" << std::endl;
    }
    std::wstring GetDescription() const override { return L"add trust rule to session"; }
    std::wstring GetKeyword() const override { return L"trust"; }
    std::size_t GetArgumentCount() const override { return 1; }
};

}  // namespace

// Scans by hand in three steps: blanks, an optional sign, then digits. It is defined outside the
// unnamed namespace because the header declares it for other callers. Trailing text is ignored, so
// " +12abc" gives 12, while "", "-" and "abc" are rejected.
std::uint32_t ParseSessionNumber(const std::wstring& name, const std::wstring& text)
{
    std::size_t position = 0;
    while (position < text.size() && std::iswspace(static_cast<wint_t>(text[position]))) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == L'+' || text[position] == L'-')) {
        negative = text[position] == L'-';
        ++position;
    }
    // Remembers where the digits begin, so that a text with a sign but no digit can be told from a
    // real zero.
    const std::size_t digits = position;
    std::int64_t value = 0;
    while (position < text.size() && text[position] >= L'0' && text[position] <= L'9') {
        value = value * 10 + (text[position] - L'0');
        // Stops one above the 32-bit maximum, since 2147483648 is still valid behind a minus sign.
        // Checking after each digit also keeps the 64-bit value from overflowing, however long the
        // input: it never exceeds 21474836489.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
            throw InvalidParameterError(name);
        }
        ++position;
    }
    if (position == digits) {
        throw InvalidParameterError(name);
    }
    value = negative ? -value : value;
    // Settles the one case the loop lets through: "2147483648" is refused here, while
    // "-2147483648" equals the minimum and passes.
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
        throw InvalidParameterError(name);
    }
    // A negative number keeps its 32-bit two's complement pattern, so -1 is returned as
    // 4294967295.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

// Adds one object per keyword to the processor, which holds them through shared pointers.
void RegisterSessionCommands(Processor& processor)
{
    processor.Register(std::make_shared<CreateSessionCommand>());
    // The argument order is keyword, description, text before, method, text after; the null leaves
    // out the announcement.
    processor.Register(std::make_shared<PlainSessionCommand>(L"delete", L"delete session", nullptr,
                                                             &Service::DeleteSession, L"Session deleted successfully"));
    processor.Register(std::make_shared<ProtectCommand>());
    processor.Register(std::make_shared<PlainSessionCommand>(L"restore", L"restore modified files", L"Restoring files...",
                                                             &Service::Restore, L"Restore complete"));
    processor.Register(std::make_shared<ShowCommand>());
    processor.Register(std::make_shared<PlainSessionCommand>(L"start", L"start session", nullptr, &Service::StartSession,
                                                             L"Session started successfully"));
    processor.Register(std::make_shared<PlainSessionCommand>(L"stop", L"stop session", nullptr, &Service::StopSession,
                                                             L"Sesssion stopped successfully"));
    processor.Register(std::make_shared<TrackCommand>());
    processor.Register(std::make_shared<TrustCommand>());
}

}  // namespace Morvane::Kernel::Vardeno::Control
