// Inside the charset conversion: the table-driven converters and the iconv
// one they replace (kept for the charsets without tables, and as the
// yardstick of the tables in the tests).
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

// Whether texts of charset value `value` are read and written with tables.
bool has_tables(int value);

// MLC_Text2UEnc done with iconv alone.
int text_to_uenc_iconv(std::string_view text, std::span<char> out, int from, int to);

}  // namespace platform::charset_detail
