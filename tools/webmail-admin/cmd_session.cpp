// webmail-admin session: opens a login session for scripts and tests, and
// ends all of a user's sessions.
#include <cstdio>
#include <string>

#include "commands.h"
#include "platform/session.h"
#include "platform/users.h"

namespace admin {
namespace {

constexpr std::string_view kHelp =
    "usage: webmail-admin session open USER\n"
    "       webmail-admin session revoke USER\n"
    "open: opens a login session and prints two lines: the value to send as the\n"
    "HTTP Cookie header, then the session's crumb (the form variable 'crumb').\n"
    "revoke: ends every session of USER at once (also those being used right\n"
    "now; the user must sign in again) and prints how many session files were\n"
    "removed. 'user passwd' does the same after setting the password.\n";

// The first line is name=value, with kSessionCookie as the name, so a script can send it unchanged
// as the Cookie header. The crumb follows on its own line.
int open_session(const std::string& id) {
  platform::SessionRecord record;
  if (platform::session_open(id, record) != 0) return fail("cannot open a session");
  // The name is printed with %.*s and an explicit size because a string_view need not end in a
  // NUL.
  std::printf("%.*s=%s\n%s\n", static_cast<int>(platform::kSessionCookie.size()),
              platform::kSessionCookie.data(), record.id.c_str(), record.crumb.c_str());
  return kOk;
}

int revoke_sessions(const std::string& id) {
  // A negative count means failure. Zero is a success, because the user had no sessions. A count
  // of 1 prints "session" without the s.
  const int ended = platform::session_revoke_user(id);
  if (ended < 0) return fail("cannot end the sessions of " + id);
  std::printf("%d session%s of %s ended\n", ended, ended == 1 ? "" : "s", id.c_str());
  return kOk;
}

}  // namespace

int cmd_session(Args args) {
  if (wants_help(args)) return help(kHelp);
  // Both subcommands take exactly one USER after their name.
  if (args.size() != 2 || (args[0] != "open" && args[0] != "revoke")) return usage(kHelp);
  std::string id;
  if (MUSER_IDNormalize(args[1], "", id) != 0) return fail("invalid user name");
  // The user's existence is checked first, so an unknown name is reported as such and not as a
  // failed session call.
  if (!user_exist(id)) return fail("no such user: " + id);
  return args[0] == "open" ? open_session(id) : revoke_sessions(id);
}

}  // namespace admin
