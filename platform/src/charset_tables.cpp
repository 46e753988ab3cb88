// Table-driven conversion between the charsets and UTF-8. The tables are
// constant data made at build time (charset_tables.h describes them); a
// conversion reads only the rows and pages of the characters it meets.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "charset_detail.h"
#include "charset_iso2022jp.h"
#include "charset_tables.h"
#include "charset_utf8.h"

namespace platform::charset_detail {

namespace {

constexpr std::uint32_t kNoCode = 0xFFFFFFFFu;

const std::uint16_t* u16(std::uint32_t offset) { return webmail_charset_u16 + offset; }
const std::uint32_t* u32(std::uint32_t offset) { return webmail_charset_u32 + offset; }

// Runs of three words (start, start of the other side, length) sorted by
// start: the other side of `key`, kNoCode when no run holds it.
std::uint32_t run_lookup(const std::uint32_t* runs, std::uint32_t count, std::uint32_t key) {
  std::uint32_t lo = 0;
  std::uint32_t hi = count;  // first run starting after key
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (runs[mid * 3] <= key) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) return kNoCode;
  const std::uint32_t* run = runs + (lo - 1) * 3;
  return key - run[0] < run[2] ? run[1] + (key - run[0]) : kNoCode;
}

// The code point of a four-byte GB18030 sequence, kNoCode when it has none.
std::uint32_t four_byte(const CharsetTable& t, const unsigned char* s) {
  if (s[2] < 0x81 || s[2] > 0xFE || s[3] < 0x30 || s[3] > 0x39) return kNoCode;
  const std::uint32_t index =
      ((static_cast<std::uint32_t>(s[0] - 0x81) * 10 + static_cast<std::uint32_t>(s[1] - 0x30)) * 126 +
       static_cast<std::uint32_t>(s[2] - 0x81)) * 10 + static_cast<std::uint32_t>(s[3] - 0x30);
  return run_lookup(u32(t.decode_runs), t.decode_run_count, index);
}

// The next character of valid UTF-8 at `s[i]`; advances `i`.
std::uint32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + n > s.size()) {  // not valid UTF-8: taken as a character without a code
    ++i;
    return kNoCode;
  }
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += n;
  return cp;
}

// The writing entry of `cp` (see charset_tables.h).
std::uint16_t entry_of(const CharsetTable& t, std::uint32_t cp) {
  const std::uint32_t page = cp >> 8;
  if (page >= t.encode_pages) return 0;
  return u16(std::uint32_t{*u16(t.encode_index + page)} * 256)[cp & 0xFF];
}

// The bytes of `cp` into `b`; their count, or -1 when it has no code.
int code_of(const CharsetTable& t, std::uint32_t cp, std::uint16_t e, char* b) {
  if (e == kNothing) return 0;
  if (e >= 0x8000) {
    b[0] = static_cast<char>(e >> 8);
    b[1] = static_cast<char>(e & 0xFF);
    return 2;
  }
  if (e >= 0x200) {
    b[0] = static_cast<char>(t.prefix3);
    b[1] = static_cast<char>((e >> 8) | 0x80);
    b[2] = static_cast<char>(e & 0xFF);
    return 3;
  }
  if (e >= 0x100) {
    b[0] = static_cast<char>(e & 0xFF);
    return 1;
  }
  if (t.encode_run_count == 0 || cp == kNoCode) return -1;
  std::uint32_t index = run_lookup(u32(t.encode_runs), t.encode_run_count, cp);
  if (index == kNoCode) return -1;
  b[3] = static_cast<char>(0x30 + index % 10);
  index /= 10;
  b[2] = static_cast<char>(0x81 + index % 126);
  index /= 126;
  b[1] = static_cast<char>(0x30 + index % 10);
  b[0] = static_cast<char>(0x81 + index / 10);
  return 4;
}

// The pools as the ISO-2022-JP code reads them.
struct Pools {
  std::uint16_t u16(size_t offset) const { return webmail_charset_u16[offset]; }
  std::uint32_t u32(size_t offset) const { return webmail_charset_u32[offset]; }
};

}  // namespace

std::string iso2022jp_decode(std::string_view text) {
  return iso2022jp::decode(Pools{}, kIso2022JpTable, text);
}

std::string iso2022jp_encode(std::string_view utf8, size_t limit) {
  return iso2022jp::encode(Pools{}, kIso2022JpTable, utf8, limit);
}

const CharsetTable* find_table(std::string_view name) {
  for (size_t i = 0; i < kCharsetTableCount; ++i)
    if (name == kCharsetTables[i].name) return &kCharsetTables[i];
  return nullptr;
}

std::string table_decode(const CharsetTable& t, std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const std::uint32_t* states = u32(t.states);
  size_t i = 0;  // start of the character being read
  while (i < n) {
    std::uint32_t state = 0;
    size_t j = i;  // next byte of it
    for (;;) {
      if (j == n) {  // cut inside a character: one replacement, and the end
        out += kReplacement;
        return out;
      }
      const std::uint16_t e = u16(states[2 * state] * 256)[s[j++]];
      if (e == kInvalid) {
        out += kReplacement;
        ++i;
        break;
      }
      if (e < kEscape || e >= 0xE000) {
        append_utf8(out, e);
        i = j;
        break;
      }
      const std::uint32_t x = u32(states[2 * state + 1])[e - kEscape];
      if (x < 0x110000) {
        append_utf8(out, x);
        i = j;
      } else if (x & kNextState) {
        state = x & ~kNextState;
        continue;
      } else if (x & kPair) {
        append_utf8(out, *u32(x & ~kPair));
        append_utf8(out, *u32((x & ~kPair) + 1));
        i = j;
      } else if (x == kInvalidWhole) {
        out += kReplacement;
        i = j;
      } else {  // kFourByte
        if (n - i < 4) {
          out += kReplacement;
          return out;
        }
        const std::uint32_t cp = four_byte(t, s + i);
        if (cp == kNoCode) {
          out += kReplacement;
          ++i;
        } else {
          append_utf8(out, cp);
          i += 4;
        }
      }
      break;
    }
  }
  return out;
}

std::string table_encode(const CharsetTable& t, std::string_view utf8, size_t limit) {
  std::string out;
  out.reserve(std::min(utf8.size(), limit));
  const std::uint32_t* pairs = u32(t.pairs);
  char b[4];
  size_t i = 0;
  while (i < utf8.size()) {
    const std::uint32_t cp = next_code_point(utf8, i);
    const std::uint16_t e = cp == kNoCode ? std::uint16_t{0} : entry_of(t, cp);
    int n = code_of(t, cp, e, b);
    if (n < 0) {
      b[0] = '?';
      n = 1;
    }
    // A character written together with the next one.
    bool last = false;
    for (std::uint32_t p = 0; p < t.pair_count && i < utf8.size(); ++p) {
      if (pairs[3 * p] != cp) continue;
      size_t after = i;
      if (next_code_point(utf8, after) != pairs[3 * p + 1]) continue;
      char pb[4];
      const int pn = code_of(t, cp, static_cast<std::uint16_t>(pairs[3 * p + 2]), pb);
      if (out.size() + static_cast<size_t>(pn) <= limit) {
        out.append(pb, static_cast<size_t>(pn));
        i = after;
        n = -1;
      } else {
        last = true;  // the text is cut between the two
      }
      break;
    }
    if (n < 0) continue;
    if (out.size() + static_cast<size_t>(n) > limit) break;
    out.append(b, static_cast<size_t>(n));
    if (last) break;
  }
  return out;
}

}  // namespace platform::charset_detail
