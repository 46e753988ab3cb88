// webmail-admin user: accounts and their preferences.
#include <cstdio>
#include <ctime>
#include <string>

#include "commands.h"
#include "platform/config.h"
#include "platform/files.h"
#include "platform/mstr.h"
#include "platform/password.h"
#include "platform/privilege.h"
#include "platform/root.h"
#include "platform/session.h"
#include "platform/users.h"

namespace admin {
namespace {

constexpr std::string_view kHelp =
    "usage: webmail-admin user add USER [--domain D] [--level N] [--password-stdin]\n"
    "       webmail-admin user show USER\n"
    "       webmail-admin user passwd USER          (new password on standard input;\n"
    "                                               ends every session of USER)\n"
    "       webmail-admin user pref USER KEY VALUE\n"
    "USER is a name, or name@domain on a multi-domain host.\n"
    "pref keys: charset, lang, timezone, option (the whole option word), and\n"
    "option.N with on/off (one option bit; option.13 on asks captcha questions).\n";

// The canonical id of USER (with --domain on multi-domain hosts).
bool normalized(std::string_view user, std::string_view domain, std::string& id) {
  // fail is called here only for its message, and its return value is dropped. Callers see false
  // and return kFailed without reporting a second time.
  if (MUSER_IDNormalize(user, domain, id) != 0) {
    fail("invalid user name: " + std::string(user));
    return false;
  }
  return true;
}

// The steps run in this order. The options are checked first, then the home directory is made,
// then the domain directory on multi-domain hosts, then .account is written under its lock, and
// the password is set last.
int add(Args args) {
  static constexpr std::string_view kValues[] = {"--domain", "--level"};
  static constexpr std::string_view kFlags[] = {"--password-stdin"};
  Parsed p;
  // When parse rejects the options, the result is kUsage.
  if (!parse(args, kValues, kFlags, p)) return kUsage;
  if (p.positional.size() != 1) return usage(kHelp);
  std::string id;
  // Without --domain, the user is normalized with an empty domain.
  if (!normalized(p.positional[0], p.option("--domain").value_or(""), id)) return kFailed;
  long level = 0;
  if (auto l = p.option("--level")) {
    // --level takes digits only, so signs and negatives are refused. For example, --level 5 writes
    // level=5 into the account file.
    if (l->empty() || l->find_first_not_of("0123456789") != std::string_view::npos)
      return fail("--level needs a number");
    level = MSTR_ToLong(*l);
  }
  // This early check avoids making directories for a user that already exists. The check under the
  // lock below decides the outcome when two runs race.
  if (user_exist(id)) return fail("user exists: " + id);
  const std::string home = user_home(id);
  // An empty home from user_home is treated the same as a failure to create it.
  if (home.empty() || platform::make_dirs(home, 0700) != 0) return fail("cannot create home of " + id);
  std::string name;
  std::string domain;
  platform::split_user_id(id, name, domain);
  if (isMultiDomain()) {
    std::string dir;
    if (GetDomainDir(domain, dir) != 0 || platform::make_dirs(dir, 0700) != 0)
      return fail("cannot create the domain directory of " + domain);
  }
  // The account file has three lines: the level, the service value as written, and the creation
  // time in seconds from time().
  const std::string account = "level=" + std::to_string(level) + "\nservice=4294967295\ncreated=" +
                              std::to_string(static_cast<long>(std::time(nullptr))) + "\n";
  {
    // Made under the account file's lock: of two runs adding the same user
    // at once, the second finds the first one's account and leaves it alone.
    // The lock goes before the password is set, which takes it again.
    platform::FileUpdate file(home + "/.account");
    if (!file.ok()) return fail("cannot read the account of " + id);
    // existed() is true when another run wrote the account between the check above and this lock.
    if (file.existed()) return fail("user exists: " + id);
    if (file.commit(account, 0600) != 0) return fail("cannot write the account of " + id);
  }
  // The account is already written at this point. If reading or setting the password fails, the
  // account stays in place without one.
  if (p.flag("--password-stdin")) {
    const std::string password = read_stdin_line();
    if (password.empty()) return fail("empty password");
    if (platform::password_set(id, password) != 0) return fail("cannot set the password");
  }
  std::printf("user=%s\nhome=%s\n", id.c_str(), home.c_str());
  return kOk;
}

// Fills a SessionRecord that holds only the user id, so session_fill loads the account's settings
// into a UserContext. session_open is never called.
int show(Args args) {
  if (args.size() != 1) return usage(kHelp);
  std::string id;
  if (!normalized(args[0], "", id)) return kFailed;
  if (!user_exist(id)) return fail("no such user: " + id);
  platform::SessionRecord record;
  record.user_id = id;
  platform::UserContext user;
  if (platform::session_fill(record, user) != 0) return fail("cannot read the account of " + id);
  const Session& session = user.session;
  const Preference& preference = user.preference;
  // The level comes from ReadUserLevel, not from the UserContext. The option word is printed
  // unsigned.
  std::printf("user=%s\nhome=%s\ntemplates=%s\ndomain=%s\nmail=%s\nlevel=%d\ncharset=%s\nlang=%s\n"
              "timezone=%s\noption=%u\n",
              id.c_str(), user.home.c_str(), session.template_dir.c_str(), session.domain.c_str(),
              session.mail_address.c_str(), ReadUserLevel(id), preference.charset.c_str(),
              preference.lang.c_str(), preference.timezone.c_str(), preference.option);
  return kOk;
}

int passwd(Args args) {
  if (args.size() != 1) return usage(kHelp);
  std::string id;
  if (!normalized(args[0], "", id)) return kFailed;
  if (!user_exist(id)) return fail("no such user: " + id);
  // The new password is one line read from standard input. An empty line is refused.
  const std::string password = read_stdin_line();
  if (password.empty()) return fail("empty password");
  return platform::password_set(id, password) == 0 ? kOk : fail("cannot set the password");
}

int pref(Args args) {
  if (args.size() != 3) return usage(kHelp);
  std::string id;
  if (!normalized(args[0], "", id)) return kFailed;
  if (!user_exist(id)) return fail("no such user: " + id);
  const std::string path = user_home(id) + "/.preference";
  const std::string_view key = args[1];
  const std::string_view value = args[2];
  // These three keys are stored as given in the Preference section. Line breaks and tabs are
  // refused first, so the value stays on one line.
  if (key == "charset" || key == "lang" || key == "timezone") {
    if (value.find_first_of("\r\n\t") != std::string_view::npos) return fail("invalid value");
    return platform::pset_file_set(path, "Preference", key, value) == 0 ? kOk
                                                                         : fail("cannot write " + path);
  }
  if (key == "option") {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
      return fail("option needs a number");
    // The whole option word is replaced. The number passes through uint32_t before it is written
    // back in decimal.
    const auto option = static_cast<uint32_t>(MSTR_ToLong(value));
    return platform::pset_file_set(path, "Preference", "option", std::to_string(option)) == 0
               ? kOk
               : fail("cannot write " + path);
  }
  // Only option.N remains after these checks. Any other key is an unknown preference.
  if (key.substr(0, 7) != "option.") return fail("unknown preference: " + std::string(key));
  const std::string_view bit_text = key.substr(7);
  const long bit = MSTR_ToLong(bit_text);
  // Bits above 31 are refused because shifting a uint32_t by 32 or more is undefined.
  if (bit_text.empty() || bit_text.find_first_not_of("0123456789") != std::string_view::npos || bit > 31)
    return fail("option bits are numbered 0 to 31");
  // For example, option.13 gives mask 8192.
  const uint32_t mask = uint32_t{1} << bit;
  // "on" or "1" sets the bit, and "off" or "0" clears it.
  const bool on = value == "on" || value == "1";
  if (!on && value != "off" && value != "0") return fail("option bits are on or off");
  // One bit of the word changes; the others are read under the file's lock
  // so that a change of another bit made at the same time stays.
  const auto flip = [mask, on](OptStr current) {
    // Worked example: if the stored word is 5, turning option.1 on gives 7, and turning option.0
    // off gives 4.
    auto option = static_cast<uint32_t>(MSTR_ToLong(current));
    option = on ? (option | mask) : (option & ~mask);
    return std::to_string(option);
  };
  return platform::pset_file_update(path, "Preference", "option", flip) == 0 ? kOk : fail("cannot write " + path);
}

}  // namespace

// Each subcommand receives the arguments after its own name.
int cmd_user(Args args) {
  if (args.empty()) return usage(kHelp);
  if (wants_help(args)) return help(kHelp);
  const std::string_view sub = args[0];
  const Args rest = args.subspan(1);
  if (sub == "add") return add(rest);
  if (sub == "show") return show(rest);
  if (sub == "passwd") return passwd(rest);
  if (sub == "pref") return pref(rest);
  return usage(kHelp);
}

}  // namespace admin
