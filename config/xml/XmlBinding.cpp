/*
 * Turns a bound object into XML bytes in memory and hands finished bytes to a target or stream.
 * WriteXmlDocument runs Serialize, which creates the document, lets the writeRoot callback fill
 * its root and serializes it into a buffer. With a document schema the bytes are then parsed back
 * as a check. WriteXmlBytes is a separate, later step that takes only complete bytes.
 */
#include "config/xml/XmlBinding.h"

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/util/XMLException.hpp>

#include "common/logging/Logger.h"

namespace Morvane::Dravik {

namespace xml = xercesc;
namespace fs = std::filesystem;

namespace {

// Initial capacity of the buffer a document is serialized into.
constexpr XMLSize_t InitialBufferCapacity = 1023;

std::optional<std::string> Serialize(const XmlDocumentRequest& request,
                                     const std::function<bool(XmlDomDocument&, XmlDomElement&)>& writeRoot)
{
    // Declared before the handles because the output object points at this buffer: locals are
    // destroyed in reverse order, so the buffer goes last.
    xml::MemBufFormatTarget buffer(InitialBufferCapacity);
    XmlHandle<xml::DOMDocument> document;
    XmlHandle<xml::DOMLSSerializer> serializer;
    XmlHandle<xml::DOMLSOutput> output;
    xml::DOMElement* root = CreateXmlDocument(buffer, request.writeType, request.rootNamespace, request.rootName,
                                              request.typeName, request.namespaces, document, serializer, output);
    if (root == nullptr || !writeRoot(*document, *root)) {
        return std::nullopt;
    }
    if (!serializer->write(document.get(), output.get())) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(buffer.getRawBuffer()), buffer.getLen());
}


}  // namespace

std::optional<std::string> WriteXmlDocument(const XmlDocumentRequest& request,
                                            const std::function<bool(XmlDomDocument&, XmlDomElement&)>& writeRoot)
{
    std::optional<std::string> bytes;
    try {
        bytes = Serialize(request, writeRoot);
    } catch (const xml::DOMException&) {
        return std::nullopt;  // a name the library refuses (a prefix that is no XML name)
    } catch (const xml::XMLException&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;  // a name or namespace that is not valid text
    }
    // Only whether the parse gives a parser matters; the parsed document is dropped at once. An
    // empty schema name skips the check.
    if (bytes && !request.documentSchema.empty() &&
        !ParseXmlBuffer(*bytes, request.schemaFolder, request.documentSchema)) {
        return std::nullopt;
    }
    return bytes;
}

bool WriteXmlBytes(xml::XMLFormatTarget& target, const std::string& bytes)
{
    try {
        target.writeChars(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(), nullptr);
        target.flush();
        return true;
    } catch (const xml::XMLException&) {
        return false;
    }
}

bool WriteXmlBytes(std::ostream& stream, const std::string& bytes)
{
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream is not flushed here, so true means that it accepted the bytes.
    return !stream.fail() && !stream.bad();
}


}  // namespace Morvane::Dravik
