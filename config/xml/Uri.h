#pragma once

// Namespace URIs of the XML documents, held as parsed values.
//
// Every namespace that the documents use is a Uri: the namespace constants of the bound
// types, the namespaces of a NamespaceMap and the namespace that a type reference
// resolves to. Namespaces are compared as parsed values and written back as text.
//
// The grammar (ParseUri):
//   uri       = scheme "://" [authority] path
//   scheme    = name            name = letter {letter} {letter | digit | "_" | "." | "-"}
//   authority = [userinfo "@"] host [":" port]
//   userinfo  = name [":" {alphanumeric}+]      (matched and dropped)
//   port      = one or more decimal digits, value at most 65535
//   path      = {"/" {letter | digit | "_" | "." | "-"}+}+
// Blanks (tab, line feed, vertical tab, form feed, carriage return, space) before any
// token are skipped and left out of the result, so "ex ample" reads as "example"; none is
// allowed inside "://". Only ASCII matches.
//
// The port, when given, stays in the host text ("host:8080"), so that UriToString
// writes the authority back as it was read (without the dropped user part).

#include <optional>
#include <string>

namespace Morvane::Dravik {

struct Uri {
    std::string scheme;
    std::optional<std::string> host;
    std::string path;

    Uri() = default;
    // Parses the text; throws std::runtime_error "failed to parse URI string".
    Uri(const char* text);  // NOLINT(google-explicit-constructor): namespace literals read naturally
    Uri& operator=(const char* text);

    // Exact, byte-by-byte comparison of all three parts.
    friend bool operator==(const Uri& left, const Uri& right) = default;
};

// Parses a whole text (trailing blanks allowed); throws std::runtime_error
// "failed to parse URI string" when the text does not match the grammar completely.
Uri ParseUri(const std::string& text);

// scheme + "://" + host (when present) + path.
std::string UriToString(const Uri& uri);

}  // namespace Morvane::Dravik
