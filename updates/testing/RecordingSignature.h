#pragma once

// Recording fake of Updates::SignatureInterface: a signature verifies when it equals the text
// "signature of " followed by the content (or always / never, as the test sets).
//
//   Testing::RecordingSignature signature;
//   signature.Verify("abc", Testing::RecordingSignature::SignatureOf("abc"));   // true

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updates/retrieval/SignatureInterface.h"

namespace Morvane::Dravik::Tervalis::Updates::Testing {

class RecordingSignature final : public SignatureInterface {
public:
    static std::string SignatureOf(const std::string& content) { return "signature of " + content; }

    bool Verify(const std::string& content, const std::string& signature) override
    {
        calls_.emplace_back(content, signature);
        if (answer_) {
            return *answer_;
        }
        return !content.empty() && signature == SignatureOf(content);
    }

    void AnswerAlways(std::optional<bool> answer) { answer_ = answer; }
    const std::vector<std::pair<std::string, std::string>>& Calls() const { return calls_; }

private:
    std::optional<bool> answer_;
    std::vector<std::pair<std::string, std::string>> calls_;
};

}  // namespace Morvane::Dravik::Tervalis::Updates::Testing
