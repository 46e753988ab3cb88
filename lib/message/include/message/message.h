// Reading one stored message for display: its header fields decoded, its
// text and HTML bodies, and its attachments. Works on the message file's
// bytes alone (no request, no template, no folder); the reading program
// finds the file and decides what the user sees.
//
// Every text handed out is UTF-8. Whatever the message holds (malformed
// MIME, a truncated file, unknown charsets, deep nesting), reading never
// fails and never takes more than time in proportion to the message: what
// could not be read is left out and said in `notices`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace message {

// How much of a message is looked at. Parts past these are left out, with
// a notice.
struct Limits {
  size_t header_bytes = 256 * 1024;  // of each header section
  size_t field_bytes = 16 * 1024;    // of one decoded header field
  size_t body_bytes = 4 * 1024 * 1024;  // of the text or HTML body shown
  int max_parts = 500;               // MIME parts walked
  int max_depth = 20;                // nesting of multiparts and attached messages
};

// One attachment: a leaf part that is not the body shown (a part with
// Content-Disposition: attachment, or any non-text part, or a text part
// beyond the first of its kind). `index` counts attachments from 0 in the
// order they stand in the message, and is what extract_attachment takes.
struct Attachment {
  int index = 0;
  std::string file_name;     // as the sender named it (decoded; may be empty or hostile)
  std::string content_type;  // "type/subtype", lower case
  std::string content_id;    // without the angle brackets; empty when none
  size_t size = 0;           // decoded bytes
  bool is_inline = false;    // Content-Disposition: inline
};

struct View {
  std::string from;      // display text of the From field ("Name <addr>", ...)
  std::string to;
  std::string cc;
  std::string reply_to;
  std::string subject;
  std::string date_text; // the Date field as written, decoded
  int64_t date = 0;      // seconds since 1970 (UTC) from the Date field; 0 when unreadable
  std::string text_body; // the first text/plain body (or the HTML body's text when there is none)
  std::string html_body; // the first text/html body, as sent (never sanitized here)
  std::vector<Attachment> attachments;
  std::vector<std::string> notices;  // what could not be read, in words for the user
};

// Reads `text` (the whole message file). Fills `view`; fails only on an
// empty message (code -1).
platform::Status read_message(std::string_view text, View& view, const Limits& limits = {});

// The decoded content of attachment `index` (as numbered by read_message)
// in `data`, its description in `meta`. Code -2 when there is no such
// attachment.
platform::Status extract_attachment(std::string_view text, int index, Attachment& meta, std::string& data,
                                    const Limits& limits = {});

// A file name safe to put in a Content-Disposition header and to save on
// any system: no path separators, control bytes, quotes or leading dots,
// at most 120 bytes (cut on a character boundary), "attachment" when
// nothing is left. UTF-8 stays UTF-8 (the header also gets an RFC 5987
// filename* form from the caller).
std::string safe_file_name(std::string_view name);

}  // namespace message
