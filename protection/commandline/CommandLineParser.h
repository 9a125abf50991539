#pragma once

// The command-line parser of the service, fed with the command-line rules of the self-defense
// settings: each untrusted-process entry with a CommandLineRule gives one rule, keyed by the
// entry's image mask.
//
//   CommandLineParser parser;
//   parser.Update(nullptr, selfDefense);     // rules of the Signed entries, then the Unsigned ones
//   parser.Parse(L"C:\\Windows\\System32\\cmd.exe", L"cmd.exe /c dir x");
//   // logs: Parsed "cmd.exe /c dir x": [Interpreter: "cmd.exe" | Script: "dir" | Option: "/c" | Arguments: "x"]
//
// The first rule in settings order whose mask matches the image path (PathMatchesMask, letter
// case ignored) applies; a mask given twice keeps its first rule. Until the first document, and
// after a document without rules or an absent one, every Parse answers absent.
//
// Threads: Parse on any thread, also while Update runs; Update builds the new table aside and
// swaps it in, so a Parse sees the old table or the new one, never a part of either.

#include "common/identity/ParsedCommandLine.h"
#include "config/settings/SelfDefense.h"
#include "protection/commandline/CommandLineParserInterface.h"
#include "protection/commandline/ParseWithRule.h"
#include "contracts/updates/UpdatableInterface.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis {

class CommandLineParser : public CommandLineParserInterface, public UpdatableInterface<Protection::Cfg::SelfDefense> {
public:
    boost::optional<ParsedCommandLine> Parse(const std::wstring& imagePath, const std::wstring& commandLine) override;

    // The previous document is not read.
    void Update(std::shared_ptr<Protection::Cfg::SelfDefense> previous,
                std::shared_ptr<Protection::Cfg::SelfDefense> current) override;

private:
    // Image mask and its rule, in settings order.
    using Rules = std::vector<std::pair<std::wstring, ParsingRule>>;

    std::shared_ptr<const Rules> CurrentRules() const;

    mutable std::shared_mutex mutex_;
    std::shared_ptr<const Rules> rules_ = std::make_shared<const Rules>();
};

}  // namespace Morvane::Dravik::Tervalis
