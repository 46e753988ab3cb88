// Internals of the CGI request reader shared with its tests.
#pragma once

#include <cstddef>

#include "platform/mstr.h"

namespace platform {

inline constexpr long kDefaultMaxPostSize = 1048576;

enum class PostBody {
  kRead,      // read `length` bytes of body
  kTooLarge,  // refuse the request with 413 and read nothing
};

// Decides what to do with a POST body from its CONTENT_LENGTH. A missing or
// empty length means no body. A length that is not a plain non-negative
// decimal number, or one above `max_post_size`, is refused.
PostBody decide_post_body(OptStr content_length, long max_post_size, size_t& length);

// MAX_POST_SIZE from a configuration value: a plain non-negative decimal
// number, else the default.
long max_post_size_from(OptStr config_value);

}  // namespace platform
