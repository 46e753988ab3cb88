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

// MLC_Text2UEnc done with iconv alone.
int text_to_uenc_iconv(std::string_view text, std::span<char> out, int from, int to);

}  // namespace platform::charset_detail
