#pragma once

// Where the agent core serves its REST interface, as it writes it into quenta.info:
//
//   location: http://127.0.0.1:8089
//
//   std::string location = ReadQuentaInfoLocation();   // "" when the file or the key is missing
//
// The file is believed only when it belongs to root or to this process's user and neither its
// group nor others may write it (anyone else could point the client at a server of their own);
// otherwise it counts as missing and the "warn" line "ignoring '<path>': it may be written by
// other users" is logged. A file that is not YAML throws ConfigParserException; a location that
// is not a text throws yaml-cpp's conversion error.

#include <string>

namespace Zub {

std::string ReadQuentaInfoLocation();

}  // namespace Zub
