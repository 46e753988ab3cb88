// Texts of a message as UTF-8: charsets, encoded words, transfer encodings.
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "platform/charset.h"
#include "platform/mail_text.h"

namespace message::detail {
namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

using platform::has_jis_escape;
using platform::is_ascii;

using platform::ascii_iequals;

// A charset name iconv may be asked about: a short token of letters,
// digits and "-_.:+" (never a path).
bool iconv_name(std::string_view s) {
  return !s.empty() && s.size() <= 40 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.:+").find(c) != std::string_view::npos;
  });
}

// Text in a charset outside the platform's table through the C library's
// iconv; an invalid byte, or a sequence cut at the end, becomes U+FFFD.
// False when iconv does not know the charset.
bool iconv_to_utf8(std::string_view bytes, std::string_view label, std::string& out) {
  if (!iconv_name(label)) return false;
  const std::string from(label);
  const iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  platform::iconv_append(cd, bytes, out);
  iconv_close(cd);
  // iconv's UTF-8 is valid UTF-8, but make sure of it.
  if (!valid_utf8(out)) out = value_to_utf8(out, MLC_UTF8);
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr std::array<signed char, 256> kBase64 = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  const std::string_view a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < a.size(); ++i) t[static_cast<unsigned char>(a[i])] = static_cast<signed char>(i);
  return t;
}();

// Raw header text (outside encoded words) as UTF-8. Japanese mailers wrote
// ISO-2022-JP into headers without encoded words; it is 7-bit but for its
// escapes.
std::string raw_to_utf8(std::string_view s, std::string_view charset) {
  if (is_ascii(s)) return has_jis_escape(s) ? value_to_utf8(s, MLC_ISO_2022_JP) : std::string(s);
  if (valid_utf8(s)) return std::string(s);
  bool known = true;
  return label_to_utf8(s, charset, MLC_ISO_8859_1, known);
}

// Calls `text(bytes)` for each stretch of plain text and `word(utf8)` for
// each run of encoded words (blanks between two words belong to neither),
// words of one charset joined before conversion since a character may be
// split between them. One pass; each "=?" is looked at once.
template <class Text, class WordRun>
void each_piece(std::string_view s, std::string_view charset, Text&& text, WordRun&& word) {
  size_t plain = 0;  // start of the text not yet handed out
  std::string run;   // bytes of the current run of words, in run_charset
  std::string_view run_charset;
  std::string utf8;  // the current run of words converted so far
  bool in_run = false;
  const auto flush_charset = [&] {
    bool known = true;
    utf8 += label_to_utf8(run, run_charset, MLC_ISO_8859_1, known);
    run.clear();
  };
  const auto end_run = [&] {
    if (!in_run) return;
    flush_charset();
    word(utf8);
    utf8.clear();
    in_run = false;
  };
  size_t i = 0;
  platform::EncodedWord w;
  while (true) {
    const size_t p = s.find("=?", i);
    if (p == std::string_view::npos) break;
    if (!platform::encoded_word_at(s, p, w)) {
      i = p + 2;
      continue;
    }
    const std::string_view between = s.substr(plain, p - plain);
    const bool blanks = std::all_of(between.begin(), between.end(), is_blank);
    if (!(in_run && blanks)) {
      end_run();
      if (!between.empty()) text(raw_to_utf8(between, charset));
    }
    if (in_run && !ascii_iequals(run_charset, w.charset)) flush_charset();
    run_charset = w.charset;
    run += w.bytes;
    in_run = true;
    plain = i = w.end;
  }
  end_run();
  if (plain < s.size()) text(raw_to_utf8(s.substr(plain), charset));
}

}  // namespace

void drop_bidi_controls(std::string& s) {
  const auto control = [](std::string_view t, size_t i) {
    if (i + 3 > t.size() || t[i] != '\xe2') return false;
    const auto b1 = static_cast<unsigned char>(t[i + 1]);
    const auto b2 = static_cast<unsigned char>(t[i + 2]);
    return (b1 == 0x80 && b2 >= 0xaa && b2 <= 0xae) || (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9);
  };
  size_t out = 0;
  for (size_t i = 0; i < s.size();) {
    if (control(s, i)) {
      i += 3;
      continue;
    }
    s[out++] = s[i++];
  }
  s.resize(out);
}

size_t utf8_cut(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s.size();
  // Back to the first byte of the character at the cut, at most three
  // bytes back (text that is not UTF-8 is cut where it is).
  for (size_t back = 0; back <= 3 && back <= limit; ++back) {
    const auto b = static_cast<unsigned char>(s[limit - back]);
    if ((b & 0xC0) != 0x80) return b >= 0xC0 ? limit - back : limit;
  }
  return limit;
}

std::string value_to_utf8(std::string_view bytes, int value) {
  if (bytes.empty()) return {};
  // Each byte gives at most three bytes of UTF-8 (a replacement or a
  // character of the Basic Multilingual Plane); four-byte characters come
  // from four-byte sequences.
  std::string out(bytes.size() * 3 + 8, '\0');
  const int n = MLC_Text2UEnc(bytes, out, value, MLC_UTF8);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string label_to_utf8(std::string_view bytes, std::string_view label, int fallback, bool& known) {
  while (!label.empty() && is_blank(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_blank(label.back())) label.remove_suffix(1);
  const int value = MLC_CharsetWEncToValue(label);
  known = label.empty() || value != MLC_UNKNOWN;
  // ASCII reads the same in the table's charsets (but for the escapes of
  // ISO-2022-JP); a charset outside the table (UTF-16...) may not be ASCII-based.
  if ((value != MLC_UNKNOWN || label.empty()) && is_ascii(bytes) && bytes.find('\x1b') == std::string_view::npos)
    return std::string(bytes);
  if ((value == MLC_UTF8 || value == MLC_US_ASCII || label.empty()) && valid_utf8(bytes)) return std::string(bytes);
  // Text labelled US-ASCII that is not is read as unlabelled text (mislabelled
  // UTF-8, or the common single-byte superset).
  if (value != MLC_UNKNOWN && value != MLC_US_ASCII) return value_to_utf8(bytes, value);
  std::string out;
  if (value == MLC_UNKNOWN && !label.empty()) {
    if (iconv_to_utf8(bytes, label, out)) {
      known = true;
      return out;
    }
    known = false;
  }
  return valid_utf8(bytes) ? std::string(bytes) : value_to_utf8(bytes, fallback);
}

std::string decode_field(std::string_view raw, std::string_view charset, size_t limit) {
  const std::string s = platform::unfold_header(raw);
  std::string out;
  each_piece(
      s, charset, [&out](const std::string& t) { out += t; }, [&out](const std::string& t) { out += t; });
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  const size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  const size_t e = out.find_last_not_of(' ');
  out = out.substr(b, e - b + 1);
  out.resize(utf8_cut(out, limit));
  return out;
}

std::string field_for_parser(std::string_view raw, std::string_view charset) {
  const std::string s = platform::unfold_header(raw);
  std::string out;
  each_piece(
      s, charset, [&out](const std::string& t) { out += t; },
      [&out](const std::string& t) {
        out += "=?UTF-8?B?";
        out += platform::base64_encode(t);
        out += "?=";
      });
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

size_t decode_base64(std::string_view in, std::string* out, bool& damaged) {
  // Written through a pointer into room made beforehand, cut to size at the end.
  const size_t start = out ? out->size() : 0;
  if (out) out->resize(start + in.size() / 4 * 3 + 3);
  char* const base = out ? out->data() + start : nullptr;
  size_t n = 0;
  uint32_t bits = 0;
  int have = 0;  // characters of the current group of four
  // The bytes of a group cut short by padding or by the end of the data;
  // a group of one character carries none.
  const auto end_group = [&] {
    if (have == 1) {
      damaged = true;
    } else if (have == 2) {
      if (base) base[n] = static_cast<char>((bits >> 4) & 0xff);
      n += 1;
    } else if (have == 3) {
      if (base) {
        base[n] = static_cast<char>((bits >> 10) & 0xff);
        base[n + 1] = static_cast<char>((bits >> 2) & 0xff);
      }
      n += 2;
    }
    have = 0;
    bits = 0;
  };
  const auto* const bytes = reinterpret_cast<const unsigned char*>(in.data());
  for (size_t i = 0; i < in.size(); ++i) {
    // Four characters of the alphabet at the start of a group: the common case.
    if (have == 0 && in.size() - i >= 4) {
      const int a = kBase64[bytes[i]], b = kBase64[bytes[i + 1]], c = kBase64[bytes[i + 2]], d = kBase64[bytes[i + 3]];
      if ((a | b | c | d) >= 0) {
        const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                           static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
        if (base) {
          base[n] = static_cast<char>(v >> 16);
          base[n + 1] = static_cast<char>((v >> 8) & 0xff);
          base[n + 2] = static_cast<char>(v & 0xff);
        }
        n += 3;
        i += 3;
        continue;
      }
    }
    const char c = in[i];
    const int v = kBase64[bytes[i]];
    if (v < 0) {
      if (c == '=') {
        end_group();
      } else if (!is_blank(c)) {
        damaged = true;
      }
      continue;
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      if (base) {
        base[n] = static_cast<char>((bits >> 16) & 0xff);
        base[n + 1] = static_cast<char>((bits >> 8) & 0xff);
        base[n + 2] = static_cast<char>(bits & 0xff);
      }
      n += 3;
      have = 0;
      bits = 0;
    }
  }
  end_group();  // a last group without its padding
  if (out) out->resize(start + n);
  return n;
}

size_t decode_quoted_printable(std::string_view in, std::string* out) {
  const size_t start = out ? out->size() : 0;
  if (out) out->resize(start + in.size());
  char* const base = out ? out->data() + start : nullptr;
  size_t n = 0;
  const auto put = [&](char c) {
    if (base) base[n] = c;
    ++n;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    // The text up to the next "=" as it is.
    const void* eq = std::memchr(in.data() + i, '=', in.size() - i);
    const size_t run = eq ? static_cast<size_t>(static_cast<const char*>(eq) - (in.data() + i)) : in.size() - i;
    if (base && run) std::memcpy(base + n, in.data() + i, run);
    n += run;
    i += run;
    if (i >= in.size()) break;
    const char c = in[i];
    if (i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      put(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
      continue;
    }
    // A soft line break: "=", maybe blanks, then the line end.
    size_t j = i + 1;
    while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
    if (j < in.size() && in[j] == '\r' && j + 1 < in.size() && in[j + 1] == '\n') ++j;
    if (j >= in.size() || in[j] == '\n') {
      i = j;
      continue;
    }
    put(c);  // a stray "=" stays as it is
  }
  if (out) out->resize(start + n);
  return n;
}

}  // namespace message::detail
