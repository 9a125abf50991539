#pragma once

// The MIME type of a byte buffer by libmagic and a compiled database ("magic.mgc"): a bare type,
// read failures are errors, the tar and ELF tests skipped.
//
//   LibmagicMIMETypeDetector detector(dataFolder + "/magic.mgc");   // throws when unusable
//   detector.DetectMIMEType(bytes);                                 // "application/pdf"
//
// The constructor throws std::runtime_error "Failed to initialize libmagic" when libmagic cannot
// be opened or the database fails its check or load; the database is loaded then, once. One
// handle serves every call, unlocked: one call at a time.
//
// Nearly all of a call's time goes to the database's text rules (regular expressions and
// searches) on data that looks like text. Skipping more of libmagic's own tests would not spare
// them and changes types: without the JSON or CSV test, JSON and CSV documents come back as
// text/plain, and so do XML, HTML and scripts without the encoding test; the CDF test names the
// Word documents (application/msword) that the heuristic's table lists. Lowering the bytes that a
// regular expression searches (magic_setparam) turns source files and scripts into text/plain.
// So the flags and the limits stay as they are; buffers seen before are spared in front of the
// detector (CachingMIMETypeDetector).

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
