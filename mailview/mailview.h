// mailview: the reading side of the start page. One folder's messages a
// page at a time, one message with its attachments, the message's HTML in
// a frame of its own, attachment downloads, and the changes "mark unread"
// and "move to Trash" (docs/mailview.md).
#pragma once

#include <string>
#include <string_view>

#include "message/message.h"
#include "platform/request.h"

namespace mailview {

// Messages on one folder page.
inline constexpr long kPageSize = 50;

// The program's entry: one command by "cmd" ("folder" when none).
int mailview_main(platform::Request& rq);

// The Content-Security-Policy of the HTML frame: no script, no form, no
// plugin, nothing from outside; images from data: URLs only, and from the
// web too when the user asked for them for this message.
std::string frame_policy(bool remote_images);

// The Content-Disposition value of an attachment named `name` (already made
// safe): a plain filename for old clients (bytes outside printable ASCII
// as "_") and the exact name as RFC 5987 filename*.
std::string attachment_disposition(std::string_view name);

// The Content-Type an attachment is served with: the declared type when it
// is one browsers show as inert data (images, PDF), else
// application/octet-stream. Never a type a browser would run or render as
// a page.
std::string_view attachment_type(std::string_view declared);

// The HTML body `html` of the message `text` (read into `view`) with its
// "cid:" references to the message's own pictures (PNG, JPEG, GIF, WebP)
// replaced by data: URLs, the one kind of image the frame loads unasked;
// at most 4 MiB of pictures in all, references past that are left as they
// are (and load nothing). Only the reference texts are replaced; the markup
// is left to the browser, which runs none of it.
std::string inline_images(const std::string& html, const message::View& view, std::string_view text);

}  // namespace mailview
