// Charset names and values, and text conversion. The charsets of the table
// are converted with tables made at build time (charset_tables.cpp, and
// charset_iso2022jp.h for the stateful ISO-2022-JP), which load nothing at
// run time. iconv, the yardstick of the tables, is in charset_iconv.cpp,
// which only the tests and the fuzz target link.
#include "platform/charset.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "charset_detail.h"

namespace {

namespace detail = platform::charset_detail;

struct Charset {
  int value;
  std::string_view name;
  const char* decode;  // C library name of the charset texts are read as
  const char* encode;  // and of the one they are written as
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

// The table lists the charsets in the order of their values, from 1.
constexpr bool in_value_order() {
  for (size_t i = 0; i < std::size(kCharsets); ++i)
    if (kCharsets[i].value != static_cast<int>(i) + 1) return false;
  return true;
}
static_assert(in_value_order());

const Charset* find_value(int value) {
  if (value >= 1 && static_cast<size_t>(value) <= std::size(kCharsets)) return &kCharsets[value - 1];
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

constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Eight bytes of `p` as one word (in the machine's order: each byte stays
// in a byte of its own).
uint64_t word_at(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Bytes that read the same in every charset of the table: ASCII without
// the escape and shift bytes of the ISO-2022 encodings.
bool plain_bytes(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == 0x1B || c == 0x0E || c == 0x0F) return false;
  }
  return true;
}

// Eight bytes of text, plain as plain_bytes says: a word without a byte
// from 0x80 up and without one below 0x20 is; one with a control byte is
// looked at byte by byte.
bool plain_word(const char* p) {
  const uint64_t w = word_at(p);
  if ((w & kHighBits) != 0) return false;
  // With every byte below 0x80, the subtraction borrows into a byte's high
  // bit only when some byte is below 0x20.
  return ((w - kEveryByte * 0x20) & kHighBits) == 0 || plain_bytes(std::string_view(p, 8));
}

// Text of plain bytes only, which needs no conversion. Looked at eight
// bytes at a time, the last eight overlapping the word before them.
bool plain_ascii(std::string_view text) {
  const size_t n = text.size();
  if (n < 8) return plain_bytes(text);
  for (size_t i = 0; i + 8 < n; i += 8)
    if (!plain_word(text.data() + i)) return false;
  return plain_word(text.data() + n - 8);
}

// The text in UTF-8, invalid bytes replaced: read with the tables, or with
// `other`.
std::string decode(std::string_view text, const Charset* cs, detail::OtherConverter* other) {
  if (!cs || cs->value == MLC_UTF8) return detail::clean_utf8(text);
  if (plain_ascii(text)) return std::string(text);
  if (other) return other->decode(cs->value, cs->decode, text);
  if (cs->value == MLC_ISO_2022_JP) return detail::iso2022jp_decode(text);
  if (const detail::CharsetTable* t = detail::find_table(cs->decode)) return detail::table_decode(*t, text);
  return detail::clean_utf8(text);  // no table (has_tables() is checked by the tests)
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

// `utf8` cut to at most `limit` bytes on a character boundary, stored.
int store_cut(std::string_view utf8, std::span<char> out, size_t limit) {
  size_t end = utf8.size() <= limit ? utf8.size() : limit;
  // Back up to the start of a character.
  while (end > 0 && end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return store(utf8.substr(0, end), out);
}

int text_to_uenc(std::string_view text, std::span<char> out, int from, int to, detail::OtherConverter* other) {
  if (out.empty()) return -1;
  const size_t limit = out.size() - 1;
  const Charset* source = find_value(from);
  const Charset* target = find_value(to);
  // Most texts need no conversion: plain ASCII reads the same in every
  // charset, and valid UTF-8 stays as it is on a UTF-8 page.
  const auto is_utf8 = [](const Charset* cs) { return !cs || cs->value == MLC_UTF8; };
  if (plain_ascii(text) ||
      (is_utf8(source) && is_utf8(target) && detail::valid_utf8_prefix(text) == text.size()))
    return store_cut(text, out, limit);
  const std::string utf8 = decode(text, source, other);
  if (target && target->value != MLC_UTF8 && !plain_ascii(utf8)) {
    if (other) return store(other->encode(target->value, target->encode, utf8, limit), out);
    if (target->value == MLC_ISO_2022_JP) return store(detail::iso2022jp_encode(utf8, limit), out);
    if (const detail::CharsetTable* t = detail::find_table(target->encode))
      return store(detail::table_encode(*t, utf8, limit), out);
  }
  return store_cut(utf8, out, limit);
}

}  // namespace

int MLC_Text2UEnc(std::string_view text, std::span<char> out, int from, int to) {
  return text_to_uenc(text, out, from, to, nullptr);
}

namespace platform::charset_detail {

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

size_t valid_utf8_prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII eight bytes at a time.
    if (i + 8 <= text.size() && (word_at(text.data() + i) & kHighBits) == 0) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_sequence(text.substr(i));
    if (n == 0) break;
    i += n;
  }
  return i;
}

// UTF-8 with every invalid byte replaced by U+FFFD.
std::string clean_utf8(std::string_view text) {
  const size_t valid = valid_utf8_prefix(text);
  if (valid == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  out.append(text.substr(0, valid));
  text.remove_prefix(valid);
  while (!text.empty()) {
    const size_t n = utf8_sequence(text);
    if (n == 0) {
      out += kReplacement;
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

bool has_tables(int value) {
  const Charset* cs = find_value(value);
  if (cs && cs->value == MLC_ISO_2022_JP) return true;  // charset_iso2022jp.h
  return cs && find_table(cs->decode) && find_table(cs->encode);
}

int text_to_uenc_with(std::string_view text, std::span<char> out, int from, int to, OtherConverter& other) {
  return text_to_uenc(text, out, from, to, &other);
}

}  // namespace platform::charset_detail
