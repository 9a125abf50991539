/*
 * Writes small files that begin like a PE, an ELF or a script and carry the caller's text, then
 * builds process records from them. They have just enough of a head to be told apart by their
 * first bytes and are not complete programs. Writing and hashing use the native path, while the
 * record carries the Windows one.
 */
#include "common/testing/TestImages.h"

#include "platform/fs/PathMapping.h"
#include "platform/trust/TrustTable.h"

#include <fstream>
#include <stdexcept>

namespace Morvane::Testing {

namespace {

std::string PeBytes(const std::string& text)
{
    // The head is 328 bytes, so the text starts at offset 328. Byte 60 is the low byte of the
    // offset at which the PE signature is found.
    std::string bytes(64 + 264, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[60] = 64;  // the PE header follows the DOS header
    bytes.replace(64, 4, std::string("PE\0\0", 4));
    return bytes + text;
}

}  // namespace

TestImage TestImages::Write(const std::string& name, const std::string& bytes)
{
    const auto native = dir_.Path() / name;
    std::ofstream(native, std::ios::binary | std::ios::trunc) << bytes;
    const auto path = Platform::Fs::ToWindowsPath(native);
    if (!path) throw std::runtime_error("no Windows form for " + native.string());
    return {native, *path};
}

TestImage TestImages::Pe(const std::string& name, const std::string& text)
{
    return Write(name, PeBytes(text));
}

TestImage TestImages::Elf(const std::string& name, const std::string& text)
{
    // The literal is split after \x7F because the E of ELF is a hex digit and would be read as
    // part of the escape.
    return Write(name, std::string("\x7F" "ELF\x02\x01\x01", 7) + text);
}

TestImage TestImages::Script(const std::string& name, const std::string& text)
{
    return Write(name, "#!/bin/sh\n" + text + "\n");
}

void TestImages::Replace(const TestImage& image, const std::string& text)
{
    std::ofstream(image.native, std::ios::binary | std::ios::trunc) << PeBytes(text);
}

Dravik::Tervalis::ProcessInfo TestImages::ProcessOf(const TestImage& image, std::uint32_t pid) const
{
    Dravik::Tervalis::ProcessInfo process;
    process.internalId = Dravik::Common::ProcessID<Dravik::Common::InternalTag>(pid);
    process.systemWideId = Dravik::Common::ProcessID<Dravik::Common::SystemWideTag>(pid);
    process.imagePath = image.path;
    // Hashed at this moment: a record made before Replace keeps the hash of the old content.
    const auto digest = Platform::Trust::HashFileSha1(image.native);
    if (!digest) throw std::runtime_error("cannot hash " + image.native.string());
    process.imageHash = Dravik::Common::Sha1Hash(digest->begin(), digest->end());
    process.running = true;
    return process;
}

}  // namespace Morvane::Testing
