// Small pieces of reading mail text, shared by the delivery agent and the
// message reader, so that both read a header alike: header field names,
// ASCII case-blind comparison, unfolding, encoded words, and the
// conversion loop over an open iconv descriptor.
#pragma once

#include <iconv.h>

#include <algorithm>
#include <cstddef>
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

// Only bytes below 0x80.
inline bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view s);

// `in` in base64 (with "=" padding, no line breaks): for encoded words,
// message bodies and data: URLs.
std::string base64_encode(std::string_view in);

// Header text with its line folds (CR and LF) removed.
std::string unfold_header(std::string_view raw);

// Raw ISO-2022-JP: Japanese mailers wrote it into headers without encoded
// words; it is 7-bit but for these escapes.
inline bool has_jis_escape(std::string_view s) {
  return s.find("\x1b$B") != std::string_view::npos || s.find("\x1b$@") != std::string_view::npos ||
         s.find("\x1b(J") != std::string_view::npos;
}

// The longest encoded word decoded, "=?" to "?=" included. Words are meant
// to be at most 75 bytes; some mailers write a whole short subject as one
// longer word, so there is room for those.
inline constexpr size_t kMaxEncodedWord = 512;

// One encoded word "=?charset[*language]?B|Q?text?=" of a header text.
struct EncodedWord {
  size_t begin = 0;          // where its "=?" starts
  size_t end = 0;            // just after its "?="
  std::string_view charset;  // as written, without the language; points into the text
  std::string bytes;         // the decoded text, in that charset
};

// The encoded word whose "=?" is at `pos` of the unfolded header text `s`,
// looked for over at most kMaxEncodedWord bytes. False when there is none:
// a word that is longer, or whose charset is empty or holds a blank or a
// special character other than ".", whose encoding is not B or Q, whose
// text holds a blank or a "?", or that does not decode, is no word.
bool encoded_word_at(std::string_view s, size_t pos, EncodedWord& word);

// Converts `bytes` with `cd` (opened to UTF-8), appending to `out`: an
// invalid byte, or a sequence cut at the end, becomes U+FFFD and the
// conversion goes on. The descriptor is set back to its initial state
// first and left there, so that it can be used again.
void iconv_append(iconv_t cd, std::string_view bytes, std::string& out);

}  // namespace platform
