// What the delivery agent takes from a message for the mailbox index.
#pragma once

#include <string>
#include <string_view>

namespace deliver {

struct ParsedMessage {
  std::string subject;  // in subject_charset; empty when the message has none
  int subject_charset = 0;
  std::string from;     // the first sender address, or empty
};

// Reads the message's headers with GMime. `default_charset` is the charset
// value assumed for raw 8-bit header text that is neither UTF-8 nor
// labelled by the message's Content-Type (0: ISO-8859-1). Never fails: a
// message GMime cannot read gives empty fields.
void parse_message(std::string_view message, int default_charset, ParsedMessage& out);

// Decodes a Subject header value as it stands in the message (folded, with
// RFC 2047 encoded words or raw 8-bit text). Encoded words in one charset of
// the charset table stay in that charset; words in several charsets are
// converted to UTF-8, and so are words in charsets outside the table.
// `content_charset` is the value of the message's Content-Type charset (0
// when none).
void decode_subject(std::string_view raw, int content_charset, int default_charset, std::string& text,
                    int& charset);

}  // namespace deliver
