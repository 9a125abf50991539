#pragma once

// The option parser of the command line, configured by three builders: the prefixes that start
// an option or a named argument ("-" and "/"), the separators between a name and its value ("="
// and ":") and the keywords, the option and argument names that are accepted.
//
//     ParametrizedParser::KeywordsBuilder<> keywords;      // names ignore case
//     keywords.AddOption(L"help");
//     keywords.AddNamedArgument(L"path");
//     auto parser = ParametrizedParser::CreateParametrizedParser(
//         ParametrizedParser::PrefixBuilder(), ParametrizedParser::ValueSeparatorBuilder(), keywords);
//
// With these, "-HELP" and "/help" are the option help; "-path=C:\dir" and "/Path:C:\dir" the
// argument path with the value C:\dir ("=" is looked for before ":", so a value may hold colons
// after "="); "create" and "C:\dir" are positional tokens. A prefixed token whose name is not a
// keyword ("-x", "-", "-5", "--path=x") throws Common::Error 10.

#include "core/common/CommandLineParser.h"
#include "core/common/NonCopyable.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace Morvane::Common::ParametrizedParser {

class Prefixes {
public:
    virtual ~Prefixes() = default;
    // The rest of the token after the first prefix it begins with, or nothing.
    virtual std::optional<std::wstring> Strip(const std::wstring& token) const = 0;
    virtual std::unique_ptr<Prefixes> Clone() const = 0;
};

class ValueSeparators {
public:
    virtual ~ValueSeparators() = default;
    // The name before and the value after the first separator found, or nothing.
    virtual std::optional<std::pair<std::wstring, std::wstring>> Split(const std::wstring& text) const = 0;
    virtual std::unique_ptr<ValueSeparators> Clone() const = 0;
};

class Keywords {
public:
    virtual ~Keywords() = default;
    virtual bool IsOption(const std::wstring& name) const = 0;
    virtual bool IsNamedArgument(const std::wstring& name) const = 0;
    virtual std::unique_ptr<Keywords> Clone() const = 0;
    virtual bool IsCaseSensitive() const = 0;
};

// An ordered set of texts, tried from the last to the first.
class Items {
public:
    void Add(const std::wstring& item) { items_.insert(item); }

protected:
    explicit Items(std::set<std::wstring> items) : items_(std::move(items)) {}
    const std::set<std::wstring>& List() const noexcept { return items_; }

private:
    std::set<std::wstring> items_;
};

// "-" and "/" unless cleared; compared exactly, "/" tried first.
class PrefixBuilder final : public Prefixes, public Items {
public:
    PrefixBuilder() : Items({L"-", L"/"}) {}
    explicit PrefixBuilder(std::set<std::wstring> prefixes) : Items(std::move(prefixes)) {}

    std::optional<std::wstring> Strip(const std::wstring& token) const override;
    std::unique_ptr<Prefixes> Clone() const override { return std::make_unique<PrefixBuilder>(*this); }
};

// "=" and ":" unless cleared; "=" tried first.
class ValueSeparatorBuilder final : public ValueSeparators, public Items {
public:
    ValueSeparatorBuilder() : Items({L"=", L":"}) {}
    explicit ValueSeparatorBuilder(std::set<std::wstring> separators) : Items(std::move(separators)) {}

    std::optional<std::pair<std::wstring, std::wstring>> Split(const std::wstring& text) const override;
    std::unique_ptr<ValueSeparators> Clone() const override { return std::make_unique<ValueSeparatorBuilder>(*this); }
};

// Names compared exactly.
struct KeywordTraits {
    static constexpr bool kCaseSensitive = true;
    static std::wstring Normalize(const std::wstring& name) { return name; }
};

// Names compared after lower-casing; a name that cannot be lower-cased stays as it is.
struct CaseInsensitiveKeywordTraits {
    static constexpr bool kCaseSensitive = false;
    static std::wstring Normalize(const std::wstring& name);
};

template <class Traits = CaseInsensitiveKeywordTraits>
class KeywordsBuilder final : public Keywords, public Traits {
public:
    // A name already present is stored once.
    void AddOption(const std::wstring& name) { options_.insert(Traits::Normalize(name)); }
    void AddNamedArgument(const std::wstring& name) { namedArguments_.insert(Traits::Normalize(name)); }

    bool IsOption(const std::wstring& name) const override { return options_.contains(Traits::Normalize(name)); }
    bool IsNamedArgument(const std::wstring& name) const override
    {
        return namedArguments_.contains(Traits::Normalize(name));
    }
    std::unique_ptr<Keywords> Clone() const override { return std::make_unique<KeywordsBuilder>(*this); }
    bool IsCaseSensitive() const override { return Traits::kCaseSensitive; }

private:
    std::set<std::wstring> options_;
    std::set<std::wstring> namedArguments_;
};

// A parser holding its own copies of the three.
std::unique_ptr<CommandLineParser> CreateParametrizedParser(const PrefixBuilder& prefixes,
                                                            const ValueSeparatorBuilder& separators,
                                                            const Keywords& keywords);

}  // namespace Morvane::Common::ParametrizedParser
