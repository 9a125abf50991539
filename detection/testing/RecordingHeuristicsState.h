#pragma once

// Test double of HeuristicsStateInterface for either accessor type: records every call as one
// line of text and answers from its public members.
//
//   Detection::Testing::RecordingHeuristicsState<ProcessInfo> state(process);
//   state.suspectedAfter = 1;                 // the second distinct AddTemperedFile answers true
//   state.createDeleteAnswer = true;          // AddCreatedFile and AddDeletedFile answer true
//   ... the heuristic runs ...
//   EXPECT_EQ(state.Calls(), (std::vector<std::string>{"IsFileTempered C:\\a", "AddTemperedFile C:\\a Extension"}));
//
// Tampered paths are kept exactly as given (no letter-case folding); FindFileEntry answers
// from `firstPaths` or the path itself. Paths in UTF-8, the heuristic by its name.

#include "detection/HeuristicInterface.h"
#include "detection/HeuristicsStateInterface.h"
#include "platform/text/TextConversion.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::Testing {

template <class Accessor>
class RecordingHeuristicsState final : public HeuristicsStateInterface<Accessor> {
public:
    explicit RecordingHeuristicsState(Accessor accessor) : accessor_(std::move(accessor)) {}

    const Accessor& GetAccessor() const override { return accessor_; }
    std::wstring FindFileEntry(const std::wstring& path) const override
    {
        calls_.push_back("FindFileEntry " + Utf8(path));
        const auto found = firstPaths.find(path);
        return found != firstPaths.end() ? found->second : path;
    }
    bool AddTemperedFile(const std::wstring& path, const HeuristicInterface& heuristic) override
    {
        calls_.push_back("AddTemperedFile " + Utf8(path) + " " + heuristic.GetName());
        return tempered.insert(path).second && tempered.size() > suspectedAfter;
    }
    bool IsFileTempered(const std::wstring& path) const override
    {
        calls_.push_back("IsFileTempered " + Utf8(path));
        return tempered.contains(path);
    }
    bool AddCreatedFile(const std::wstring& path) override
    {
        calls_.push_back("AddCreatedFile " + Utf8(path));
        return createDeleteAnswer;
    }
    bool AddDeletedFile(const std::wstring& path) override
    {
        calls_.push_back("AddDeletedFile " + Utf8(path));
        return createDeleteAnswer;
    }

    std::vector<std::string> Calls() const { return calls_; }

    std::set<std::wstring> tempered;
    std::size_t suspectedAfter = 5;
    bool createDeleteAnswer = false;
    std::map<std::wstring, std::wstring> firstPaths;

private:
    static std::string Utf8(const std::wstring& text) { return Platform::Text::WideToUtf8(text); }

    Accessor accessor_;
    mutable std::vector<std::string> calls_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection::Testing
