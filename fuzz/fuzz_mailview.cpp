// What the mail pages make of a message from anyone: the message read, its
// pictures put into the HTML frame, its attachments' names and types as the
// download headers carry them. Nothing may crash, and no header value may
// hold a line break, a control byte or a quote of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailview/mailview.h"
#include "message/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  message::View view;
  if (!message::read_message(text, view).ok()) return 0;
  const std::string html = mailview::inline_images(view.html_body, view, text);
  bool any_cid = false;
  for (const auto& a : view.attachments) any_cid = any_cid || !a.content_id.empty();
  if (!any_cid && html != view.html_body) std::abort();
  // References are only ever replaced, never repeated.
  const auto cids = [](const std::string& s) {
    size_t n = 0;
    for (size_t at = s.find("cid:"); at != std::string::npos; at = s.find("cid:", at + 1)) ++n;
    return n;
  };
  if (cids(html) > cids(view.html_body)) std::abort();
  for (const auto& a : view.attachments) {
    const std::string d = mailview::attachment_disposition(message::safe_file_name(a.file_name));
    int quotes = 0;
    for (const char c : d) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
      quotes += c == '"';
    }
    if (quotes != 2 || d.rfind("attachment; filename=\"", 0) != 0) std::abort();
    const std::string_view type = mailview::attachment_type(a.content_type);
    if (type.find("html") != std::string_view::npos || type.find("xml") != std::string_view::npos ||
        type.find("script") != std::string_view::npos)
      std::abort();
  }
  return 0;
}
