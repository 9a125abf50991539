#pragma once

// Test helper: image files under a temporary folder, with the process records that name them.
//
//   TestImages images;
//   TestImage app = images.Pe("app.exe", "version 1");     // "MZ" ... "PE\0\0", then the text
//   ProcessInfo process = images.ProcessOf(app, 4711);      // image path and SHA-1 of the file
//   images.Replace(app, "version 2");                        // new content, same path
//
// Paths are in Windows form (Z: maps the native root); the content's text makes files distinct.

#include "common/identity/ProcessInfo.h"
#include "common/testing/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace Morvane::Testing {

struct TestImage {
    std::filesystem::path native;
    std::wstring path;  // Windows form
};

class TestImages {
public:
    TestImage Pe(const std::string& name, const std::string& text);
    TestImage Elf(const std::string& name, const std::string& text);
    TestImage Script(const std::string& name, const std::string& text);
    void Replace(const TestImage& image, const std::string& text);

    // A running process of the image: ids, path, and the SHA-1 of the file as it is now.
    Dravik::Tervalis::ProcessInfo ProcessOf(const TestImage& image, std::uint32_t pid) const;

    const std::filesystem::path& Folder() const { return dir_.Path(); }

private:
    TestImage Write(const std::string& name, const std::string& bytes);

    TempDir dir_;
};

}  // namespace Morvane::Testing
