// MLC_Text2UEnc done with the C library's iconv alone: the yardstick of the
// conversion tables in the tests and the fuzz target. Nothing else calls it,
// so programs link none of it (nor iconv).
#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "charset_detail.h"
#include "charset_iso2022jp.h"
#include "platform/charset.h"

namespace platform::charset_detail {

namespace {

// A conversion descriptor, opened once per process and direction.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  void reset() { ::iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

  // Converts as much of `in` as iconv takes, appending to `out`. Returns 0
  // when all was taken, else the errno that stopped it (EILSEQ, EINVAL).
  int run(std::string_view& in, std::string& out) {
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    int result = 0;
    for (;;) {
      const size_t room = src_left * 4 + 32;
      const size_t used = out.size();
      out.resize(used + room);
      char* dst = out.data() + used;
      size_t dst_left = room;
      const size_t r = ::iconv(cd_, &src, &src_left, &dst,
                               &dst_left);
      out.resize(used + (room - dst_left));
      if (r != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) continue;
      result = errno;
      break;
    }
    in.remove_prefix(in.size() - src_left);
    return result;
  }

  // Writes the shift sequence that returns a stateful output to its
  // initial state.
  void flush(std::string& out) {
    std::array<char, 32> tail{};
    char* dst = tail.data();
    size_t left = tail.size();
    ::iconv(cd_, nullptr, nullptr, &dst, &left);
    out.append(tail.data(), tail.size() - left);
  }

 private:
  iconv_t cd_;
};

// Text that needs no conversion (as in charset.cpp).
bool plain_ascii(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == 0x1B || c == 0x0E || c == 0x0F) return false;
  }
  return true;
}

class Iconv final : public OtherConverter {
 public:
  std::string decode(int value, const char* name, std::string_view text) override {
    Converter* cv = converter(value, name, Use::kDecode);
    if (!cv) return clean_utf8(text);
    const bool iso2022jp = value == MLC_ISO_2022_JP;
    cv->reset();
    std::string out;
    out.reserve(text.size() * 2);
    while (!text.empty()) {
      const std::string_view before = text;
      const int err = cv->run(text, out);
      if (err == 0) break;
      // iconv takes an ESC and one byte at the end for a cut escape sequence
      // even when the byte starts none; they are read as anywhere else.
      if (iso2022jp && err == EINVAL && text.size() == 2 && text[0] == '\x1b' &&
          !iso2022jp::may_start_escape(static_cast<unsigned char>(text[1]))) {
        out += '\x1b';
        text.remove_prefix(1);
        continue;
      }
      out += kReplacement;
      if (err != EILSEQ || text.empty()) break;  // an incomplete sequence at the end
      // The state of a stateful charset at the start of what was taken is
      // not known here; its converter stops where it should.
      if (iso2022jp || !refused_at_end(value, name, before.substr(0, before.size() - text.size())))
        text.remove_prefix(1);
    }
    cv->flush(out);
    // The converters write valid UTF-8; this only guards against one that
    // would not.
    return clean_utf8(out);
  }

  std::string encode(int value, const char* name, std::string_view utf8, size_t limit) override {
    Converter* cv = converter(value, name, Use::kEncode);
    if (!cv) return std::string();
    std::string whole = encode_all(utf8, *cv);
    if (whole.size() <= limit) return whole;
    // Too long: the longest prefix of whole characters whose conversion, with
    // its return to the initial state, fits.
    std::vector<size_t> ends;  // character ends in the UTF-8 text
    for (size_t i = 0; i < utf8.size();) {
      const size_t n = utf8_sequence(utf8.substr(i));
      i += n ? n : 1;
      ends.push_back(i);
    }
    size_t lo = 0;            // characters known to fit
    size_t hi = ends.size();  // characters known not to fit
    std::string best;
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      std::string part = encode_all(utf8.substr(0, ends[mid - 1]), *cv);
      if (part.size() <= limit) {
        lo = mid;
        best = std::move(part);
      } else {
        hi = mid;
      }
    }
    return best;
  }

 private:
  enum class Use { kDecode, kEncode, kCheck };

  // Descriptors opened once per charset value and use; kCheck decodes too,
  // for refused_at_end().
  Converter* converter(int value, const char* name, Use use) {
    if (value < 0 || value >= kValues) return nullptr;
    auto& slot = cache_[static_cast<size_t>(value)][static_cast<size_t>(use)];
    if (!slot) slot = use == Use::kEncode ? std::make_unique<Converter>(name, "UTF-8")
                                          : std::make_unique<Converter>("UTF-8", name);
    return slot->ok() ? slot.get() : nullptr;
  }

  // Whether iconv refuses the last character of `taken`, bytes it has just
  // stepped over: it stops at the start of what it refuses, except for a few
  // codes (CP949's A2E8) that it refuses after passing them. Decoding goes on
  // after those without passing over one more byte, which would lose the
  // character after them.
  bool refused_at_end(int value, const char* name, std::string_view taken) {
    if (taken.empty()) return false;
    Converter* check = converter(value, name, Use::kCheck);
    if (!check) return false;
    check->reset();
    std::string ignored;
    return check->run(taken, ignored) == EILSEQ;
  }

  // UTF-8 text (valid) in the target charset, characters it cannot hold as "?".
  static std::string encode_all(std::string_view utf8, Converter& cv) {
    if (plain_ascii(utf8)) return std::string(utf8);
    cv.reset();
    std::string out;
    out.reserve(utf8.size() + 16);
    while (!utf8.empty()) {
      const int err = cv.run(utf8, out);
      if (err == 0 || utf8.empty()) break;
      const size_t n = utf8_sequence(utf8);
      utf8.remove_prefix(n ? n : 1);
      std::string_view question = "?";
      cv.run(question, out);
    }
    cv.flush(out);
    return out;
  }

  static constexpr int kValues = MLC_ISO_8859_15 + 1;
  std::array<std::array<std::unique_ptr<Converter>, 3>, kValues> cache_;
};

}  // namespace

int text_to_uenc_iconv(std::string_view text, std::span<char> out, int from, int to) {
  static Iconv iconv;
  return text_to_uenc_with(text, out, from, to, iconv);
}

}  // namespace platform::charset_detail
