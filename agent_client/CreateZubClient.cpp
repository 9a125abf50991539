/*
 * Chooses between the two Client implementations from an environment variable, read anew at each
 * call.
 */
#include "agent_client/CreateZubClient.h"

#include "agent_client/ZubClient.h"
#include "agent_client/ZubClientDirect.h"
#include "platform/environment/Environment.h"

#include <cwchar>

namespace Zub {

bool ServerlessRequested(const std::optional<std::wstring>& value)
{
    if (!value) {
        return false;
    }
    // Base 10 reads "0x1" as 0, hence false, while "-1" is not 0 and gives true.
    return std::wcstol(value->c_str(), nullptr, 10) != 0;
}

std::unique_ptr<Client> CreateZubClient()
{
    if (ServerlessRequested(Morvane::Platform::Environment::GetVariable(ServerlessVariable))) {
        return std::make_unique<ZubClientDirect>();
    }
    return std::make_unique<ZubClient>();
}

}  // namespace Zub
