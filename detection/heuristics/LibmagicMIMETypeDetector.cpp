/*
 * Opens one libmagic handle, checks and loads its database, then asks that handle for the type of
 * each buffer until the destructor closes it.
 */
#include "detection/heuristics/LibmagicMIMETypeDetector.h"

#include <magic.h>

#include <stdexcept>

namespace Morvane::Dravik::Tervalis::Detection {

namespace {

constexpr int DetectorFlags = MAGIC_MIME_TYPE | MAGIC_ERROR | MAGIC_NO_CHECK_TAR | MAGIC_NO_CHECK_ELF;
// Stops the build if a change to the flags or to magic.h alters the combined value.
static_assert(DetectorFlags == 0x12210);

}  // namespace

LibmagicMIMETypeDetector::LibmagicMIMETypeDetector(const std::string& databasePath)
    : handle_(magic_open(DetectorFlags))
{
    if (handle_ == nullptr) {
        throw std::runtime_error("Failed to initialize libmagic");
    }
    const int checked = magic_check(handle_, databasePath.c_str());
    const int loaded = checked == 0 ? magic_load(handle_, databasePath.c_str()) : -1;
    if (checked != 0 || loaded != 0 || magic_errno(handle_) != 0) {
        // The destructor does not run for an object whose constructor throws, so the handle is
        // closed here.
        magic_close(handle_);
        throw std::runtime_error("Failed to initialize libmagic");
    }
}

LibmagicMIMETypeDetector::~LibmagicMIMETypeDetector()
{
    magic_close(handle_);
}

std::string LibmagicMIMETypeDetector::DetectMIMEType(const std::string& data)
{
    if (data.empty()) {
        return {};
    }
    // The text belongs to the handle and a later call may overwrite it, hence the copy.
    const char* type = magic_buffer(handle_, data.data(), data.size());
    return type != nullptr ? std::string(type) : std::string();
}

}  // namespace Morvane::Dravik::Tervalis::Detection
