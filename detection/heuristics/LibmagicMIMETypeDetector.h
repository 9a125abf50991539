#pragma once

// The MIME type of a byte buffer by libmagic and a compiled database ("magic.mgc"): a bare type,
// read failures are errors, the tar and ELF tests skipped.
//
//   LibmagicMIMETypeDetector detector(dataFolder + "/magic.mgc");   // throws when unusable
//   detector.DetectMIMEType(bytes);                                 // "application/pdf"
//
// The constructor throws std::runtime_error "Failed to initialize libmagic" when libmagic cannot
// be opened or the database fails its check or load. One handle serves every call, unlocked:
// one call at a time.

#include "detection/MIMETypeDetectorInterface.h"

#include <string>

struct magic_set;

namespace Morvane::Dravik::Tervalis::Detection {

class LibmagicMIMETypeDetector final : public MIMETypeDetectorInterface {
public:
    explicit LibmagicMIMETypeDetector(const std::string& databasePath);
    ~LibmagicMIMETypeDetector() override;
    LibmagicMIMETypeDetector(const LibmagicMIMETypeDetector&) = delete;
    LibmagicMIMETypeDetector& operator=(const LibmagicMIMETypeDetector&) = delete;

    std::string DetectMIMEType(const std::string& data) override;

private:
    magic_set* handle_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
