// Pieces of the message reader shared by its sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mail_text.h"

namespace message::detail {

// --- text.cpp: bytes to UTF-8 ---

using platform::valid_utf8;
// The length of `s` cut to at most `limit` bytes, not inside a UTF-8 character.
size_t utf8_cut(std::string_view s, size_t limit);
// `bytes` in charset value `value` (platform/charset.h) as UTF-8, invalid
// sequences replaced by U+FFFD.
std::string value_to_utf8(std::string_view bytes, int value);
// `bytes` labelled with the MIME charset `label` as UTF-8. Charsets of the
// platform's table are read with their superset; others go through the C
// library's iconv. Unlabelled text is read as UTF-8 when it is valid UTF-8,
// else in `fallback`. `known` is set false when the label names no charset
// this system can read (the text is then read as unlabelled).
std::string label_to_utf8(std::string_view bytes, std::string_view label, int fallback, bool& known);

// The header field value `raw` (folds included) unfolded, its encoded words
// decoded and raw 8-bit text read as UTF-8 when it is, else in `charset`
// (the message's charset label; Windows-1252 when empty or unknown);
// control characters become blanks, outer blanks go. At most `limit` bytes.
std::string decode_field(std::string_view raw, std::string_view charset, size_t limit);
// The same field for a structured parser: unfolded, raw 8-bit text turned
// into UTF-8 and every run of encoded words rewritten as one UTF-8 word, so
// that the parser sees one charset and the words stay single atoms.
std::string field_for_parser(std::string_view raw, std::string_view charset);

// Removes the bidirectional embedding, override and isolate controls
// (U+202A to U+202E, U+2066 to U+2069) from UTF-8 text: in a display name
// they could turn the address shown beside it around.
void drop_bidi_controls(std::string& s);

// --- text.cpp: transfer encodings ---

// Decodes `in` appending to `out` (when not null); returns the decoded
// length. `damaged` is set when bytes that are not base64 were skipped or
// the data ends inside a group.
size_t decode_base64(std::string_view in, std::string* out, bool& damaged);
size_t decode_quoted_printable(std::string_view in, std::string* out);

// --- fields.cpp: structured fields ---
//
// Each parser takes time in proportion to the field's length; the caller
// bounds fields by Limits::field_bytes.

struct ContentType {
  std::string type;  // "type/subtype", lower case; empty when the field could not be read
  std::string charset;
  std::string boundary;
  std::string name;  // the "name" parameter, decoded
};
// `value` as field_for_parser made it.
void parse_content_type(const std::string& value, ContentType& out);

struct Disposition {
  std::string kind;  // "attachment", "inline", ... lower case
  std::string file_name;
};
void parse_disposition(const std::string& value, Disposition& out);

// The display text of an address list field ("Name <addr>, ...", groups
// as "name: addr, addr;"); a name holding any of "<>@,; or : is quoted,
// domains are in their ASCII form (punycode). Empty when no address or name
// can be read from it.
std::string format_addresses(const std::string& value);

// Seconds since 1970 of a Date field's text (RFC 5322 date-time, obsolete
// forms included), 0 when unreadable.
int64_t parse_date(const std::string& value);

}  // namespace message::detail
