// Parsers of form data: application/x-www-form-urlencoded text, multipart
// form-data bodies, Cookie headers, and URL escaping.
#include "platform/cgi.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
namespace {

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Walks the "; key=value" parameters that follow a header's main value
// (Content-Type, Content-Disposition). A quoted value runs to the next double
// quote; backslashes are taken literally, as browsers send Windows paths
// unescaped in file names.
class HeaderParams {
 public:
  explicit HeaderParams(std::string_view text) : rest_(text) {}

  // The main value before the first ";", trimmed.
  std::string_view main_value() {
    const size_t semi = rest_.find(';');
    std::string_view head = rest_.substr(0, semi);
    rest_ = semi == std::string_view::npos ? std::string_view() : rest_.substr(semi + 1);
    return trim_blanks(head);
  }

  // The next parameter; false when there are no more.
  bool next(std::string_view& key, std::string_view& value) {
    while (true) {
      while (!rest_.empty() && (is_blank(rest_.front()) || rest_.front() == ';')) rest_.remove_prefix(1);
      if (rest_.empty()) return false;
      size_t end = 0;
      while (end < rest_.size() && rest_[end] != '=' && rest_[end] != ';') ++end;
      key = trim_blanks(rest_.substr(0, end));
      if (end == rest_.size() || rest_[end] == ';') {  // a bare word: no value
        rest_.remove_prefix(end);
        if (key.empty()) continue;
        value = {};
        return true;
      }
      rest_.remove_prefix(end + 1);
      while (!rest_.empty() && is_blank(rest_.front())) rest_.remove_prefix(1);
      if (!rest_.empty() && rest_.front() == '"') {
        const size_t close = rest_.find('"', 1);
        if (close == std::string_view::npos) {  // unterminated: take the rest
          value = rest_.substr(1);
          rest_ = {};
        } else {
          value = rest_.substr(1, close - 1);
          rest_.remove_prefix(close + 1);
          const size_t semi = rest_.find(';');
          rest_ = semi == std::string_view::npos ? std::string_view() : rest_.substr(semi);
        }
      } else {
        const size_t semi = rest_.find(';');
        value = trim_blanks(rest_.substr(0, semi));
        rest_ = semi == std::string_view::npos ? std::string_view() : rest_.substr(semi);
      }
      return true;
    }
  }

 private:
  std::string_view rest_;
};

// RFC 2046 allows 70 characters; a little slack for odd clients, and a bound
// that keeps delimiter searches cheap.
constexpr size_t kMaxBoundary = 200;

// Finds the next delimiter line "--boundary" at or after `from`: it starts
// the body or follows a line feed, and is followed by "--" (the close
// delimiter) or by optional blanks and a line end. Returns its position (of
// the first "-") or npos; `line_start` gets where the preceding line end
// begins (the content ends there), `after` the position past the delimiter
// line, `close` whether it is the close delimiter.
size_t find_delimiter(std::string_view body, std::string_view dash_boundary, size_t from,
                      size_t& line_start, size_t& after, bool& close) {
  bool at_body_start = from == 0;
  size_t scan = from;
  while (true) {
    size_t pos = 0;
    if (at_body_start) {
      at_body_start = false;
    } else {
      const size_t nl = body.find('\n', scan);
      if (nl == std::string_view::npos) return std::string_view::npos;
      pos = nl + 1;
      scan = pos;
    }
    if (body.substr(pos, dash_boundary.size()) != dash_boundary) continue;
    line_start = pos;
    if (pos > 0) {
      line_start = pos - 1;  // the '\n'
      if (line_start > 0 && body[line_start - 1] == '\r') --line_start;
    }
    size_t p = pos + dash_boundary.size();
    if (body.substr(p, 2) == "--") {
      close = true;
      after = p + 2;
      return pos;
    }
    while (p < body.size() && is_blank(body[p])) ++p;
    if (p < body.size() && body[p] == '\r') ++p;
    if (p < body.size() && body[p] == '\n') {
      close = false;
      after = p + 1;
      return pos;
    }
    // "--boundary" followed by anything else is content, not a delimiter.
  }
}

// One part between two delimiters: header lines, an empty line, the content.
// Returns false when the header block does not end.
bool parse_part(std::string_view part, std::vector<FormVar>& out) {
  std::optional<std::string_view> disposition;
  size_t pos = 0;
  while (true) {
    const size_t nl = part.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    std::string_view line = part.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) break;
    if (is_blank(line.front())) continue;  // folded continuation of a header we do not use
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(trim_blanks(line.substr(0, colon)), "Content-Disposition"))
      disposition = trim_blanks(line.substr(colon + 1));
  }
  if (!disposition) return true;
  HeaderParams params(*disposition);
  if (!iequals(params.main_value(), "form-data")) return true;
  std::optional<std::string_view> name;
  std::optional<std::string_view> filename;
  std::string_view key;
  std::string_view value;
  while (params.next(key, value)) {
    if (!name && iequals(key, "name")) name = value;
    else if (!filename && iequals(key, "filename")) filename = value;
  }
  if (!name) return true;  // a part without a name carries no variable
  out.push_back(FormVar{std::string(*name), std::string(part.substr(pos)),
                        filename ? std::string(*filename) : std::string()});
  return true;
}

}  // namespace

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

void parse_urlencoded(std::string_view text, std::vector<FormVar>& out) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    FormVar var;
    var.name = url_decode(pair.substr(0, eq));
    if (eq != std::string_view::npos) var.value = url_decode(pair.substr(eq + 1));
    out.push_back(std::move(var));
  }
}

int parse_multipart(std::string_view content_type, std::string_view body,
                    std::vector<FormVar>& out) {
  HeaderParams params(content_type);
  params.main_value();
  std::optional<std::string_view> boundary;
  std::string_view key;
  std::string_view value;
  while (params.next(key, value))
    if (!boundary && iequals(key, "boundary")) boundary = value;
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) return -1;

  const std::string dash_boundary = "--" + std::string(*boundary);
  size_t line_start = 0;
  size_t after = 0;
  bool close = false;
  if (find_delimiter(body, dash_boundary, 0, line_start, after, close) == std::string_view::npos)
    return -1;
  while (!close) {
    const size_t part_start = after;
    if (find_delimiter(body, dash_boundary, part_start, line_start, after, close) ==
        std::string_view::npos)
      return -1;  // the last part is not closed
    if (line_start < part_start) return -1;  // delimiter lines with nothing between
    if (!parse_part(body.substr(part_start, line_start - part_start), out)) return -1;
  }
  return 0;
}

OptStr cookie_value(std::string_view cookie_header, std::string_view name) {
  while (!cookie_header.empty()) {
    const size_t semi = cookie_header.find(';');
    const std::string_view pair = trim_blanks(cookie_header.substr(0, semi));
    cookie_header =
        semi == std::string_view::npos ? std::string_view() : cookie_header.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_blanks(pair.substr(0, eq)) != name) continue;
    std::string_view value = trim_blanks(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

}  // namespace platform
