#pragma once

// The failure of a step that calls the RSA library (OpenSSL): its text is OpenSSL's text for the
// oldest error queued on this thread, for example
// "error:1E08010C:DECODER routines::unsupported". Making the exception empties the thread's
// queue, so that a later failure does not report an earlier one. When nothing was queued the
// text is the fallback that the throwing step names.
//
//   if (EVP_DigestSignInit(...) != 1) throw RsaException("digest sign init failed");

#include <exception>
#include <string>

namespace Zub {

class RsaException : public std::exception {
public:
    explicit RsaException(const char* fallback);

    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace Zub
