// webmail-admin login: adds a record to an account's sign-in log
// (userlogin.log), for demonstrations and for operators who import sign-ins
// of other services.
#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "commands.h"
#include "platform/login_record.h"
#include "platform/mstr.h"
#include "platform/users.h"

namespace admin {
namespace {

constexpr std::string_view kHelp =
    "usage: webmail-admin login record USER --type N --addr A [--addr2 B] [--time EPOCH] [--failed]\n"
    "Adds a sign-in to USER's sign-in log as the sign-in program does: the newest\n"
    "of the successful sign-ins, or with --failed of the failed ones.\n"
    "  --type N     the sign-in type, -128 to 255 without 0 (stored as one signed\n"
    "               byte: 200 is -56); 64 a web sign-in, 65 a failed one; types\n"
    "               from 64 on are looked at by the diagnosis (docs/login-log.md)\n"
    "  --addr A     the client's IPv4 address (dotted)\n"
    "  --addr2 B    the address its proxy reported for it (dotted)\n"
    "  --time EPOCH seconds since 1970 (default: now)\n";

bool ipv4(std::string_view text, uint32_t& out) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

// A whole decimal number, with an optional "-", in [low, high].
bool whole(std::string_view text, long low, long high, long& out) {
  // One leading "-" is allowed. At most 18 digits keeps MSTR_ToLong within the range of long, and
  // "+5", " 5" or "-" alone are rejected.
  const std::string_view digits = text.substr(!text.empty() && text.front() == '-' ? 1 : 0);
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  out = MSTR_ToLong(text);
  return out >= low && out <= high;
}

int record(Args args) {
  static constexpr std::string_view kValues[] = {"--type", "--addr", "--addr2", "--time"};
  static constexpr std::string_view kFlags[] = {"--failed"};
  Parsed p;
  if (!parse(args, kValues, kFlags, p)) return kUsage;
  if (p.positional.size() != 1 || !p.option("--type") || !p.option("--addr")) return usage(kHelp);
  std::string id;
  // The name is normalized with an empty second argument, and the normalized id must exist before
  // any option value is checked.
  if (MUSER_IDNormalize(p.positional[0], "", id) != 0 || !user_exist(id))
    return fail("no such user: " + std::string(p.positional[0]));
  platform::LoginRecord r;
  long type = 0;
  if (!whole(*p.option("--type"), -128, 255, type) || type == 0)
    return fail("--type is a number from -128 to 255, not 0");
  // The low byte is reinterpreted as signed: 200 & 0xFF is 200, which becomes -56 as int8_t, while
  // -1 passes through as 255 and back to -1.
  r.type = static_cast<int8_t>(static_cast<uint8_t>(type & 0xFF));
  if (!ipv4(*p.option("--addr"), r.first)) return fail("--addr is an IPv4 address");
  // Without --addr2, r.second keeps whatever value LoginRecord starts with.
  if (auto a2 = p.option("--addr2"); a2 && !ipv4(*a2, r.second)) return fail("--addr2 is an IPv4 address");
  long when = static_cast<long>(std::time(nullptr));
  // Limiting --time to the int32 range makes the narrowing cast below lossless; without the option
  // the current time is used.
  if (auto t = p.option("--time"); t && !whole(*t, INT32_MIN, INT32_MAX, when))
    return fail("--time is a number of seconds since 1970 that fits 32 bits");
  r.time = static_cast<int32_t>(when);
  // --failed chooses the failed-sign-in list instead of the successful one.
  if (platform::login_record_append(user_home(id), r, p.flag("--failed")) != 0)
    return fail("cannot write the sign-in log of " + id);
  return kOk;
}

}  // namespace

// record is the only subcommand, and it receives the arguments after its name.
int cmd_login(Args args) {
  if (args.empty()) return usage(kHelp);
  if (wants_help(args)) return help(kHelp);
  if (args[0] == "record") return record(args.subspan(1));
  return usage(kHelp);
}

}  // namespace admin
