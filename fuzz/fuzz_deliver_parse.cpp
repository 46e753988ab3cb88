// The delivery agent's message reader and subject decoder: any bytes are
// read without harm; subjects come out in a known charset, without line
// breaks or zero bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parse.h"
#include "platform/charset.h"

namespace {
void check(const std::string& text, int charset) {
  if (!text.empty() && MLC_CharsetValueToName(charset).empty()) std::abort();
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  deliver::ParsedMessage m;
  deliver::parse_message(bytes, MLC_UTF8, m);
  check(m.subject, m.subject_charset);
  std::string text;
  int charset = -1;
  deliver::decode_subject(bytes, size ? data[0] % 20 : 0, MLC_ISO_8859_1, text, charset);
  check(text, charset);
  return 0;
}
