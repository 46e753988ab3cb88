// Small pieces of reading mail text, shared by the delivery agent and the
// message reader: header field names, ASCII case-blind comparison, and
// the conversion loop over an open iconv descriptor.
#pragma once

#include <iconv.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace platform {

// Equal but for the case of ASCII letters.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&lower](char x, char y) { return lower(x) == lower(y); });
}

// A header field name: printable ASCII other than the blank and ":".
inline bool is_header_field_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > ' ' && u < 0x7f && c != ':';
  });
}

// Converts `bytes` with `cd` (opened to UTF-8), appending to `out`: an
// invalid byte, or a sequence cut at the end, becomes U+FFFD and the
// conversion goes on. The descriptor is set back to its initial state
// first and left there, so that it can be used again.
void iconv_append(iconv_t cd, std::string_view bytes, std::string& out);

}  // namespace platform
