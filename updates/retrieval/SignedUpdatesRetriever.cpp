/*
 * Pairs two inner downloads, a content and its signature, into one verified result. AddUrl opens a
 * record under a fresh id and queues both halves, whose callbacks carry only that id;
 * OnPartRetrieved fills the record and, once both halves are in, verifies and calls the
 * completion. The halves may arrive in either order.
 */
#include "updates/retrieval/SignedUpdatesRetriever.h"

#include <utility>

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis::Updates {

SignedUpdatesRetriever::SignedUpdatesRetriever(std::unique_ptr<UpdatesRetrieverInterface> inner,
                                               std::unique_ptr<SignatureInterface> signature, std::string suffix)
    : inner_(std::move(inner)), signature_(std::move(signature)), suffix_(std::move(suffix))
{
}

SignedUpdatesRetriever::~SignedUpdatesRetriever()
{
    // The inner retriever completes what is pending as it goes; those completions call into
    // this object and must find it whole and quiet.
    closing_ = true;
    // Releases the waiting completions without a call. The map is emptied while closing_ already
    // turns late callbacks away, and the inner retriever goes last.
    retrievals_.clear();
    inner_.reset();
}

bool SignedUpdatesRetriever::AddUrl(const std::string& url, Completion completion)
{
    // Callbacks look the record up by id instead of holding a pointer, so one arriving after its
    // record was erased finds nothing.
    const std::uint64_t id = nextId_++;
    retrievals_.emplace(id, SignedRetrieval{std::move(completion), std::nullopt, std::nullopt, false, false});
    bool result = inner_->AddUrl(url, [this, id](std::string data, bool retrieved, bool last) {
        OnPartRetrieved(id, Half::Content, std::move(data), retrieved, last);
    });
    if (result) {
        result = inner_->AddUrl(url + "." + suffix_, [this, id](std::string data, bool retrieved, bool last) {
            OnPartRetrieved(id, Half::Signature, std::move(data), retrieved, last);
        });
    }
    if (!result) {
        retrievals_.erase(id);
    }
    return result;
}

bool SignedUpdatesRetriever::Start()
{
    return inner_->Start();
}

void SignedUpdatesRetriever::Cancel()
{
    // The inner Cancel must come first: its callbacks still need the records to complete them.
    inner_->Cancel();
    retrievals_.clear();
}

void SignedUpdatesRetriever::OnPartRetrieved(std::uint64_t id, Half half, std::string data, bool retrieved, bool last)
{
    if (closing_) {
        return;
    }
    const char* name = half == Half::Content ? "content" : "signature";
    if (!retrieved) {
        LOG_ERROR << "Failed to retrieve " << name << " of signed retrieval ID = " << id;
    }
    const auto found = retrievals_.find(id);
    if (found == retrievals_.end()) {
        LOG_ERROR << "Can't find signed retrieval ID = " << id;
        return;
    }
    SignedRetrieval& retrieval = found->second;
    (half == Half::Content ? retrieval.content : retrieval.signature) = std::move(data);
    // The inner flag may come with either half, so it is kept until the pair is complete.
    if (last) {
        retrieval.last = true;
    }
    if (!retrieved) {
        retrieval.failed = true;
    }
    // Tests arrival, not size: an empty body counts as arrived, and then fails verification.
    if (!retrieval.content || !retrieval.signature) {
        return;
    }
    // Moved out and erased before the call, because the completion may add URLs or cancel and so
    // change the map under the reference.
    SignedRetrieval complete = std::move(retrieval);
    retrievals_.erase(found);
    // A half that failed its transfer never verifies, whatever bytes it holds.
    const bool verified = complete.failed ? false : signature_->Verify(*complete.content, *complete.signature);
    LOG_INFO << "Verification of signed retrieval ID = " << id << ": " << (verified ? "success" : "failure");
    complete.completion(std::move(*complete.content), verified, complete.last);
}

}  // namespace Morvane::Dravik::Tervalis::Updates
