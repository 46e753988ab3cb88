// One message's structure, walked once: header sections, multipart bodies
// split on their boundaries, attached messages, leaves sorted into the
// bodies shown and the attachments. Every part and every line is looked at
// a bounded number of times (once per level of nesting, at most
// Limits::max_depth), so the time is in proportion to the message.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "message/message.h"
#include "platform/charset.h"
#include "platform/mail_text.h"

namespace message {
namespace {

using detail::ContentType;
using detail::Disposition;

// What is said to the user when part of a message is left out.
constexpr std::string_view kCutShort = "This message is cut short; what follows is what could be read.";
constexpr std::string_view kTooManyParts =
    "This message has more parts than can be shown; the parts after the first ones are left out.";
constexpr std::string_view kTooDeep = "Parts of this message are nested too deeply to be shown; they are left out.";
constexpr std::string_view kHeaderTooLong = "The header of this message is too long; only its beginning was read.";
constexpr std::string_view kFieldTooLong = "A header field of this message is too long; only its beginning is shown.";
constexpr std::string_view kBodyTooLong = "The text of this message is too long; only its beginning is shown.";
constexpr std::string_view kDamaged =
    "Part of this message is damaged and could not be decoded; what could be decoded is shown.";
constexpr std::string_view kNoParts =
    "The parts of this message could not be told apart; its content is shown as plain text.";
constexpr std::string_view kUnknownCharset =
    "The text of this message is in a character set that is not known here; some characters may show wrongly.";

using platform::ascii_iequals;
using platform::is_header_field_name;

struct Field {
  std::string_view name;
  std::string_view value;  // after the colon, folds included
};

// A part: its header fields and its body, pointing into the message.
struct Section {
  std::vector<Field> fields;
  std::string_view body;
  bool cut = false;  // the header was longer than the limit

  std::string_view get(std::string_view name) const {
    for (const Field& f : fields)
      if (ascii_iequals(f.name, name)) return f.value;
    return {};
  }
  bool has(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(), [name](const Field& f) { return ascii_iequals(f.name, name); });
  }
};

size_t line_end(std::string_view s, size_t from) {
  const size_t nl = s.find('\n', from);
  return nl == std::string_view::npos ? s.size() : nl + 1;
}

// Reads the header section of `part`: fields to the first empty line. A
// line that is no field ends the header there and begins the body (a part
// that starts with its content); a mailbox's "From " line at the start of
// the message (`top`) is passed over. Past `limit` bytes the fields are left out and the body
// begins after the empty line.
Section read_section(std::string_view part, size_t limit, bool top = false) {
  Section s;
  size_t pos = 0;
  if (top && part.starts_with("From ")) pos = line_end(part, 0);
  while (pos < part.size()) {
    size_t end = line_end(part, pos);
    const std::string_view first = part.substr(pos, end - pos);
    if (first == "\n" || first == "\r\n") {
      pos = end;
      break;
    }
    const size_t colon = first.find(':');
    std::string_view name = first.substr(0, colon == std::string_view::npos ? 0 : colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (colon == std::string_view::npos || !is_header_field_name(name)) break;
    while (end < part.size() && (part[end] == ' ' || part[end] == '\t') && end < limit) end = line_end(part, end);
    if (end > limit) {
      s.cut = true;
      if (pos < limit) s.fields.push_back({name, part.substr(pos + colon + 1, limit - pos - colon - 1)});
      // The body begins after the first empty line.
      size_t nl = part.find('\n', limit > 0 ? limit - 1 : 0);
      while (nl != std::string_view::npos) {
        if (nl + 1 < part.size() && part[nl + 1] == '\n') {
          nl += 2;
          break;
        }
        if (nl + 2 < part.size() && part[nl + 1] == '\r' && part[nl + 2] == '\n') {
          nl += 3;
          break;
        }
        nl = part.find('\n', nl + 1);
      }
      pos = nl == std::string_view::npos ? part.size() : nl;
      break;
    }
    s.fields.push_back({name, part.substr(pos + colon + 1, end - pos - colon - 1)});
    pos = end;
  }
  s.body = part.substr(std::min(pos, part.size()));
  return s;
}

std::string lower_trimmed(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  return out;
}

// The content id without its angle brackets: printable ASCII only.
std::string content_id(std::string_view raw) {
  std::string out;
  for (const char c : raw.substr(0, 998)) {
    const auto u = static_cast<unsigned char>(c);
    if (u > ' ' && u < 0x7f && c != '<' && c != '>') out += c;
  }
  return out;
}

// Looks for the delimiter lines of `boundary` in `body`, one line at a time.
class Delimiters {
 public:
  Delimiters(std::string_view body, std::string_view boundary) : body_(body), boundary_(boundary) {}

  // The next delimiter line: where it starts and where the line after it
  // starts. False when there is none.
  bool next(size_t& line, size_t& after, bool& close) {
    while (pos_ < body_.size()) {
      const size_t start = pos_;
      const size_t end = line_end(body_, start);
      pos_ = end;
      std::string_view l = body_.substr(start, end - start);
      if (l.size() < boundary_.size() + 2 || l[0] != '-' || l[1] != '-' ||
          l.substr(2, boundary_.size()) != boundary_)
        continue;
      l.remove_prefix(boundary_.size() + 2);
      close = l.starts_with("--");
      if (close) l.remove_prefix(2);
      if (!std::all_of(l.begin(), l.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }))
        continue;
      line = start;
      after = end;
      return true;
    }
    return false;
  }

 private:
  std::string_view body_;
  std::string_view boundary_;
  size_t pos_ = 0;
};

// The content before a delimiter line, without the line end that belongs
// to the delimiter.
std::string_view before_delimiter(std::string_view body, size_t from, size_t line) {
  size_t end = line;
  if (end > from && body[end - 1] == '\n') --end;
  if (end > from && body[end - 1] == '\r') --end;
  return body.substr(from, end - from);
}

class Walk {
 public:
  Walk(const Limits& limits, View* view, int target, Attachment* meta, std::string* data)
      : limits_(limits), view_(view), target_(target), meta_(meta), data_(data) {}

  void message(const Section& top) {
    if (top.cut) notice(kHeaderTooLong);
    ContentType ct;
    if (top.has("Content-Type")) content_type(top.get("Content-Type"), ct);
    const int value = MLC_CharsetWEncToValue(ct.charset);
    // Raw 8-bit header text that is not UTF-8: in the message's charset
    // (but for a UTF-8 or ASCII label, which that text belies), else in the
    // common single-byte one.
    if (value != MLC_UTF8 && value != MLC_US_ASCII) header_charset_ = ct.charset.substr(0, 40);
    if (view_) {
      view_->from = addresses(top.get("From"));
      view_->to = addresses(top.get("To"));
      view_->cc = addresses(top.get("Cc"));
      view_->reply_to = addresses(top.get("Reply-To"));
      view_->subject = text_field(top.get("Subject"));
      view_->date_text = text_field(top.get("Date"));
      view_->date = view_->date_text.empty() ? 0 : detail::parse_date(view_->date_text);
    }
    entity(top, 0, "text/plain", &ct);
  }

  bool found() const { return found_; }
  std::vector<std::string>& notices() { return notices_; }

 private:
  void notice(std::string_view n) {
    if (std::find(notices_.begin(), notices_.end(), n) == notices_.end()) notices_.emplace_back(n);
  }

  // A Content-Type field. Its boundary is taken from the field as written:
  // the rewriting of encoded words for the parser must not change it, or the
  // delimiter lines would no longer match.
  void content_type(std::string_view raw, ContentType& ct) {
    detail::parse_content_type(parser_value(raw), ct);
    if (ct.boundary.empty() || raw.find("=?") == std::string_view::npos) return;
    ContentType as_written;
    detail::parse_content_type(platform::unfold_header(raw.substr(0, limits_.field_bytes)), as_written);
    ct.boundary = as_written.boundary;
  }

  std::string parser_value(std::string_view raw) {
    const std::string_view cut = raw.substr(0, limits_.field_bytes);
    return detail::field_for_parser(cut, header_charset_);
  }

  std::string text_field(std::string_view raw) {
    if (raw.size() > limits_.field_bytes) notice(kFieldTooLong);
    return detail::decode_field(raw.substr(0, limits_.field_bytes), header_charset_, limits_.field_bytes);
  }

  std::string addresses(std::string_view raw) {
    if (raw.empty()) return {};
    std::string shown = detail::format_addresses(parser_value(raw));
    // A list the parser reads nothing from: the field's text as it stands.
    if (shown.empty()) shown = text_field(raw);
    else if (raw.size() > limits_.field_bytes) notice(kFieldTooLong);
    detail::drop_bidi_controls(shown);
    return shown;
  }

  // One part. `type_default` is the type of a part without Content-Type;
  // `known` its parsed Content-Type when the caller read it already.
  void entity(const Section& s, int depth, std::string_view type_default, const ContentType* known = nullptr) {
    if (stop_) return;
    if (++parts_ > limits_.max_parts) {
      notice(kTooManyParts);
      stop_ = true;
      return;
    }
    ContentType ct;
    if (known) ct = *known;
    else if (s.has("Content-Type")) content_type(s.get("Content-Type"), ct);
    if (ct.type.empty()) ct.type = type_default;
    const std::string encoding = lower_trimmed(s.get("Content-Transfer-Encoding").substr(0, 64));

    if (ct.type.starts_with("multipart/") && !ct.boundary.empty()) {
      multipart(s.body, ct, depth);
      return;
    }
    if ((ct.type == "message/rfc822" || ct.type == "message/global") &&
        (encoding.empty() || encoding == "7bit" || encoding == "8bit" || encoding == "binary")) {
      if (depth >= limits_.max_depth) {
        notice(kTooDeep);
        return;
      }
      const Section inner = read_section(s.body, limits_.header_bytes);
      if (inner.cut) notice(kHeaderTooLong);
      entity(inner, depth + 1, "text/plain");
      return;
    }
    if (ct.type.starts_with("multipart/")) ct.type = "text/plain";  // no boundary: its body as text
    leaf(s, ct, encoding);
  }

  void multipart(std::string_view body, const ContentType& ct, int depth) {
    if (depth >= limits_.max_depth) {
      notice(kTooDeep);
      return;
    }
    const std::string_view child_default = ct.type == "multipart/digest" ? "message/rfc822" : "text/plain";
    Delimiters delimiters(body, std::string_view(ct.boundary).substr(0, 200));
    size_t line = 0, after = 0;
    bool close = false;
    size_t start = std::string_view::npos;  // where the current child begins
    while (!stop_ && delimiters.next(line, after, close)) {
      if (start != std::string_view::npos) child(before_delimiter(body, start, line), depth, child_default);
      start = after;
      if (close) return;
    }
    if (stop_) return;
    if (start == std::string_view::npos) {
      // Not one delimiter: the parts cannot be found.
      notice(kNoParts);
      Section plain;
      plain.body = body;
      ContentType text;
      text.type = "text/plain";
      leaf(plain, text, "");
      return;
    }
    // No closing delimiter: the message ends inside the last part.
    notice(kCutShort);
    child(body.substr(start), depth, child_default);
  }

  void child(std::string_view part, int depth, std::string_view type_default) {
    const Section s = read_section(part, limits_.header_bytes);
    if (s.cut) notice(kHeaderTooLong);
    entity(s, depth + 1, type_default);
  }

  std::string decoded(std::string_view body, const std::string& encoding, size_t* size_only) {
    std::string out;
    bool damaged = false;
    if (encoding == "base64") {
      const size_t n = detail::decode_base64(body, size_only ? nullptr : &out, damaged);
      if (size_only) *size_only = n;
    } else if (encoding == "quoted-printable") {
      const size_t n = detail::decode_quoted_printable(body, size_only ? nullptr : &out);
      if (size_only) *size_only = n;
    } else if (size_only) {
      *size_only = body.size();
    } else {
      out.assign(body);
    }
    if (damaged) notice(kDamaged);
    return out;
  }

  void body_text(std::string_view body, const ContentType& ct, const std::string& encoding, std::string& out) {
    std::string bytes = decoded(body, encoding, nullptr);
    const size_t limit = limits_.body_bytes;
    bool cut = false;
    if (bytes.size() > limit) {
      bytes.resize(detail::utf8_cut(bytes, limit));
      cut = true;
    }
    bool known = true;
    out = detail::label_to_utf8(bytes, ct.charset, MLC_ISO_8859_1, known);
    if (!known) notice(kUnknownCharset);
    if (out.size() > limit) {
      out.resize(detail::utf8_cut(out, limit));
      cut = true;
    }
    if (cut) notice(kBodyTooLong);
  }

  void leaf(const Section& s, const ContentType& ct, const std::string& encoding) {
    Disposition disposition;
    if (s.has("Content-Disposition"))
      detail::parse_disposition(parser_value(s.get("Content-Disposition")), disposition);
    const bool attachment = disposition.kind == "attachment";
    if (!attachment && ct.type == "text/plain" && !have_text_) {
      have_text_ = true;
      if (view_) body_text(s.body, ct, encoding, view_->text_body);
      return;
    }
    if (!attachment && ct.type == "text/html" && !have_html_) {
      have_html_ = true;
      if (view_) body_text(s.body, ct, encoding, view_->html_body);
      return;
    }
    const int index = next_index_++;
    if (!view_ && index != target_) return;
    Attachment a;
    a.index = index;
    const std::string& name = disposition.file_name.empty() ? ct.name : disposition.file_name;
    a.file_name = name.substr(0, detail::utf8_cut(name, limits_.field_bytes));
    a.content_type = ct.type;
    a.content_id = content_id(s.get("Content-ID"));
    a.is_inline = disposition.kind == "inline";
    if (view_) {
      decoded(s.body, encoding, &a.size);
      view_->attachments.push_back(std::move(a));
      return;
    }
    *data_ = decoded(s.body, encoding, nullptr);
    a.size = data_->size();
    *meta_ = std::move(a);
    found_ = true;
    stop_ = true;
  }

  const Limits& limits_;
  View* view_;          // reading: the view filled
  int target_;          // extracting: the attachment sought
  Attachment* meta_;
  std::string* data_;
  std::string header_charset_;
  int parts_ = 0;
  int next_index_ = 0;
  bool have_text_ = false;
  bool have_html_ = false;
  bool stop_ = false;
  bool found_ = false;
  std::vector<std::string> notices_;
};

}  // namespace

platform::Status read_message(std::string_view text, View& view, const Limits& limits) {
  view = View{};
  if (text.empty()) return platform::Status::Error(-1, "read_message: empty message");
  Walk walk(limits, &view, -1, nullptr, nullptr);
  walk.message(read_section(text, limits.header_bytes, true));
  view.notices = std::move(walk.notices());
  return platform::Status::Ok();
}

platform::Status extract_attachment(std::string_view text, int index, Attachment& meta, std::string& data,
                                    const Limits& limits) {
  meta = Attachment{};
  data.clear();
  if (index < 0) return platform::Status::Error(-2, "extract_attachment: no such attachment");
  Walk walk(limits, nullptr, index, &meta, &data);
  walk.message(read_section(text, limits.header_bytes, true));
  if (!walk.found()) return platform::Status::Error(-2, "extract_attachment: no such attachment");
  return platform::Status::Ok();
}

}  // namespace message
