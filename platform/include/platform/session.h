// The login session of a request and the records that come with it, and
// the session store. Nothing here reads the request: the login check over
// a request is user_login (request.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct Session {
  std::string id;            // session id (the cookie's value)
  std::string user_id;       // key for user_home and the privilege calls
  std::string template_dir;  // every template path is "<template_dir>/<name>"
  std::string domain;        // the user's mail domain
  std::string mail_address;  // the user's own address, "user@domain"
  uint32_t level_word = 0;   // service-level word (level_user_check)
  unsigned option_page = 0;  // page number of the option page ("m=")
  std::string crumb;         // anti-forgery token of the session
};

// The user's preferences ("[Preference]" set of the user's .preference).
struct Preference {
  std::string charset = "UTF-8";  // display encoding
  std::string lang = "en";
  std::string timezone;           // zone name; empty: the host's (GINI)
  uint32_t option = 0;            // option bits; bit 13 asks captcha questions
};

// Host-wide settings (from /webmail/etc/qmxapp.conf).
struct GlobalIni {
  std::string default_charset = "UTF-8";
  std::string timezone = "UTC";
  int max_dup_scan = 64;  // bound of duplicate scans over form lists
};

namespace platform {

inline constexpr std::string_view kSessionCookie = "WMSESSION";

// Session store under /webmail/session. Ids are 64 hex digits from the OS
// random source; a session expires SESSION_LIFETIME seconds after it was
// opened and after SESSION_IDLE seconds without use (qmxapp.conf).
struct SessionRecord {
  std::string id;
  std::string user_id;
  std::string crumb;
  long created = 0;
};
// Opens a session for an existing user. 0 and the record, or -1.
int session_open(std::string_view user_id, SessionRecord& out);
// Loads a valid session by id and marks it used. 0, or -1 when unknown,
// malformed or expired (an expired one is removed).
int session_load(std::string_view id, SessionRecord& out);
void session_close(std::string_view id);
// What the programs know of a signed-in user: the login record, the home,
// the preferences and the host's settings.
struct UserContext {
  Session session;
  std::string home;
  Preference preference;
  GlobalIni settings;
};
// Fills the context for the user of a loaded record. 0, or -1 for an invalid
// user id.
int session_fill(const SessionRecord& record, UserContext& out);
// Reads the user's preference record from its .preference file.
Preference read_preference(std::string_view user_id);

// Random bytes from the OS, as lower-case hex.
std::string random_hex(size_t bytes);

}  // namespace platform
