// Charset names and values, and text conversion. The charsets of the table
// are converted with tables made at build time (charset_tables.cpp, and
// charset_iso2022jp.h for the stateful ISO-2022-JP), which load nothing at
// run time; iconv is kept as the yardstick of the tables
// (charset_detail::text_to_uenc_iconv).
#include "platform/charset.h"

#include <iconv.h>

#include <array>
#include <iterator>
#include <memory>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "charset_detail.h"
#include "charset_iso2022jp.h"

namespace {

namespace detail = platform::charset_detail;

struct Charset {
  int value;
  std::string_view name;
  const char* decode;  // iconv name used to read texts of this charset
  const char* encode;  // iconv name used to write them
  std::string_view aliases;  // blank-separated, lower case
};

constexpr Charset kCharsets[] = {
    {MLC_US_ASCII, "US-ASCII", "ASCII", "ASCII", "ascii us ansi_x3.4-1968 iso646-us"},
    {MLC_BIG5, "Big5", "BIG5-HKSCS", "BIG5-HKSCS", "big-5 cn-big5 x-x-big5 big5-hkscs cp950"},
    {MLC_GB2312, "GB2312", "GB18030", "GBK", "gb_2312-80 euc-cn csgb2312 chinese"},
    {MLC_SHIFT_JIS, "Shift_JIS", "CP932", "CP932",
     "shift-jis sjis x-sjis ms_kanji csshiftjis windows-31j cp932"},
    {MLC_EUC_JP, "EUC-JP", "EUC-JP-MS", "EUC-JP-MS", "eucjp x-euc-jp cseucpkdfmtjapanese"},
    {MLC_ISO_2022_JP, "ISO-2022-JP", "ISO-2022-JP-2", "ISO-2022-JP", "csiso2022jp iso2022jp"},
    {MLC_EUC_KR, "EUC-KR", "CP949", "CP949", "euckr ks_c_5601-1987 ksc5601 cp949 windows-949 uhc"},
    {MLC_UTF8, "UTF-8", "UTF-8", "UTF-8", "utf8 unicode-1-1-utf-8"},
    {MLC_ISO_8859_1, "ISO-8859-1", "CP1252", "CP1252", "iso8859-1 iso_8859-1 latin1 l1 cp819"},
    {MLC_ISO_8859_2, "ISO-8859-2", "ISO-8859-2", "ISO-8859-2", "iso8859-2 iso_8859-2 latin2 l2"},
    {MLC_ISO_8859_3, "ISO-8859-3", "ISO-8859-3", "ISO-8859-3", "iso8859-3 iso_8859-3 latin3 l3"},
    {MLC_ISO_8859_4, "ISO-8859-4", "ISO-8859-4", "ISO-8859-4", "iso8859-4 iso_8859-4 latin4 l4"},
    {MLC_GBK, "GBK", "GB18030", "GBK", "x-gbk cp936 ms936 windows-936"},
    {MLC_GB18030, "GB18030", "GB18030", "GB18030", ""},
    {MLC_WINDOWS_1252, "Windows-1252", "CP1252", "CP1252", "cp1252 x-cp1252"},
    {MLC_KOI8_R, "KOI8-R", "KOI8-R", "KOI8-R", "koi8 cskoi8r"},
    {MLC_WINDOWS_1251, "Windows-1251", "CP1251", "CP1251", "cp1251 x-cp1251"},
    {MLC_ISO_8859_15, "ISO-8859-15", "ISO-8859-15", "ISO-8859-15",
     "iso8859-15 iso_8859-15 latin-9 latin9"},
};

const Charset* find_value(int value) {
  for (const auto& c : kCharsets)
    if (c.value == value) return &c;
  return nullptr;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// count as invalid).
size_t utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
  else if (b0 == 0xE0) { n = 3; lo = 0xA0; }
  else if (b0 >= 0xE1 && b0 <= 0xEC) n = 3;
  else if (b0 == 0xED) { n = 3; hi = 0x9F; }
  else if (b0 >= 0xEE && b0 <= 0xEF) n = 3;
  else if (b0 == 0xF0) { n = 4; lo = 0x90; }
  else if (b0 >= 0xF1 && b0 <= 0xF3) n = 4;
  else if (b0 == 0xF4) { n = 4; hi = 0x8F; }
  else return 0;
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// UTF-8 with every invalid byte replaced by U+FFFD.
std::string clean_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = utf8_sequence(text);
    if (n == 0) {
      out += kReplacementUtf8;
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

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

enum class Use { kDecode, kEncode, kCheck };

// Cached descriptors: [charset index][use]; kCheck decodes too, for the
// check in decode().
Converter* converter(const Charset& cs, Use use) {
  constexpr size_t kCount = std::size(kCharsets);
  static std::array<std::array<std::unique_ptr<Converter>, 3>, kCount> cache;
  const auto index = static_cast<size_t>(&cs - kCharsets);
  auto& slot = cache[index][static_cast<size_t>(use)];
  if (!slot) slot = use == Use::kEncode ? std::make_unique<Converter>(cs.encode, "UTF-8")
                                        : std::make_unique<Converter>("UTF-8", cs.decode);
  return slot->ok() ? slot.get() : nullptr;
}

// Whether iconv refuses the last character of `taken`, bytes it has just
// stepped over: it stops at the start of what it refuses, except for a few
// codes (CP949's A2E8) that it refuses after passing them. Decoding goes on
// after those without passing over one more byte, which would lose the
// character after them.
bool refused_at_end(const Charset& cs, std::string_view taken) {
  // The state of a stateful charset at the start of `taken` is not known
  // here; its converter stops where it should.
  if (taken.empty() || cs.value == MLC_ISO_2022_JP) return false;
  Converter* check = converter(cs, Use::kCheck);
  if (!check) return false;
  check->reset();
  std::string ignored;
  return check->run(taken, ignored) == EILSEQ;
}

// Text that reads the same in every charset of the table: ASCII without the
// escape and shift bytes of the ISO-2022 encodings. It needs no conversion.
bool plain_ascii(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == 0x1B || c == 0x0E || c == 0x0F) return false;
  }
  return true;
}

// The text in UTF-8, invalid bytes replaced.
std::string decode(std::string_view text, const Charset* cs, bool tables) {
  if (!cs || cs->value == MLC_UTF8) return clean_utf8(text);
  if (plain_ascii(text)) return std::string(text);
  const bool iso2022jp = cs->value == MLC_ISO_2022_JP;
  if (iso2022jp && tables) return detail::iso2022jp_decode(text);
  if (const detail::CharsetTable* t = tables ? detail::find_table(cs->decode) : nullptr)
    return detail::table_decode(*t, text);
  Converter* cv = converter(*cs, Use::kDecode);
  if (!cv) return clean_utf8(text);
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
        !detail::iso2022jp::may_start_escape(static_cast<unsigned char>(text[1]))) {
      out += '\x1b';
      text.remove_prefix(1);
      continue;
    }
    out += kReplacementUtf8;
    if (err != EILSEQ || text.empty()) break;  // an incomplete sequence at the end
    if (!refused_at_end(*cs, before.substr(0, before.size() - text.size()))) text.remove_prefix(1);
  }
  cv->flush(out);
  // The converters write valid UTF-8; this only guards against one that
  // would not.
  return clean_utf8(out);
}

// UTF-8 text (valid) in the target charset, characters it cannot hold as "?".
std::string encode(std::string_view utf8, Converter& cv) {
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

int store(std::string_view text, std::span<char> out) {
  std::memcpy(out.data(), text.data(), text.size());
  out[text.size()] = '\0';
  return static_cast<int>(text.size());
}

}  // namespace

int MLC_CharsetWEncToValue(std::string_view name) {
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  if (name.empty()) return MLC_UNKNOWN;
  for (const auto& c : kCharsets) {
    if (same_name(name, c.name)) return c.value;
    std::string_view rest = c.aliases;
    while (!rest.empty()) {
      const size_t blank = rest.find(' ');
      if (same_name(name, rest.substr(0, blank))) return c.value;
      if (blank == std::string_view::npos) break;
      rest.remove_prefix(blank + 1);
    }
  }
  return MLC_UNKNOWN;
}

std::string_view MLC_CharsetValueToName(int value) {
  const Charset* cs = find_value(value);
  return cs ? cs->name : std::string_view();
}

namespace {

int text_to_uenc(std::string_view text, std::span<char> out, int from, int to, bool tables) {
  if (out.empty()) return -1;
  const size_t limit = out.size() - 1;
  const std::string utf8 = decode(text, find_value(from), tables);
  const Charset* target = find_value(to);
  const bool convert = target && target->value != MLC_UTF8 && !plain_ascii(utf8);
  if (convert && tables && target->value == MLC_ISO_2022_JP)
    return store(detail::iso2022jp_encode(utf8, limit), out);
  if (const detail::CharsetTable* t = convert && tables ? detail::find_table(target->encode) : nullptr)
    return store(detail::table_encode(*t, utf8, limit), out);
  Converter* cv = convert ? converter(*target, Use::kEncode) : nullptr;

  if (!cv) {
    size_t end = utf8.size() <= limit ? utf8.size() : limit;
    // Back up to the start of a character.
    while (end > 0 && end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    return store(std::string_view(utf8).substr(0, end), out);
  }

  const std::string whole = encode(utf8, *cv);
  if (whole.size() <= limit) return store(whole, out);
  // Too long: the longest prefix of whole characters whose conversion, with
  // its return to the initial state, fits.
  std::vector<size_t> ends;  // character ends in the UTF-8 text
  for (size_t i = 0; i < utf8.size();) {
    const size_t n = utf8_sequence(std::string_view(utf8).substr(i));
    i += n ? n : 1;
    ends.push_back(i);
  }
  size_t lo = 0;  // characters known to fit
  size_t hi = ends.size();  // characters known not to fit
  std::string best;
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    std::string part = encode(std::string_view(utf8).substr(0, ends[mid - 1]), *cv);
    if (part.size() <= limit) {
      lo = mid;
      best = std::move(part);
    } else {
      hi = mid;
    }
  }
  return store(best, out);
}

}  // namespace

int MLC_Text2UEnc(std::string_view text, std::span<char> out, int from, int to) {
  return text_to_uenc(text, out, from, to, true);
}

namespace platform::charset_detail {

bool has_tables(int value) {
  const Charset* cs = find_value(value);
  if (cs && cs->value == MLC_ISO_2022_JP) return true;  // charset_iso2022jp.h
  return cs && find_table(cs->decode) && find_table(cs->encode);
}

int text_to_uenc_iconv(std::string_view text, std::span<char> out, int from, int to) {
  return text_to_uenc(text, out, from, to, false);
}

}  // namespace platform::charset_detail
