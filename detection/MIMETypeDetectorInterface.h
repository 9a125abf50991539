#pragma once

// Gives the MIME type of a byte buffer ("application/pdf", "text/plain"); an empty text when the
// buffer is empty or the type cannot be told. Never throws.

#include <string>

namespace Morvane::Dravik::Tervalis::Detection {

class MIMETypeDetectorInterface {
public:
    virtual ~MIMETypeDetectorInterface() = default;

    virtual std::string DetectMIMEType(const std::string& data) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
