#include "config/xml/XmlBinding.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string ErrorText(int error)
{
    return std::strerror(error);
}

// Writes everything or fails.
bool WriteAll(int descriptor, const std::string& bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(result);
    }
    return true;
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
    return !stream.fail() && !stream.bad();
}

bool ReplaceFileContents(const fs::path& path, const std::string& bytes, std::optional<unsigned> requestedMode)
{
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::random_device random;
    const fs::path temporary = folder / (path.filename().string() + "." + std::to_string(random()) + ".tmp");

    mode_t mode = 0666;
    struct stat existing {};
    if (requestedMode) {
        mode = static_cast<mode_t>(*requestedMode & 07777);
    } else if (::stat(path.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    }
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor < 0) {
        LOG_ERROR << "Failed to create " << temporary << ": " << ErrorText(errno);
        return false;
    }
    bool written = WriteAll(descriptor, bytes) && ::fsync(descriptor) == 0;
    const int writeError = errno;
    written = ::close(descriptor) == 0 && written;
    if (!written) {
        LOG_ERROR << "Failed to write " << temporary << ": " << ErrorText(writeError);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        LOG_ERROR << "Failed to replace " << path << ": " << ErrorText(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    const int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor >= 0) {
        ::fsync(folderDescriptor);
        ::close(folderDescriptor);
    }
    return true;
}

}  // namespace Morvane::Dravik
