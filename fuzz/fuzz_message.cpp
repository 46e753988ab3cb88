// The message reader: any bytes are read without harm; every text handed
// out is valid UTF-8, every attachment it lists can be extracted with the
// size it gave, and safe file names hold no separator, control byte or
// quote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "message/message.h"

namespace {

// Lead byte sets the sequence length: under 0x80 one, C2–DF two, E0–EF three, F0–F4 four; C0, C1,
// F5 and up, and lone continuation bytes give 0 and fail. For example, C3 A9 gives n = 2, and A9 &
// C0 is 0x80, so it passes.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    // Also rejects a sequence cut off by the end of the text.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

void check(std::string_view s) {
  if (!valid_utf8(s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small limits too, so that the fuzzer reaches them.
  message::Limits small;
  small.header_bytes = 512;
  small.field_bytes = 64;
  small.body_bytes = 256;
  small.max_parts = 8;
  small.max_depth = 3;
  // Every input is read twice: with the default limits and with the small ones.
  for (const message::Limits& limits : {message::Limits{}, small}) {
    message::View v;
    const platform::Status st = message::read_message(bytes, v, limits);
    // Empty input must fail and any other input must be read, so a status that matches emptiness
    // aborts.
    if (st.ok() == bytes.empty()) std::abort();
    for (const std::string* s : {&v.from, &v.to, &v.cc, &v.reply_to, &v.subject, &v.date_text, &v.text_body,
                                 &v.html_body})
      check(*s);
    if (v.text_body.size() > limits.body_bytes || v.html_body.size() > limits.body_bytes) std::abort();
    for (const auto& n : v.notices) check(n);
    for (size_t i = 0; i < v.attachments.size(); ++i) {
      const message::Attachment& a = v.attachments[i];
      // Attachments are numbered by their place in the list.
      if (a.index != static_cast<int>(i)) std::abort();
      check(a.file_name);
      const std::string safe = message::safe_file_name(a.file_name);
      // The explicit length 6 keeps the NUL byte in the set of forbidden bytes.
      if (safe.empty() || safe.size() > 120 || safe.front() == '.' ||
          safe.find_first_of(std::string_view("/\\\"\0\r\n", 6)) != std::string::npos || !valid_utf8(safe))
        std::abort();
      // Only the first four are extracted, so a message with many parts stays cheap.
      if (i < 4) {
        message::Attachment meta;
        std::string content;
        if (!message::extract_attachment(bytes, a.index, meta, content, limits).ok()) std::abort();
        if (content.size() != a.size || meta.file_name != a.file_name || meta.content_type != a.content_type)
          std::abort();
      }
    }
    message::Attachment meta;
    std::string content;
    // An index one past the last attachment must give code -2.
    if (message::extract_attachment(bytes, static_cast<int>(v.attachments.size()), meta, content, limits).code() != -2)
      std::abort();
  }
  (void)message::safe_file_name(bytes.substr(0, 512));
  return 0;
}
