// Conversion tables of the charsets, made at build time from the C library's
// own converters (platform/tools/gen_charset_tables.cpp) and linked in as
// constant data, so that converting a text loads no converter module.
//
// Two pools of words hold everything; a table is a set of offsets into them.
//
// Reading (charset to Unicode) is a byte automaton. A state is two words of
// the 32-bit pool: the page (offset / 256) of its row of 256 entries in the
// 16-bit pool, and the offset of its escape words in the 32-bit pool. State 0
// starts a character. The entry for the next byte is
//   0xFFFF            the sequence so far is not valid
//   0xD800 + i        escape word i of the state (below)
//   anything else     that BMP code point, the character is complete
// and an escape word is
//   below 0x110000    that code point, the character is complete
//   kNextState | s    the character goes on in state s
//   kPair | o         two code points, at offset o of the 32-bit pool
//   kFourByte         a four-byte GB18030 sequence: two more bytes, looked up
//                     in the four-byte runs
//   kInvalidWhole     not valid, and the bytes so far are passed over as one
//                     (the C library steps over a few refused codes)
// The end of the text inside a character is an incomplete sequence.
//
// Writing (Unicode to charset) is a two-level table: page (code point >> 8)
// of the index gives a page of 256 entries in the 16-bit pool (page 0 holds
// only zeros), and an entry is
//   0                 no code (or a four-byte run, when the table has runs)
//   1                 written as nothing (the C library drops tag characters)
//   0x100 | b         the single byte b
//   0x200 .. 0x7FFF   three bytes: the table's prefix3, (e >> 8) | 0x80, e & 0xFF
//   0x8000 and above  two bytes: e >> 8, e & 0xFF
// A few characters are written together with the one after them (pairs).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
extern const std::uint16_t webmail_charset_u16[];
extern const std::uint32_t webmail_charset_u32[];
}

namespace platform::charset_detail {

inline constexpr std::uint16_t kInvalid = 0xFFFF;
inline constexpr std::uint16_t kEscape = 0xD800;
inline constexpr std::uint16_t kNothing = 1;
inline constexpr std::uint32_t kNextState = 0x80000000u;
inline constexpr std::uint32_t kPair = 0x40000000u;
inline constexpr std::uint32_t kFourByte = 0x20000000u;
inline constexpr std::uint32_t kInvalidWhole = 0x10000000u;

struct CharsetTable {
  const char* name;                 // the C library's name of the charset
  std::uint32_t states;             // 32-bit offset of the reading states
  std::uint32_t decode_runs;        // 32-bit offset of (index, code point, length), by index
  std::uint32_t decode_run_count;
  std::uint32_t encode_index;       // 16-bit offset of the page index
  std::uint32_t encode_pages;       // entries in the page index
  std::uint32_t encode_runs;        // 32-bit offset of (code point, index, length), by code point
  std::uint32_t encode_run_count;
  std::uint32_t pairs;              // 32-bit offset of (first, second, entry)
  std::uint32_t pair_count;
  std::uint32_t prefix3;            // first byte of the three-byte codes
};

extern const CharsetTable kCharsetTables[];
extern const std::size_t kCharsetTableCount;

}  // namespace platform::charset_detail
