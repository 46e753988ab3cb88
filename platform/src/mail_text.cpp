#include "platform/mail_text.h"

#include <array>
#include <cerrno>

namespace platform {

void iconv_append(iconv_t cd, std::string_view bytes, std::string& out) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  std::array<char, 4096> chunk;
  for (bool flushed = false; !flushed;) {
    char* o = chunk.data();
    size_t o_left = chunk.size();
    size_t r = 0;
    if (in_left > 0) {
      r = ::iconv(cd, &in, &in_left, &o, &o_left);
    } else {
      r = ::iconv(cd, nullptr, nullptr, &o, &o_left);  // back to the initial state
      flushed = r != static_cast<size_t>(-1);
    }
    const int err = errno;
    out.append(chunk.data(), static_cast<size_t>(o - chunk.data()));
    if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
    if (err == EILSEQ && in_left > 0) {
      out += kReplacement;
      ++in;
      --in_left;
    } else if (err == EINVAL && in_left > 0) {
      out += kReplacement;
      in_left = 0;
    } else {
      break;
    }
  }
}

}  // namespace platform
