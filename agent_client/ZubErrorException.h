#pragma once

// The library's internal failure: a code of Zub.h with what the agent core's answer said.
//
//   throw ZubErrorException(ZUB_INCORRECT_CREDENTIALS, "unauthorized", "Auth", "INVALID_CLIENT", 401);
//
// Operations throw it; the entries of Zub.h turn it into a zub_error record (ErrorRecord.h,
// EntryGuards.h). what() is the message, which may be empty.

#include <cstdint>
#include <exception>
#include <string>

namespace Zub {

class ZubErrorException : public std::exception {
public:
    ZubErrorException(std::int32_t rc, std::string message, std::string domain = {}, std::string code = {},
                      std::int32_t httpCode = 0);

    const char* what() const noexcept override { return message_.c_str(); }

    std::int32_t Rc() const noexcept { return rc_; }
    const std::string& Message() const noexcept { return message_; }
    const std::string& Domain() const noexcept { return domain_; }
    const std::string& Code() const noexcept { return code_; }
    std::int32_t HttpCode() const noexcept { return httpCode_; }

private:
    std::int32_t rc_;
    std::string message_;
    std::string domain_;
    std::string code_;
    std::int32_t httpCode_;
};

}  // namespace Zub
