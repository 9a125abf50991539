#pragma once

// An open read handle on a file, shared (std::shared_ptr<FileHandleInterface>) so that one open
// file serves every step of a check: the embedded signature, the catalogue hash and the signer.

namespace Morvane::Dravik::Tervalis {

class FileHandleInterface {
public:
    virtual ~FileHandleInterface() = default;

    // The open file descriptor, or -1 when opening failed. Owned by the handle: never close it.
    // (On Windows holders read the raw handle of the one implementation; here they ask for it.)
    virtual int Descriptor() const noexcept = 0;
};

}  // namespace Morvane::Dravik::Tervalis
