// What the delivery agent takes from a message for the mailbox index.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mail_text.h"

namespace deliver {

// How much of a message is read. Whatever a sender writes, the work done on
// a message's header is in proportion to these, never to the message.
inline constexpr size_t kDefaultMaxHeader = 256 * 1024;
inline constexpr size_t kDefaultMaxSubject = 16 * 1024;
struct Limits {
  size_t header_bytes = kDefaultMaxHeader;   // the header section is read up to here
  size_t subject_bytes = kDefaultMaxSubject; // a Subject value is cut here before decoding
};

// The From and Content-Type fields are handed to GMime cut to this size:
// its address parser takes time in the square of a field's length.
inline constexpr size_t kMaxParsedField = 1024;

// The longest encoded word decoded, "=?" to "?=" included.
inline constexpr size_t kMaxEncodedWord = platform::kMaxEncodedWord;

struct ParsedMessage {
  std::string subject;  // in subject_charset; empty when the message has none
  int subject_charset = 0;
  std::string from;     // the first sender address, or empty
};

// Reads the message's header: the first Subject field, the first From field
// and the last Content-Type field of the header section (up to the first
// empty line, at most `limits.header_bytes`). Only the From and
// Content-Type fields, each cut to kMaxParsedField bytes, go through GMime;
// the body is never read. `default_charset` is the charset value assumed
// for raw 8-bit header text that is neither UTF-8 nor labelled by the
// message's Content-Type (0: ISO-8859-1). Never fails: a message without a
// readable header gives empty fields.
void parse_message(std::string_view message, int default_charset, ParsedMessage& out, const Limits& limits = {});

// Decodes a Subject header value as it stands in the message (folded, with
// RFC 2047 encoded words or raw 8-bit text), after cutting it to `max_bytes`
// (not inside a UTF-8 character). Encoded words in one charset of the
// charset table stay in that charset; words in several charsets are
// converted to UTF-8, and so are words in charsets outside the table.
// `content_charset` is the value of the message's Content-Type charset (0
// when none).
void decode_subject(std::string_view raw, int content_charset, int default_charset, std::string& text,
                    int& charset, size_t max_bytes = kDefaultMaxSubject);

// One encoded word "=?charset[*language]?B|Q?text?=" of a header text.
using EncodedWord = platform::EncodedWord;

// The encoded words of an unfolded header text, left to right, in one pass
// that never goes back: each "=?" is looked at once, over at most
// kMaxEncodedWord bytes (platform::encoded_word_at says what is no word:
// it stays text and the search goes on after its "=?").
std::vector<EncodedWord> find_encoded_words(std::string_view text);

}  // namespace deliver
