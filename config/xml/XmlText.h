#pragma once

// Text between the XML library (UTF-16, XMLCh is char16_t) and the program (UTF-8).
//
// Narrow text is UTF-8 whatever the process locale. Reading is lenient: an unpaired
// surrogate becomes U+FFFD. Writing is strict: ToXmlText refuses text that is not valid
// UTF-8 or that holds a character XML 1.0 cannot carry (NUL and the other C0 controls
// except tab, line feed and carriage return; U+FFFE and U+FFFF), because such a value
// cannot be written into a document that reads back.

#include <optional>
#include <string>
#include <string_view>

#include <xercesc/util/XercesDefs.hpp>

namespace Morvane::Dravik {

static_assert(sizeof(XMLCh) == sizeof(char16_t));

// UTF-16 text of the XML library as UTF-8; a null pointer gives an empty string.
std::string XmlToString(const XMLCh* text);
std::string XmlToString(std::u16string_view text);

// UTF-8 text as UTF-16 for the XML library; nullopt when the text cannot be written
// into a document (see above).
std::optional<std::u16string> ToXmlText(std::string_view text);

// The same, for names and constants that are known to be valid; throws std::invalid_argument
// otherwise.
std::u16string XmlName(std::string_view text);

inline const XMLCh* XmlChars(const std::u16string& text) { return reinterpret_cast<const XMLCh*>(text.c_str()); }

}  // namespace Morvane::Dravik
