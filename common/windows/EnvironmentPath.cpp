#include "common/windows/EnvironmentPath.h"

#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/environment/Environment.h"
#include "platform/errors/Win32Error.h"
#include "platform/paths/WindowsPath.h"

#include <regex>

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
    static const std::wregex reference(L"(.*)(%([^%]+)%)(.*)", std::regex::ECMAScript);
    std::wsmatch match;
    if (!std::regex_search(text, match, reference)) {
        return {text};
    }
    const std::wstring prefix = match[1].str();
    const std::wstring suffix = match[4].str();
    const std::vector<std::wstring> prefixes = ExpandEnvironmentReferences(prefix);
    const std::vector<std::wstring> values = ExpandEnvironmentVariable(match[2].str());
    std::vector<std::wstring> results;
    for (const auto& value : values) {
        for (const auto& start : prefixes) {
            results.push_back(start + value + suffix);
        }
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
