#pragma once

// The transfer settings that the agent core's quenta.yaml gives, read once at construction:
//
//   tls:
//     insecure-skip-verify: true          # verify false
//     insecure-skip-verify-host: false    # verifyHost true (the default)
//     insecure-skip-verify-peer: false    # verifyPeer true (the default)
//   env:
//     http-proxy: http://proxy:3128       # httpProxy
//
// A missing file keeps every default. A value of the wrong kind (an empty "env/http-proxy", a
// skip flag that is not a boolean) makes construction throw yaml-cpp's conversion error; a
// file that is not YAML throws ConfigParserException (ConfigFile.h).

#include <string>

namespace Zub {

struct QuentaConfig {
    QuentaConfig();
    void Load();

    bool verify = true;
    bool verifyHost = true;
    bool verifyPeer = true;
    std::string httpProxy;
};

}  // namespace Zub
