// Inside the charset conversion: the table-driven converters and the iconv
// one they replace (kept as the yardstick of the tables in the tests).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform::charset_detail {

struct CharsetTable;

// The generated table of the C library's charset `name`, null when there is
// none.
const CharsetTable* find_table(std::string_view name);

// `text` in UTF-8, every sequence the charset does not accept replaced by
// U+FFFD (one byte passed over each time), an incomplete one at the end by a
// single U+FFFD.
std::string table_decode(const CharsetTable& table, std::string_view text);

// Valid UTF-8 `utf8` in the charset, characters it has no code for as "?",
// cut after the last whole character that fits in `limit` bytes.
std::string table_encode(const CharsetTable& table, std::string_view utf8, size_t limit);

// ISO-2022-JP from its tables (charset_iso2022jp.h): `text` read as
// ISO-2022-JP-2 into UTF-8, with replacements as table_decode; valid UTF-8
// `utf8` written as ISO-2022-JP, cut after the last whole character that fits
// in `limit` bytes with the return to ASCII.
std::string iso2022jp_decode(std::string_view text);
std::string iso2022jp_encode(std::string_view utf8, size_t limit);

// Whether texts of charset value `value` are read and written with tables.
bool has_tables(int value);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s` (not empty), 0
// when the bytes there are not one.
size_t utf8_sequence(std::string_view s);
// UTF-8 with every invalid byte replaced by U+FFFD.
std::string clean_utf8(std::string_view text);
// The length of the longest prefix of `text` that is valid UTF-8.
size_t valid_utf8_prefix(std::string_view text);

// A converter in place of the tables, for MLC_Text2UEnc done another way.
class OtherConverter {
 public:
  virtual ~OtherConverter() = default;
  // `text` (not plain ASCII) of charset `value`, read as the C library's
  // charset `name`, in UTF-8 with invalid bytes replaced.
  virtual std::string decode(int value, const char* name, std::string_view text) = 0;
  // Valid UTF-8 `utf8` (not plain ASCII) written as the C library's charset
  // `name`, "?" for what it cannot hold, cut as MLC_Text2UEnc cuts to fit
  // `limit` bytes.
  virtual std::string encode(int value, const char* name, std::string_view utf8, size_t limit) = 0;
};

// MLC_Text2UEnc with `other` in place of the tables.
int text_to_uenc_with(std::string_view text, std::span<char> out, int from, int to, OtherConverter& other);

// MLC_Text2UEnc done with iconv alone (charset_iconv.cpp; linked only into
// the programs that call it, the tests and the fuzz target).
int text_to_uenc_iconv(std::string_view text, std::span<char> out, int from, int to);

}  // namespace platform::charset_detail
