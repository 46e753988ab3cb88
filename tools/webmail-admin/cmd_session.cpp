// webmail-admin session: opens a login session for scripts and tests.
#include <cstdio>
#include <string>

#include "commands.h"
#include "platform/session.h"
#include "platform/users.h"

namespace admin {
namespace {

constexpr std::string_view kHelp =
    "usage: webmail-admin session open USER\n"
    "Opens a login session and prints two lines: the value to send as the HTTP\n"
    "Cookie header, then the session's crumb (the form variable 'crumb').\n";

}  // namespace

int cmd_session(Args args) {
  if (wants_help(args)) return help(kHelp);
  if (args.size() != 2 || args[0] != "open") return usage(kHelp);
  std::string id;
  if (MUSER_IDNormalize(args[1], "", id) != 0) return fail("invalid user name");
  if (!user_exist(id)) return fail("no such user: " + id);
  platform::SessionRecord record;
  if (platform::session_open(id, record) != 0) return fail("cannot open a session");
  std::printf("%.*s=%s\n%s\n", static_cast<int>(platform::kSessionCookie.size()),
              platform::kSessionCookie.data(), record.id.c_str(), record.crumb.c_str());
  return kOk;
}

}  // namespace admin
