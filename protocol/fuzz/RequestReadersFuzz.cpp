// Fuzz entry point of the management route readers: the bytes are given as the body to the
// reading entry of every reader with a JSON body, which must give a request or nothing and
// never throw, and as the target to every reader that reads the query or the path, which may
// throw only standard exceptions (a refused number, base64 text or UTF-8), and as the body of a
// route without one.
//
// Logging is off while an input runs, so the run goes at the readers' speed rather than at the
// speed of writing their error lines.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DMORVANE_FUZZ=ON
//   build-fuzz/protocol/request_readers_fuzzer -max_total_time=60 CORPUS protocol/fuzz/seeds/request_readers_fuzzer
//
// The program is built with the ASan option malloc_context_size=0 (protocol/CMakeLists.txt),
// which keeps ASan from storing a new allocation stack for every path through the JSON parser's
// recursion; without it the RSS grows until libFuzzer's limit ends the run.

#include "protocol/readers/RequestReaders.h"

#include <boost/log/core/core.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace {

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Http;
using Morvane::Dravik::Http::Request;

// Turns the process logger off while it lives and restores it as it was.
class QuietRun {
public:
    QuietRun() : wasLogging_(boost::log::core::get()->set_logging_enabled(false)) {}
    ~QuietRun() { boost::log::core::get()->set_logging_enabled(wasLogging_); }
    QuietRun(const QuietRun&) = delete;
    QuietRun& operator=(const QuietRun&) = delete;

private:
    bool wasLogging_;
};

template <class Reader>
void ReadBody(const Request& request)
{
    Reader().ReadRequest(request);
}

template <class Reader>
void ReadTarget(const Request& request)
{
    try {
        Reader().ReadRequest(request);
    } catch (const std::exception&) {
        // The readers' refusals of a number, a base64 text or UTF-8.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QuietRun quiet;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    Request body;
    body.method = Morvane::Dravik::Http::Method::Put;
    body.target = "/";
    body.body = bytes;
    ReadBody<ChangeUserPathListRequestReader<Protocol::ChangeExcludeListRequest>>(body);
    ReadBody<ChangeUserPathListRequestReader<Protocol::ChangeUserBackupWhitePathListRequest>>(body);
    ReadBody<ChangeUserPathListRequestReader<Protocol::ChangeUserBlackPathListRequest>>(body);
    ReadBody<ChangeUserPathListRequestReader<Protocol::ChangeUserWhitePathListRequest>>(body);
    ReadBody<ChangeUserConnectionListRequestReader<Protocol::ChangeUserBlackConnectionListRequest>>(body);
    ReadBody<ChangeUserConnectionListRequestReader<Protocol::ChangeUserWhiteConnectionListRequest>>(body);
    ReadBody<ChangePolicyRequestReader>(body);
    ReadBody<ConfigRequestReader>(body);
    ReadBody<ChangeSnapshotStorageRequestReader>(body);
    ReadBody<ChangeNetworkFileProtectionSettingsRequestReader>(body);
    ReadBody<UninstallPasswordValidationRequestReader>(body);
    ReadBody<ThreatUserActionRequestReader>(body);
    ReadBody<HeartbeatRequestReader>(body);

    Request target;
    target.method = Morvane::Dravik::Http::Method::Get;
    target.target = bytes;
    ReadTarget<GetGraphsRequestReader>(target);
    ReadTarget<GetHistoryRequestReader>(target);
    ReadTarget<GetIconRequestReader>(target);
    ReadTarget<ThreatAffectedFilesRequestReader>(target);
    ReadTarget<ThreatRestoreStatusRequestReader>(target);
    return 0;
}
