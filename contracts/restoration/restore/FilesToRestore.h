#pragma once

// What a restore of a process's files would find, asked of the driver before the restore is
// started (FileRestorationInterface::FindFilesToRestore): files to restore, none (the driver lists
// no file changed by the process), or a listing the driver did not give. A restore of a process
// with none restores nothing; one whose files were not listed cannot run.
//
//   const FilesToRestore found = restoration.FindFilesToRestore(process);
//   if (found.listing == FilesToRestore::Listing::NotListed) { LOG_ERROR << ... << found.why; }

#include <string>

namespace Morvane::Dravik::Tervalis {

struct FilesToRestore {
    enum class Listing { Files, None, NotListed };

    Listing listing = Listing::Files;
    // Why there is nothing to restore (None, NotListed), as a log line says it:
    // "the driver lists no file changed by it", "the driver did not list them (<error>)".
    std::string why;

    friend bool operator==(const FilesToRestore&, const FilesToRestore&) = default;
};

}  // namespace Morvane::Dravik::Tervalis
