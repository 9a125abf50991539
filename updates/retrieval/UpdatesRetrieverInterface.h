#pragma once

// Fetches a batch of URLs and hands each body to its completion.
//
//   retriever.AddUrl("https://cdn.example/u/index", [](std::string content, bool retrieved, bool last) { ... });
//   retriever.AddUrl("https://cdn.example/u/index.signed", ...);
//   if (!retriever.Start()) { ... }            // one operation over everything added
//   retriever.Cancel();                        // every pending completion runs with retrieved false
//
// Each added URL's completion runs exactly once per operation: with the body and true when the
// transfer (and, for a signed retriever, the signature) succeeded, otherwise with what arrived
// and false. The completion with last set is the final one of the operation; it may add URLs
// and start the next operation on the same retriever. Implementations say on which thread
// completions run; none is safe for use from two threads.

#include <functional>
#include <string>

namespace Morvane::Dravik::Tervalis::Updates {

class UpdatesRetrieverInterface {
public:
    // content (handed over), retrieved (and verified), last completion of the operation.
    using Completion = std::function<void(std::string content, bool retrieved, bool last)>;

    virtual ~UpdatesRetrieverInterface() = default;
    // Queues the URL; false (the completion dropped without a call) when it cannot be queued.
    virtual bool AddUrl(const std::string& url, Completion completion) = 0;
    // Starts one operation over every queued URL; false when nothing could be started.
    virtual bool Start() = 0;
    // Ends the running operation, completing what is pending with failure, and forgets URLs
    // queued for an operation that never started.
    virtual void Cancel() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Updates
