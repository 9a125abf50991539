#pragma once

// Zub::Error: the service's exception for a failure the library reported, built from the
// zub_error record an entry returned (the record itself stays the caller's to release).
//
//   if (zub_error* error = zub_get_access_token(...)) {
//       const Zub::Error failure(*error);
//       zub_error_free(error);
//       throw failure;                    // failure.Rc() == error's rc, what() == its message
//   }
//
// A NULL text of the record becomes an empty one. For an entry's result at once:
//
//   ThrowIfFailed(zub_set_unit_name("tervalis"));   // releases the record; throws for a code other than 0

#include "agent_client/Zub.h"

#include <cstdint>
#include <exception>
#include <string>

namespace Zub {

class Error : public std::exception {
public:
    explicit Error(const zub_error& record);
    Error(const Error&) = default;
    ~Error() override = default;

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

// Releases the record (none: nothing to do); throws Error for a code other than 0.
void ThrowIfFailed(zub_error* record);

}  // namespace Zub
