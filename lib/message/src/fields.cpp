// Structured header fields read with GMime: content types and dispositions
// with their parameters (RFC 2231 continuations and charsets included),
// address lists, dates. Every field handed over is at most
// kMaxParsedField bytes.
#include <gmime/gmime.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal.h"
#include "platform/charset.h"

namespace message::detail {
namespace {

// GMime is set up once per process and shut down at exit.
void gmime_once() {
  static const bool done = [] {
    g_mime_init();
    std::atexit([] { g_mime_shutdown(); });
    return true;
  }();
  (void)done;
}

struct GUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
template <class T>
using GObj = std::unique_ptr<T, GUnref>;

std::string lower(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// A parameter's decoded value in UTF-8: GMime hands out the bytes of a
// value it could not convert as they are.
std::string utf8_text(const char* s) {
  std::string v = text(s);
  return valid_utf8(v) ? v : value_to_utf8(v, MLC_UTF8);
}

// A token of a media type (RFC 2045), lower case; empty when it is none.
std::string media_token(const char* s) {
  std::string out = lower(s);
  const bool ok = !out.empty() && out.size() <= 127 && std::all_of(out.begin(), out.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
  });
  return ok ? out : std::string();
}

std::string cut(const std::string& value) { return value.substr(0, utf8_cut(value, kMaxParsedField)); }

// A display name: quoted when it holds a character that could be taken for
// an address or a separator, so that a name never passes for another
// address.
void append_name(std::string& out, const char* name) {
  const std::string n = text(name);
  if (n.find_first_of("\"<>@,;:") == std::string::npos) {
    out += n;
    return;
  }
  out += '"';
  for (const char c : n) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void append_list(std::string& out, InternetAddressList* list) {
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (!out.empty() && out.back() != ':') out += ", ";
    else if (!out.empty()) out += ' ';
    const char* name = internet_address_get_name(a);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      append_name(out, name);
      out += ':';
      append_list(out, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
      out += ';';
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      // The address in its ASCII form: an international domain is shown
      // as written on the wire, never as Unicode that may look like
      // another domain.
      const std::string addr = text(internet_address_mailbox_get_idn_addr(INTERNET_ADDRESS_MAILBOX(a)));
      if (name && *name) {
        append_name(out, name);
        out += " <" + addr + ">";
      } else {
        out += addr;
      }
    }
  }
}

}  // namespace

void parse_content_type(const std::string& value, ContentType& out) {
  out = ContentType{};
  gmime_once();
  const std::string v = cut(value);
  GObj<GMimeContentType> ct(g_mime_content_type_parse(nullptr, v.c_str()));
  if (!ct) return;
  const std::string type = media_token(g_mime_content_type_get_media_type(ct.get()));
  const std::string sub = media_token(g_mime_content_type_get_media_subtype(ct.get()));
  // A type that is no pair of tokens says nothing of the content.
  out.type = type.empty() || sub.empty() ? "application/octet-stream" : type + "/" + sub;
  out.charset = text(g_mime_content_type_get_parameter(ct.get(), "charset"));
  out.boundary = text(g_mime_content_type_get_parameter(ct.get(), "boundary"));
  out.name = utf8_text(g_mime_content_type_get_parameter(ct.get(), "name"));
}

void parse_disposition(const std::string& value, Disposition& out) {
  out = Disposition{};
  gmime_once();
  const std::string v = cut(value);
  GObj<GMimeContentDisposition> cd(g_mime_content_disposition_parse(nullptr, v.c_str()));
  if (!cd) return;
  out.kind = lower(g_mime_content_disposition_get_disposition(cd.get()));
  out.file_name = utf8_text(g_mime_content_disposition_get_parameter(cd.get(), "filename"));
}

std::string format_addresses(const std::string& value) {
  if (value.size() > kMaxParsedField) return {};
  gmime_once();
  GObj<InternetAddressList> list(internet_address_list_parse(nullptr, value.c_str()));
  if (!list) return {};
  std::string out;
  append_list(out, list.get());
  return out;
}

int64_t parse_date(const std::string& value) {
  if (value.empty() || value.size() > 256) return 0;
  gmime_once();
  GDateTime* when = g_mime_utils_header_decode_date(value.c_str());
  if (!when) return 0;
  const int64_t t = g_date_time_to_unix(when);
  g_date_time_unref(when);
  return t;
}

}  // namespace message::detail
