#include "common/windows/EnvironmentPath.h"

#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/environment/Environment.h"
#include "platform/errors/Win32Error.h"
#include "platform/paths/WindowsPath.h"

#include <optional>
#include <string_view>

namespace Morvane::Dravik::Common::Windows {

namespace {

std::wstring LastErrorText()
{
    return GetWin32ErrorText(Platform::GetLastError());
}

std::vector<std::wstring> SplitValues(const std::wstring& text)
{
    std::vector<std::wstring> values;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(L';', start);
        if (end == std::wstring::npos) {
            end = text.size();
        }
        if (end > start) {
            values.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return values;
}

// Where the last matchable reference of a text lies, as the search for "(.*)(%([^%]+)%)(.*)"
// (ECMAScript) finds it: the prefix is [start, percent), the reference [percent, close] and the
// suffix (close, end). '.' stops at line terminators; the name may span them.
struct ReferenceMatch {
    std::size_t start;
    std::size_t percent;
    std::size_t close;
    std::size_t end;
};

bool IsLineTerminator(wchar_t c)
{
    return c == L'\n' || c == L'\r' || c == 0x2028 || c == 0x2029;
}

// Scans by hand: the regular expression engine recurses per character and runs out of stack
// on long texts. A text known to hold no line terminator is not searched for one.
std::optional<ReferenceMatch> FindLastReference(std::wstring_view text, bool singleLine)
{
    std::size_t lineStart = 0;
    for (;;) {
        std::size_t lineEnd = singleLine ? text.size() : lineStart;
        while (lineEnd < text.size() && !IsLineTerminator(text[lineEnd])) {
            ++lineEnd;
        }
        // The prefix is greedy: the last '%' of the line that opens a non-empty name wins.
        for (std::size_t percent = lineEnd; percent-- > lineStart;) {
            if (text[percent] != L'%') {
                continue;
            }
            const std::size_t close = text.find(L'%', percent + 1);
            if (close == std::wstring_view::npos || close == percent + 1) {
                continue;
            }
            std::size_t end = close + 1;
            while (end < text.size() && !IsLineTerminator(text[end])) {
                ++end;
            }
            return ReferenceMatch{lineStart, percent, close, end};
        }
        if (lineEnd >= text.size()) {
            return std::nullopt;
        }
        lineStart = lineEnd + 1;
    }
}

}  // namespace

bool IsEnvironmentVariableReference(const std::wstring& text)
{
    return text.size() >= 2 && text.front() == L'%' && text.back() == L'%';
}

std::vector<std::wstring> ExpandEnvironmentVariable(const std::wstring& reference)
{
    try {
        const std::uint32_t size = Platform::Environment::ExpandStrings(reference, nullptr, 0);
        if (size == 0) {
            LOG_ERROR << "Failed to retrieve environment variable \"" << reference << "\": " << LastErrorText();
            return {reference};
        }
        std::wstring expanded(size, L'\0');
        if (Platform::Environment::ExpandStrings(reference, expanded.data(), size) == 0) {
            LOG_ERROR << "Failed to retrieve environment variable \"" << reference << "\": " << LastErrorText();
            return {reference};
        }
        while (!expanded.empty() && expanded.back() == L'\0') {
            expanded.pop_back();
        }
        LOG_DEBUG << "Expanded " << reference << " to " << expanded;
        return SplitValues(expanded);
    } catch (const std::exception& exception) {
        LOG_ERROR << "Exception when resolving " << reference << ". Error: " << exception.what();
    } catch (...) {
        LOG_ERROR << "Unknown exception when resolving " << reference;
    }
    return {reference};
}

std::vector<std::wstring> ExpandEnvironmentReferences(const std::wstring& text)
{
    // Peel the references off from the right: each prefix is expanded again, each suffix kept.
    struct Piece {
        std::wstring_view reference;
        std::wstring_view suffix;
    };
    std::vector<Piece> pieces;
    std::wstring_view rest(text);
    // A prefix ends where its line does, so only the whole text may hold line terminators.
    while (const auto match = FindLastReference(rest, !pieces.empty())) {
        pieces.push_back({rest.substr(match->percent, match->close + 1 - match->percent),
                          rest.substr(match->close + 1, match->end - match->close - 1)});
        rest = rest.substr(match->start, match->percent - match->start);
    }
    // Rebuild from the left, the first reference first: for each value of a reference, every
    // alternative of the text before it.
    std::vector<std::wstring> results{std::wstring(rest)};
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
        const std::vector<std::wstring> values = ExpandEnvironmentVariable(std::wstring(piece->reference));
        std::vector<std::wstring> next;
        next.reserve(values.size() * results.size());
        for (std::size_t v = 0; v < values.size(); ++v) {
            const bool lastValue = v + 1 == values.size();
            for (auto& start : results) {
                std::wstring expanded = lastValue ? std::move(start) : start;
                expanded += values[v];
                expanded += piece->suffix;
                next.push_back(std::move(expanded));
            }
        }
        results = std::move(next);
    }
    return results;
}

std::vector<std::wstring> ResolveEnvironmentPath(const std::wstring& path)
{
    std::vector<std::wstring> results;
    for (const auto& element : Platform::Paths::PathElements(path)) {
        const std::vector<std::wstring> alternatives = ExpandEnvironmentReferences(element);
        if (alternatives.empty()) {
            LOG_WARNING << "Failed to resolve " << QuotedForLog(path) << " since " << QuotedForLog(element)
                        << " contains an invalid environment variable";
            return {};
        }
        if (results.empty()) {
            results = alternatives;
            continue;
        }
        std::vector<std::wstring> joined;
        for (const auto& result : results) {
            for (const auto& alternative : alternatives) {
                joined.push_back(Platform::Paths::JoinPath(result, alternative));
            }
        }
        results = std::move(joined);
    }
    for (auto& result : results) {
        result = Platform::Paths::MakePreferred(result);
    }
    return results;
}

}  // namespace Morvane::Dravik::Common::Windows
