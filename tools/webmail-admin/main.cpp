// webmail-admin: the operator's tool for a web-mail data root.
#include <cstdio>
#include <string_view>
#include <vector>

#include "commands.h"

namespace {

// A table entry. The name is matched exactly against the first argument, run receives the
// remaining arguments, and summary is shown in the help.
struct Command {
  std::string_view name;
  int (*run)(admin::Args);
  std::string_view summary;
};

// print_help lists the commands in this order, and the lookup in main takes the first entry whose
// name matches.
constexpr Command kCommands[] = {
    {"init", admin::cmd_init, "create a data root (the one WEBMAIL_ROOT names)"},
    {"user", admin::cmd_user, "add, show and configure accounts"},
    {"session", admin::cmd_session, "open login sessions, end all of a user's sessions"},
    {"priv", admin::cmd_priv, "grant administrative privileges"},
    {"captcha", admin::cmd_captcha, "turn captcha questions on or off for a service"},
    {"folder", admin::cmd_folder, "add, list and publish a user's mail folders"},
    {"filter", admin::cmd_filter, "add and list a user's filter rules"},
    {"calendar", admin::cmd_calendar, "add events and bookings to a user's calendars"},
    {"quota", admin::cmd_quota, "set and show an account's storage quota"},
    {"docs", admin::cmd_docs, "record the size an account's documents take"},
    {"login", admin::cmd_login, "add a record to an account's sign-in log"},
    {"demo-seed", admin::cmd_demo_seed, "fill an account with demonstration data (--large: benchmark data)"},
};

int print_help(FILE* to) {
  std::fprintf(to,
               "usage: webmail-admin COMMAND [ARGS...]\n"
               "The data root is $WEBMAIL_ROOT, or /webmail when it is not set.\n\n"
               "commands:\n");
  for (const auto& c : kCommands)
    std::fprintf(to, "  %-10.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                 static_cast<int>(c.summary.size()), c.summary.data());
  std::fprintf(to, "\n'webmail-admin COMMAND --help' tells more.\n");
  // Help that was asked for goes to stdout and succeeds. Help shown for a missing or unknown
  // command goes to stderr and returns kUsage.
  return to == stdout ? admin::kOk : admin::kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0], the program's own name, is skipped.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return print_help(stderr);
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") return print_help(stdout);
  for (const auto& c : kCommands)
    if (c.name == args[0]) return c.run(admin::Args(args).subspan(1));
  std::fprintf(stderr, "webmail-admin: unknown command '%.*s'\n", static_cast<int>(args[0].size()),
               args[0].data());
  return print_help(stderr);
}
