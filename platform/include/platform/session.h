// The login session of a request and the records that come with it, and
// the session store. Nothing here reads the request: the login check over
// a request is user_login (request.h).
#pragma once

#include <cstdint>
#include <optional>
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
//
// Each user has an index, /webmail/session/users/<name> (on a multi-domain
// host /webmail/session/users/@<domain>/<name>): a line "epoch=<hex>" and
// the ids of the user's sessions, one a line. Every change of the index is
// made under its exclusive lock. A session file carries the epoch of its
// user's index at opening; a session whose epoch is no longer the index's is
// invalid. Revoking a user's sessions gives the index a new random epoch
// (so every session opened before, listed or not, is invalid at once) and
// removes the listed session files.
struct SessionRecord {
  std::string id;
  std::string user_id;
  std::string crumb;
  std::string epoch;
  long created = 0;
};
// The current epoch of the user's sessions ("" before the first revocation).
std::string session_epoch(std::string_view user_id);
// Opens a session for an existing user. 0 and the record, or -1. With
// `expected_epoch`, the session is opened only while the user's epoch is
// still that one (-2 when it changed): a sign-in reads the epoch before it
// checks the password, so a password change during the check is not undone.
int session_open(std::string_view user_id, SessionRecord& out,
                 std::optional<std::string_view> expected_epoch = std::nullopt);
// Loads a valid session by id and marks it used. 0, or -1 when unknown,
// malformed, expired or revoked (such a one is removed).
int session_load(std::string_view id, SessionRecord& out);
void session_close(std::string_view id);
// Ends every session of the user but `keep_id` (when it is one of the
// user's): the epoch changes and the session files go. The number of
// session files removed, or -1 when the index cannot be changed.
int session_revoke_user(std::string_view user_id, std::string_view keep_id = {});

// True when `given` equals `expected`, compared in a time that depends only
// on the length of `expected` (for secrets such as crumbs and tokens).
bool secret_equal(std::string_view given, std::string_view expected);
// What the programs know of a signed-in user: the login record, the home,
// the preferences and the host's settings.
struct UserContext {
  Session session;
  std::string home;
  Preference preference;
  GlobalIni settings;
};
// Fills the context for the user of a loaded record. 0, or -1 for an invalid
// user id or a user whose account record cannot be read (gone).
int session_fill(const SessionRecord& record, UserContext& out);
// Reads the user's preference record from its .preference file.
Preference read_preference(std::string_view user_id);

// Random bytes from the OS, as lower-case hex.
std::string random_hex(size_t bytes);

}  // namespace platform
