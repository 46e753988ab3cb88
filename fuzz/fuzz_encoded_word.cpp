// The delivery agent's encoded-word scan: any text is read in one pass. The
// words found are in order, apart, at most kMaxEncodedWord bytes each, and
// each one read on its own gives the same word; from no "=?" left as text
// does a word start. The subject made from the text is in a known charset,
// without line breaks or zero bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parse.h"
#include "platform/charset.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// True when a word is found at the very start of `s`.
bool word_starts(std::string_view s) {
  const auto words = deliver::find_encoded_words(s.substr(0, deliver::kMaxEncodedWord));
  return !words.empty() && words.front().begin == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto words = deliver::find_encoded_words(text);
  size_t at = 0;  // the end of the last word
  for (const auto& w : words) {
    require(w.begin >= at && w.begin < w.end && w.end <= text.size());
    const std::string_view source = text.substr(w.begin, w.end - w.begin);
    require(source.size() <= deliver::kMaxEncodedWord && source.starts_with("=?") && source.ends_with("?="));
    require(!w.charset.empty() && w.charset.data() > text.data() + w.begin && w.charset.data() < text.data() + w.end);
    const auto alone = deliver::find_encoded_words(source);
    require(alone.size() == 1 && alone[0].begin == 0 && alone[0].end == source.size() &&
            alone[0].charset == w.charset && alone[0].bytes == w.bytes);
    // No word starts in the text before this one.
    for (size_t p = text.find("=?", at); p < w.begin; p = text.find("=?", p + 1)) require(!word_starts(text.substr(p)));
    at = w.end;
  }
  for (size_t p = text.find("=?", at); p != std::string_view::npos; p = text.find("=?", p + 1))
    require(!word_starts(text.substr(p)));

  std::string subject;
  int charset = -1;
  deliver::decode_subject(text, MLC_UNKNOWN, MLC_UTF8, subject, charset, text.size());
  require(subject.empty() || !MLC_CharsetValueToName(charset).empty());
  require(subject.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  return 0;
}
