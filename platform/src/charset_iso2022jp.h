// ISO-2022-JP conversion from tables: texts are read as ISO-2022-JP-2 (all
// its designations) and written as plain ISO-2022-JP. The code here is shared
// by the runtime (charset_tables.cpp) and the generator, which runs it on the
// tables it has just made and checks every answer against iconv before it
// writes them out.
//
// Reading. The state is the set designated to G0 (kIsoAscii .. kIsoJis0212)
// and the one designated to G2 (none, ISO-8859-1 or ISO-8859-7 high half),
// both changed by the escape sequences of kIsoDesignations. A byte that is
// not part of one is looked up in the first-byte page of the G0 set:
//   a code point      that character
//   kInvalid          not valid
//   kIsoLead          the first byte of a two-byte code: the second byte
//                     (0x21 .. 0x7E) is looked up at (byte | 0x80) in the page
//                     of the first byte, shaped as the C library's EUC pages
//                     so that equal rows are stored once
// ESC N and a byte is that byte looked up in the page of the G2 set. An ESC
// that starts none of the sequences is a character of its own. The words of
// the table (Iso2022JpTable::decode) are the first-byte page of each G0 set,
// the 32-bit offset of each set's 94 second-byte page numbers, and the pages
// of the two G2 sets.
//
// Writing keeps the set in use (ASCII, JIS X 0201 Roman or JIS X 0208) and
// stays in it while it holds the characters; the page entry of a character is
//   0                 no code
//   0x100 | b         b in ASCII only
//   0x200 | b         b in ASCII and in JIS X 0201 Roman
//   0x300 | b         b in JIS X 0201 Roman only
//   0x8000 and above  the JIS X 0208 code, EUC-shaped (both bytes | 0x80)
// Characters without a code are written as "?", and the text ends in ASCII.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "charset_utf8.h"

namespace platform::charset_detail {

struct Iso2022JpTable {
  std::uint32_t decode;        // 32-bit offset of the reading words
  std::uint32_t encode_index;  // 16-bit offset of the writing page index
  std::uint32_t encode_pages;  // entries in that index
};

enum : std::uint8_t {
  kIsoAscii,
  kIsoJis0208_1978,
  kIsoJis0208,
  kIsoRoman,
  kIsoKatakana,
  kIsoGb2312,
  kIsoKsc5601,
  kIsoJis0212,
  kIsoG0Sets
};
enum : std::uint8_t { kIsoG2None, kIsoLatin1, kIsoGreek };

inline constexpr std::uint16_t kIsoLead = 0xD800;
inline constexpr std::uint16_t kIsoInvalid = 0xFFFF;
// Reading words: [set] first-byte pages, [kIsoG0Sets + set] offsets of the
// second-byte page numbers, [2 * kIsoG0Sets + g2 - 1] the G2 pages.
inline constexpr std::uint32_t kIsoDecodeWords = 2 * kIsoG0Sets + 2;

// The generated table (charset_tables_data.cpp).
extern const Iso2022JpTable kIso2022JpTable;

struct IsoDesignation {
  std::string_view bytes;
  bool g2;            // designates G2, else G0
  std::uint8_t set;
};

inline constexpr IsoDesignation kIsoDesignations[] = {
    {"\x1b(B", false, kIsoAscii},      {"\x1b(J", false, kIsoRoman},
    {"\x1b(I", false, kIsoKatakana},   {"\x1b$@", false, kIsoJis0208_1978},
    {"\x1b$B", false, kIsoJis0208},    {"\x1b$A", false, kIsoGb2312},
    {"\x1b$(C", false, kIsoKsc5601},   {"\x1b$(D", false, kIsoJis0212},
    {"\x1b.A", true, kIsoLatin1},      {"\x1b.F", true, kIsoGreek},
};

namespace iso2022jp {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether an ESC followed by `c` (and then the end of the text) may be the
// start of an escape sequence.
inline bool may_start_escape(unsigned char c) { return c == '(' || c == '$' || c == '.' || c == 'N'; }

// `text` in UTF-8. `Pools` gives the words: u16(offset), u32(offset).
// Invalid sequences become U+FFFD and one byte is passed over; a sequence cut
// by the end becomes one U+FFFD and ends the text. An ESC and one byte that
// starts no escape sequence, at the end, are read as the characters they are
// anywhere else (the C library takes them for a cut escape sequence, losing
// the byte).
template <class Pools>
std::string decode(const Pools& p, const Iso2022JpTable& t, std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::uint8_t set = kIsoAscii;
  std::uint8_t g2 = kIsoG2None;
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c == 0x1B) {
      const std::string_view rest = text.substr(i);
      bool designated = false;
      for (const auto& d : kIsoDesignations) {
        if (rest.substr(0, d.bytes.size()) != d.bytes) continue;
        (d.g2 ? g2 : set) = d.set;
        i += d.bytes.size();
        designated = true;
        break;
      }
      if (designated) continue;
      const size_t left = n - i;
      if (left == 1 || (left == 2 && may_start_escape(s[i + 1])) ||
          (left == 3 && s[i + 1] == '$' && s[i + 2] == '(')) {
        out += kReplacement;
        return out;
      }
      if (left >= 3 && s[i + 1] == 'N') {
        const std::uint16_t e =
            g2 == kIsoG2None ? kIsoInvalid
                             : p.u16(p.u32(t.decode + 2 * kIsoG0Sets + g2 - 1) * 256 + s[i + 2]);
        if (e == kIsoInvalid) {
          out += kReplacement;
          ++i;
        } else {
          append_utf8(out, e);
          i += 3;
        }
        continue;
      }
    }
    const std::uint16_t e = p.u16(p.u32(t.decode + set) * 256 + c);
    if (e == kIsoInvalid) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (e != kIsoLead) {
      append_utf8(out, e);
      ++i;
      continue;
    }
    if (i + 1 == n) {
      out += kReplacement;
      return out;
    }
    const unsigned char c2 = s[i + 1];
    const std::uint16_t cp =
        c2 < 0x21 || c2 > 0x7E ? kIsoInvalid
                               : p.u16(p.u32(p.u32(t.decode + kIsoG0Sets + set) + c - 0x21) * 256 + (c2 | 0x80));
    if (cp == kIsoInvalid) {
      out += kReplacement;
      ++i;
    } else {
      append_utf8(out, cp);
      i += 2;
    }
  }
  return out;
}

// The next code point of UTF-8 `s` at `i` (valid UTF-8; a cut sequence counts
// as one character without a code); advances `i`.
inline std::uint32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + n > s.size()) {
    ++i;
    return 0xFFFFFFFFu;
  }
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += n;
  return cp;
}

// Valid UTF-8 `utf8` in ISO-2022-JP, characters without a code as "?", cut
// after the last whole character whose bytes and the return to ASCII fit in
// `limit` bytes.
template <class Pools>
std::string encode(const Pools& p, const Iso2022JpTable& t, std::string_view utf8, size_t limit) {
  enum { kAscii, kRoman, kJis } set = kAscii;
  std::string out;
  out.reserve(std::min(utf8.size() + 8, limit + 3));
  const auto entry = [&](std::uint32_t cp) -> std::uint16_t {
    if ((cp >> 8) >= t.encode_pages) return 0;
    return p.u16(std::uint32_t{p.u16(t.encode_index + (cp >> 8))} * 256 + (cp & 0xFF));
  };
  const std::uint16_t question = entry('?');
  size_t i = 0;
  while (i < utf8.size()) {
    std::uint16_t e = entry(next_code_point(utf8, i));
    if (e == 0) e = question;
    const size_t before = out.size();
    const auto before_set = set;
    const unsigned kind = e >> 8;
    const auto byte = static_cast<char>(e & 0xFF);
    if ((set == kAscii && (kind == 1 || kind == 2)) || (set == kRoman && (kind == 2 || kind == 3))) {
      out += byte;
    } else if (set == kJis && e >= 0x8000) {
      out += static_cast<char>((e >> 8) & 0x7F);
      out += static_cast<char>(e & 0x7F);
    } else if (kind == 1 || kind == 2) {
      out += "\x1b(B";
      out += byte;
      set = kAscii;
    } else if (kind == 3) {
      out += "\x1b(J";
      out += byte;
      set = kRoman;
    } else {
      out += "\x1b$B";
      out += static_cast<char>((e >> 8) & 0x7F);
      out += static_cast<char>(e & 0x7F);
      set = kJis;
    }
    if (out.size() + (set == kAscii ? 0 : 3) > limit) {
      out.resize(before);
      set = before_set;
      break;
    }
  }
  if (set != kAscii) out += "\x1b(B";
  return out;
}

}  // namespace iso2022jp

}  // namespace platform::charset_detail
