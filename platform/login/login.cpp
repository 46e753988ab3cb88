// The sign-in program.
//
//   GET  login[?next=URL]          the sign-in form, with a sign-in token
//   POST login  user, password, next, token
//                                  signs in: a session cookie and a redirect to
//                                  `next`, or the form again with an error
//   POST login  cmd=logout, crumb  closes the session (the crumb must be the
//                                  session's) and shows the form
//   GET  login?cmd=logout          signs nobody out: back to the start page,
//                                  whose sign-out button posts
//
// Sign-in forgery: the form page sets a pre-session cookie (WMSIGNIN: a
// random token; HttpOnly, SameSite=Strict, Path limited to this program,
// Secure over HTTPS) and puts the same token in a hidden field. A sign-in is
// refused (status 403, the form again with a message, logged) unless the
// field matches the cookie, and also when the request's Origin header names
// another origin than the request's own (a missing Origin is allowed).
//
// `next` is followed only when it is a plain local path under the CGI base
// (CGI_BASE in qmxapp.conf, default "/cgi-bin"); anything else sends the user
// to the portal. Each sign-in is recorded in the user's userlogin.log,
// successful ones in its first half, failed ones (wrong or empty password)
// in its second; each failed or refused one also in /webmail/log/error.log,
// with the client's address (platform::client_address: the connection's,
// or the one a trusted proxy reports).
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cgi.h"
#include "platform/config.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/login_record.h"
#include "platform/oml.h"
#include "platform/output.h"
#include "platform/password.h"
#include "platform/request.h"
#include "platform/session.h"
#include "platform/users.h"

namespace {

constexpr std::string_view kErrorLog = "/webmail/log/error.log";

// The pre-session cookie of the sign-in form and its form field.
constexpr std::string_view kSigninCookie = "WMSIGNIN";
constexpr std::string_view kTokenField = "token";
constexpr size_t kTokenBytes = 32;  // 64 hex digits

constexpr size_t kMaxUserLength = 255;
constexpr size_t kMaxPasswordLength = 1024;
constexpr size_t kMaxNextLength = 2048;


std::string cgi_base() { return platform::conf_text("CGI_BASE"); }

std::string default_next() { return cgi_base() + "/deskview?cmd=show"; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A redirect target we are willing to send the browser to: a path under the
// CGI base of this host, printable ASCII only, no "//" (which a browser reads
// as another host), no backslash (which some read as "/"), no dot segments
// or encoded slashes, dots and backslashes in the path.
bool safe_next(std::string_view next) {
  const std::string prefix = cgi_base() + "/";
  if (next.size() > kMaxNextLength || next.substr(0, prefix.size()) != prefix) return false;
  for (const char ch : next) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '"' || c == '<' || c == '>') return false;
  }
  if (next.find("//") != std::string_view::npos) return false;
  const std::string path = lower(next.substr(0, next.find_first_of("?#")));
  for (const std::string_view bad : {"/./", "/../", "%2f", "%5c", "%2e"}) {
    if (path.find(bad) != std::string::npos) return false;
  }
  if (path.ends_with("/.") || path.ends_with("/..")) return false;
  return true;
}

std::string pick_next(OptStr requested) {
  if (requested && safe_next(*requested)) return std::string(*requested);
  return default_next();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Common headers of every answer: never cached, never framed.
constexpr std::string_view kNoStore =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: same-origin\r\n"
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\n";

std::string cookie_attributes(const platform::Request& rq) {
  std::string attrs = "; Path=/; HttpOnly; SameSite=Lax";
  if (platform::request_is_https(rq)) attrs += "; Secure";
  return attrs;
}

// A sign-in token as this program makes them: 64 lower-case hex digits.
bool valid_token(std::string_view token) {
  if (token.size() != kTokenBytes * 2) return false;
  return std::all_of(token.begin(), token.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The token of the browser's pre-session cookie, when it holds one.
std::string cookie_token(const platform::Request& rq) {
  if (rq.env.cookie.empty()) return {};
  const OptStr token = platform::cookie_value(rq.env.cookie, kSigninCookie);
  return token && valid_token(*token) ? std::string(*token) : std::string();
}

// The pre-session cookie holding `token`: sent back only to this program,
// never to scripts, never with a request another site starts.
std::string signin_cookie(const platform::Request& rq, std::string_view token) {
  std::string cookie = std::string(kSigninCookie) + "=" + std::string(token) + "; Path=" + cgi_base() +
                       "/login; HttpOnly; SameSite=Strict";
  if (platform::request_is_https(rq)) cookie += "; Secure";
  return cookie;
}

int fatal(std::string_view message) {
  OML_HeaderPrint(32);
  platform::out_write(std::string(message) + "!\n");
  return -1;
}

struct FormPage {
  std::string user;
  std::string next;
  bool error = false;
  bool signed_out = false;
  bool refused = false;  // a sign-in without the form's token, or from another site
};

// Shows the sign-in form with the browser's sign-in token, or a new one (and
// its cookie) when the browser has none.
int show_form(platform::Request& rq, const FormPage& page) {
  const OML_Decl kDecls[] = {
      {"$szLoginUser", OML_STRING},       {"$szNext", OML_STRING},
      {"$szDefaultDomain", OML_STRING},   {"$ifError", OML_IF, "2"},
      {"$ifSignedOut", OML_IF, "2"},      {"$szToken", OML_STRING},
      {"$ifRefused", OML_IF, "2"},
  };
  std::string skin = platform::conf_text("TEMPLATE_SET");
  if (!platform::valid_name(skin)) skin = "default";
  OML_Handle handle;
  if (OML_Init("/webmail/templates/" + skin + "/login.dat", 3, handle, kDecls) != 0)
    return fatal("Missing System File");
  form_setdefault(rq, handle.get());
  OML_StrSet(handle.get(), "$szLoginUser", page.user);
  OML_StrSet(handle.get(), "$szNext", page.next);
  OML_StrSet(handle.get(), "$szDefaultDomain", platform::default_domain());
  OML_IntSet(handle.get(), "$ifError", page.error ? 1 : 2);
  OML_IntSet(handle.get(), "$ifSignedOut", page.signed_out ? 1 : 2);
  OML_IntSet(handle.get(), "$ifRefused", page.refused ? 1 : 2);
  std::string token = cookie_token(rq);
  std::string header;
  if (page.refused) header += "Status: 403 Forbidden\r\n";
  if (token.empty()) {
    token = platform::random_hex(kTokenBytes);
    header += "Set-Cookie: " + signin_cookie(rq, token) + "\r\n";
  }
  OML_StrSet(handle.get(), "$szToken", token);

  platform::out_header(header + "Content-Type: text/html; charset=UTF-8\r\n" + std::string(kNoStore) +
                       "\r\n");
  // The page has no loops; one it might grow is left empty.
  (void)OML_Run(handle.get());
  OML_Close(handle);
  return 0;
}

void redirect(std::string_view location, std::string_view set_cookie) {
  std::string header = "Status: 303 See Other\r\nLocation: " + std::string(location) + "\r\n";
  if (!set_cookie.empty()) header += "Set-Cookie: " + std::string(set_cookie) + "\r\n";
  header += kNoStore;
  header += "\r\n";
  platform::out_header(header);
}

// The IPv4 address of a text ("1.2.3.4" or "::ffff:1.2.3.4"), in network
// order; 0 when it is none.
uint32_t ipv4_of(std::string_view text) {
  text = trim(text);
  if (lower(text.substr(0, 7)) == "::ffff:") text.remove_prefix(7);
  const std::string s(text);
  in_addr addr{};
  if (s.empty() || ::inet_pton(AF_INET, s.c_str(), &addr) != 1) return 0;
  return addr.s_addr;
}

// Appends a web sign-in to the user's userlogin.log (login_record.h): the
// first half (the second for a failed one) moves one record towards the
// front and the new record takes its last position (99, or 199). The first
// address is the client's, the second the first address the client's proxy
// reports (X-Forwarded-For, as a trusted proxy gives it: `forwarded`), when
// that differs.
void record_login(std::string_view user_id, std::string_view remote_addr, std::string_view forwarded,
                  bool failed) {
  const std::string home = user_home(user_id);
  if (home.empty()) return;
  platform::LoginRecord record;
  record.type = failed ? platform::kWebLoginFailed : platform::kWebLogin;
  record.time = static_cast<int32_t>(std::time(nullptr));
  const uint32_t first = ipv4_of(remote_addr);
  uint32_t second = ipv4_of(std::string_view(forwarded).substr(0, forwarded.find(',')));
  if (second == first) second = 0;
  record.first = ntohl(first);
  record.second = ntohl(second);
  if (platform::login_record_append(home, record, failed) != 0) {
    const std::string path = home + "/" + std::string(platform::loginlog::kFileName);
    LOG_FileLine(kErrorLog, "login: cannot update %s", path.c_str());
  }
}

// The account a typed user name names, or "" when it names none: on a
// multi-domain host "name@domain" (the default domain when none is typed);
// on a single-domain host the name, with "@domain" allowed only for the
// host's own domain.
std::string account_of(std::string_view typed) {
  if (typed.empty() || typed.size() > kMaxUserLength) return {};
  const size_t at = typed.find('@');
  if (at != std::string_view::npos && !isMultiDomain() &&
      lower(typed.substr(at + 1)) != lower(platform::default_domain()))
    return {};
  std::string user_id;
  if (MUSER_IDNormalize(typed, platform::default_domain(), user_id) != 0) return {};
  return user_id;
}

// Why a sign-in POST is refused before its password is looked at, or
// nullptr when it may go on: it must carry the token of the browser's
// pre-session cookie, and come from a page of this site when it says where.
const char* forgery_reason(const platform::Request& rq) {
  const std::string expected = cookie_token(rq);
  const OptStr given = MCGI_VarStrGet(rq, kTokenField, 0);
  if (expected.empty()) return "no sign-in cookie";
  if (!given || !platform::secret_equal(*given, expected)) return "wrong sign-in token";
  if (platform::origin_is_foreign(rq)) return "foreign origin";
  return nullptr;
}

int sign_in(platform::Request& rq) {
  const std::string typed(trim(MCGI_VarStrGet(rq, "user", 0).value_or("")));
  const std::string_view password = MCGI_VarStrGet(rq, "password", 0).value_or("");
  const std::string next = pick_next(MCGI_VarStrGet(rq, "next", 0));
  const std::string& remote = rq.env.remote_addr;
  const std::string forwarded = platform::forwarded_address(rq);
  const std::string client = platform::client_address(rq);
  const int typed_length = static_cast<int>(std::min(typed.size(), kMaxUserLength));

  if (const char* reason = forgery_reason(rq)) {
    LOG_FileLine(kErrorLog, "login refused (%s): user \"%.*s\" from %s, origin \"%s\"", reason,
                 typed_length, typed.c_str(), client.empty() ? "-" : client.c_str(),
                 rq.env.origin.substr(0, 256).c_str());
    FormPage page;
    page.next = next;
    page.refused = true;
    return show_form(rq, page);
  }

  const std::string user_id = account_of(typed);
  // Read before the password is checked: a password change (which ends the
  // user's sessions) during the check makes session_open refuse.
  const std::string epoch = user_id.empty() ? std::string() : platform::session_epoch(user_id);
  const bool ok = !user_id.empty() && !password.empty() &&
                  password.size() <= kMaxPasswordLength &&
                  platform::password_verify(user_id, password) == 1;
  if (!ok) {
    LOG_FileLine(kErrorLog, "login failed: user \"%.*s\" from %s", typed_length, typed.c_str(),
                 client.empty() ? "-" : client.c_str());
    if (!user_id.empty() && user_exist(user_id)) record_login(user_id, remote, forwarded, true);
    FormPage page;
    page.user = typed.substr(0, kMaxUserLength);
    page.next = next;
    page.error = true;
    return show_form(rq, page);
  }

  platform::SessionRecord record;
  if (platform::session_open(user_id, record, epoch) != 0) {
    LOG_FileLine(kErrorLog, "login: cannot open a session for %s", user_id.c_str());
    platform::out_header("Status: 503 Service Unavailable\r\nContent-Type: text/plain; charset=UTF-8\r\n" +
                         std::string(kNoStore) + "\r\n");
    platform::out_write("Cannot sign in right now; please try again later.\n");
    return 0;
  }
  record_login(user_id, remote, forwarded, false);
  redirect(next, std::string(platform::kSessionCookie) + "=" + record.id + cookie_attributes(rq));
  return 0;
}

// POST cmd=logout: ends the session when the form carries its crumb. Without
// the crumb (a request another site made the browser send) nobody is signed
// out: the browser goes back to the start page.
int sign_out(const platform::Request& rq) {
  std::optional<std::string> id;
  if (!rq.env.cookie.empty()) {
    if (const OptStr value = platform::cookie_value(rq.env.cookie, platform::kSessionCookie))
      id = std::string(*value);
  }
  platform::SessionRecord record;
  if (id && platform::session_load(*id, record) == 0) {
    const OptStr crumb = MCGI_VarStrGet(rq, "crumb", 0);
    if (!crumb || !platform::secret_equal(*crumb, record.crumb)) {
      const std::string client = platform::client_address(rq);
      LOG_FileLine(kErrorLog, "logout refused (wrong crumb): user %s from %s", record.user_id.c_str(),
                   client.empty() ? "-" : client.c_str());
      redirect(default_next(), "");
      return 0;
    }
    platform::session_close(*id);
  }
  redirect(cgi_base() + "/login?cmd=signedout",
           std::string(platform::kSessionCookie) + "=" + cookie_attributes(rq) +
               "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  return 0;
}

int login_main(platform::Request& rq) {
  const OptStr cmd = MCGI_VarStrGet(rq, "cmd", 0);
  if (cmd == "logout") {
    if (rq.env.method == "POST") return sign_out(rq);
    // A link (or an image another site embeds) signs nobody out.
    redirect(default_next(), "");
    return 0;
  }
  if (rq.env.method == "POST") return sign_in(rq);
  FormPage page;
  page.next = pick_next(MCGI_VarStrGet(rq, "next", 0));
  page.signed_out = cmd == "signedout";
  return show_form(rq, page);
}

}  // namespace

int main() { platform::out_finish(platform::serve_cgi(login_main)); }
