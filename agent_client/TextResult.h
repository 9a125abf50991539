#pragma once

// The rule by which the entries of Zub.h hand out a text: into the caller's buffer, with the
// required length (the text's length plus one for the terminating zero).
//
//   CopyTextResult(token, buffer, capacity, required);   // *required = size + 1; copied with its zero
//
// *required is set in every case; a capacity below it throws ZubErrorException of code 11 with
// its standard text (and copies nothing), which GuardedEntry then logs and returns.

#include <cstddef>
#include <string_view>

namespace Zub {

void CopyTextResult(std::string_view text, char* buffer, std::size_t capacity, std::size_t* required);

}  // namespace Zub
