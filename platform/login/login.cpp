// The sign-in program.
//
//   GET  login[?next=URL]          the sign-in form
//   POST login  user, password, next
//                                  signs in: a session cookie and a redirect to
//                                  `next`, or the form again with an error
//   GET  login?cmd=logout          closes the session and shows the form
//
// `next` is followed only when it is a plain local path under the CGI base
// (CGI_BASE in qmxapp.conf, default "/cgi-bin"); anything else sends the user
// to the portal. Each sign-in is recorded in the user's userlogin.log,
// successful ones in its first half, failed ones (wrong or empty password)
// in its second; each failed one also in /webmail/log/error.log.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>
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

constexpr size_t kMaxUserLength = 255;
constexpr size_t kMaxPasswordLength = 1024;
constexpr size_t kMaxNextLength = 2048;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}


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
  if (lower(rq.env.https) == "on") attrs += "; Secure";
  return attrs;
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
};

int show_form(platform::Request& rq, const FormPage& page) {
  static constexpr OML_Decl kDecls[] = {
      {"$szLoginUser", OML_STRING},       {"$szNext", OML_STRING},
      {"$szDefaultDomain", OML_STRING},   {"$ifError", OML_IF, "2"},
      {"$ifSignedOut", OML_IF, "2"},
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

  platform::out_header("Content-Type: text/html; charset=UTF-8\r\n" + std::string(kNoStore) +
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
// reports (X-Forwarded-For), when that differs.
void record_login(std::string_view user_id, std::string_view remote_addr, bool failed) {
  const std::string home = user_home(user_id);
  if (home.empty()) return;
  platform::LoginRecord record;
  record.type = failed ? platform::kWebLoginFailed : platform::kWebLogin;
  record.time = static_cast<int32_t>(std::time(nullptr));
  const uint32_t first = ipv4_of(remote_addr);
  const std::string forwarded = env_text("HTTP_X_FORWARDED_FOR");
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

int sign_in(platform::Request& rq) {
  const std::string typed(trim(MCGI_VarStrGet(rq, "user", 0).value_or("")));
  const std::string_view password = MCGI_VarStrGet(rq, "password", 0).value_or("");
  const std::string next = pick_next(MCGI_VarStrGet(rq, "next", 0));
  const std::string& remote = rq.env.remote_addr;

  const std::string user_id = account_of(typed);
  const bool ok = !user_id.empty() && !password.empty() &&
                  password.size() <= kMaxPasswordLength &&
                  platform::password_verify(user_id, password) == 1;
  if (!ok) {
    LOG_FileLine(kErrorLog, "login failed: user \"%.*s\" from %s",
                 static_cast<int>(std::min(typed.size(), kMaxUserLength)), typed.c_str(),
                 remote.empty() ? "-" : remote.c_str());
    if (!user_id.empty() && user_exist(user_id)) record_login(user_id, remote, true);
    FormPage page;
    page.user = typed.substr(0, kMaxUserLength);
    page.next = next;
    page.error = true;
    return show_form(rq, page);
  }

  platform::SessionRecord record;
  if (platform::session_open(user_id, record) != 0) {
    LOG_FileLine(kErrorLog, "login: cannot open a session for %s", user_id.c_str());
    platform::out_header("Status: 503 Service Unavailable\r\nContent-Type: text/plain; charset=UTF-8\r\n" +
                         std::string(kNoStore) + "\r\n");
    platform::out_write("Cannot sign in right now; please try again later.\n");
    return 0;
  }
  record_login(user_id, remote, false);
  redirect(next, std::string(platform::kSessionCookie) + "=" + record.id + cookie_attributes(rq));
  return 0;
}

int sign_out(const platform::Request& rq) {
  if (!rq.env.cookie.empty()) {
    if (const OptStr id = platform::cookie_value(rq.env.cookie, platform::kSessionCookie))
      platform::session_close(*id);
  }
  redirect(cgi_base() + "/login?cmd=signedout",
           std::string(platform::kSessionCookie) + "=" + cookie_attributes(rq) +
               "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  return 0;
}

int login_main(platform::Request& rq) {
  const OptStr cmd = MCGI_VarStrGet(rq, "cmd", 0);
  if (cmd == "logout") return sign_out(rq);
  if (rq.env.method == "POST") return sign_in(rq);
  FormPage page;
  page.next = pick_next(MCGI_VarStrGet(rq, "next", 0));
  page.signed_out = cmd == "signedout";
  return show_form(rq, page);
}

}  // namespace

int main() { platform::out_finish(platform::serve_cgi(login_main)); }
