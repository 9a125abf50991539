#pragma once

// A retriever that fetches, with every URL, its detached signature (the URL followed by "." and
// the suffix) through an inner retriever, and reports the content only together with the result
// of checking the signature over the bytes exactly as served.
//
//   SignedUpdatesRetriever signed(std::move(curlRetriever), std::move(rsaSignature), "signed");
//   signed.AddUrl(base + "index", onIndex);   // fetches index and index.signed
//   signed.Start();
//
// A failed transfer of either half, an HTTP error page, a partial body and a signature that
// does not check all reach the completion as retrieved false, with the content as it arrived.
// Threads: as the inner retriever (its completions call into this object, on its thread).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "updates/retrieval/SignatureInterface.h"
#include "updates/retrieval/UpdatesRetrieverInterface.h"

namespace Morvane::Dravik::Tervalis::Updates {

class SignedUpdatesRetriever final : public UpdatesRetrieverInterface {
public:
    SignedUpdatesRetriever(std::unique_ptr<UpdatesRetrieverInterface> inner, std::unique_ptr<SignatureInterface> signature,
                           std::string suffix);
    ~SignedUpdatesRetriever() override;
    SignedUpdatesRetriever(const SignedUpdatesRetriever&) = delete;
    SignedUpdatesRetriever& operator=(const SignedUpdatesRetriever&) = delete;

    bool AddUrl(const std::string& url, Completion completion) override;
    bool Start() override;
    // The inner Cancel (a retrieval whose other half had arrived completes then, with its check);
    // every signed retrieval still waiting is then released without a call.
    void Cancel() override;

private:
    struct SignedRetrieval {
        Completion completion;
        std::optional<std::string> content;
        std::optional<std::string> signature;
        bool last = false;
        // Either half failed its transfer.
        bool failed = false;
    };
    enum class Half { Content, Signature };

    void OnPartRetrieved(std::uint64_t id, Half half, std::string data, bool retrieved, bool last);

    bool closing_ = false;
    std::uint64_t nextId_ = 0;
    std::unique_ptr<UpdatesRetrieverInterface> inner_;
    std::unique_ptr<SignatureInterface> signature_;
    const std::string suffix_;
    std::unordered_map<std::uint64_t, SignedRetrieval> retrievals_;
};

}  // namespace Morvane::Dravik::Tervalis::Updates
