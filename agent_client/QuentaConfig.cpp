/*
 * Turns the "skip" flags of the quenta file into "check" members by negating each one.
 */
#include "agent_client/QuentaConfig.h"

#include "agent_client/ConfigFile.h"

namespace Zub {

QuentaConfig::QuentaConfig()
{
    Load();
}

void QuentaConfig::Load()
{
    const std::unique_ptr<ConfigFile> file = ConfigFile::Open("quenta");
    if (file->IsUndefined()) {
        // The members keep what they held: their initialisers' values during construction, the
        // earlier values on a later Load.
        return;
    }
    verify = !file->GetBool("tls/insecure-skip-verify", false);
    verifyHost = !file->GetBool("tls/insecure-skip-verify-host", false);
    verifyPeer = !file->GetBool("tls/insecure-skip-verify-peer", false);
    httpProxy = file->GetString("env/http-proxy", "");
}

}  // namespace Zub
