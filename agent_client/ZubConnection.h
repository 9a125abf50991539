#pragma once

// The transport of the agent-core client: where the agent core serves its REST interface, and
// one HTTP request per call to it.
//
//   std::shared_ptr<ZubConnection> connection = std::make_shared<ZubConnectionImpl>(Zub::ConnectionPoolSize());
//   std::string body = connection->Request(request, "");   // "" sends to the agent core's location
//
// Request returns the body of a 2xx answer and throws ZubErrorException otherwise (5 for 4xx, 3
// for 5xx and transport failures, 4 for other statuses, 6 for a method it does not send, 12
// after Abort). Perform returns any answer with its status. Every call may come from any thread.

#include "agent_client/ZubRequest.h"
#include "agent_client/ZubResponse.h"

#include <string>

namespace Zub {

class ZubConnection {
public:
    virtual ~ZubConnection() = default;

    virtual std::string Request(const ZubRequest& request, const std::string& baseUrl) = 0;
    virtual ZubResponse Perform(const ZubRequest& request, const std::string& baseUrl) = 0;
    virtual std::string GetLocation() = 0;
    // Asks the agent core again; on failure the old location stays and the failure is thrown.
    virtual void RefreshLocation() = 0;
    // Ends every request in flight with code 12; lending resumes once they have all ended.
    virtual void Abort() = 0;
};

}  // namespace Zub
