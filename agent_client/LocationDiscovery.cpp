/*
 * Finds the agent core's address by trying two sources in order. DiscoverLocation runs AskThePipe
 * first and holds on to its exception while it reads the file, so the pipe's failure is what the
 * caller sees when the file yields an empty location.
 */
#include "agent_client/LocationDiscovery.h"

#include "agent_client/HttpStatusToRc.h"
#include "agent_client/Log.h"
#include "agent_client/QuentaInfo.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubErrorException.h"
#include "platform/pipe/PipeClient.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace Zub {

namespace {

std::string AskThePipe(const DiscoveryOptions& options)
{
    auto pipe = options.makePipe ? options.makePipe() : std::make_unique<Morvane::Platform::Pipe::PipeClient>();
    NamedPipeClient client(kQuentaPipeName, std::move(pipe), options.waits);
    const std::uint32_t status = client.Get(kQuentaStatusPath);
    // The parser accepts only codes 100 to 999, so the cap leaves them as they are and just keeps
    // the cast to a signed number in range.
    if (const std::int32_t rc = HttpStatusToRc(static_cast<std::int32_t>(std::min<std::uint32_t>(status, 1000)));
        rc != ZUB_NO_ERROR) {
        throw ZubErrorException(rc, "");
    }
    const std::string body = client.GetBody();
    nlohmann::json answer;
    std::string parseError;
    try {
        answer = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        parseError = error.what();
    }
    // Valid JSON that is no object, such as [1], also ends here, with parseError empty. The test
    // must precede the member lookup below.
    if (!parseError.empty() || !answer.is_object()) {
        Log(ZUB_LOG_ERR, "can't parse json '" + body + "': " + parseError);
        throw ZubErrorException(ZUB_INCORRECT_RESPONSE, body);
    }
    const auto location = answer.find("location");
    if (location == answer.end() || !location->is_string()) {
        Log(ZUB_LOG_ERR, "can't find 'location' field in json '" + body + "'");
        throw ZubErrorException(ZUB_INCORRECT_RESPONSE, body);
    }
    return location->get<std::string>();
}

}  // namespace

std::string DiscoverLocation(const DiscoveryOptions& options)
{
    std::exception_ptr pipeFailure;
    try {
        return AskThePipe(options);
    } catch (const std::exception&) {
        pipeFailure = std::current_exception();
    }
    // Read outside the try block, so an exception from the file itself goes to the caller instead
    // of the pipe's.
    const std::string fromFile = ReadQuentaInfoLocation();
    if (!fromFile.empty()) {
        return fromFile;
    }
    // Rethrowing through the exception_ptr keeps the original type, so a ZubErrorException arrives
    // with its code.
    std::rethrow_exception(pipeFailure);
}

}  // namespace Zub
