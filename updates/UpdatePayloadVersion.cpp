/*
 * Parses an update document and reads its version number without loading it as a particular
 * payload type. Parse failures and unusable numbers both come back as an empty result.
 */
#include "updates/UpdatePayloadVersion.h"

#include <charconv>
#include <exception>
#include <string>

#include <xercesc/dom/DOMNode.hpp>

#include "config/xml/XmlDocument.h"

namespace Morvane::Dravik::Tervalis {

std::optional<std::uint32_t> ReadUpdatePayloadVersion(std::string_view document)
{
    try {
        const auto parser = ParseXmlBuffer(document, {});
        const xercesc::DOMDocument* parsed = parser ? parser->getDocument() : nullptr;
        const xercesc::DOMElement* root = parsed ? parsed->getDocumentElement() : nullptr;
        if (root == nullptr) {
            return std::nullopt;
        }
        // Only direct children of the root are visited, so a "Version" nested deeper is not taken.
        // The first match decides, even when its text is no number.
        for (const xercesc::DOMElement* child = root->getFirstElementChild(); child != nullptr;
             child = child->getNextElementSibling()) {
            const XMLCh* localName = child->getLocalName();
            if (localName == nullptr || XmlToString(localName) != "Version") {
                continue;
            }
            std::string text = GetElementText(*child);
            // xs:unsignedInt collapses white space.
            text.erase(0, text.find_first_not_of(" \t\r\n"));
            // For all-blank text the search gives npos, and npos + 1 wraps to 0, which leaves the
            // text empty.
            text.erase(text.find_last_not_of(" \t\r\n") + 1);
            std::uint32_t version = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), version);
            // "6a" stops before the end and 4294967296 overflows; both are refused.
            if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
                return std::nullopt;
            }
            return version;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace Morvane::Dravik::Tervalis
