// webmail-admin filter: a user's filter rules (.filter in the home).
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "forward/filter.h"
#include "platform/charset.h"
#include "platform/session.h"
#include "platform/users.h"

namespace admin {
namespace {

// The same help text is printed for an explicit help request and for every argument-count or
// subcommand mistake.
constexpr std::string_view kHelp =
    "usage: webmail-admin filter add USER LINE\n"
    "       webmail-admin filter list USER [--in-force]\n"
    "add appends one rule line to the user's .filter (fields separated by tabs;\n"
    "docs/forwarding.md gives the format), for example\n"
    "  $'Y+__2\\tTo the team\\t1\\tN\\t\\tOSCreport\\tXRteam@example.org'\n"
    "The line must be one the loader reads as a rule.\n"
    "list prints one line per rule: kind, name, time-window line (tabs shown as\n"
    "spaces) and the actions as TYPE:first-field. --in-force leaves out rules\n"
    "that are off (kind N) or outside their time window now.\n";

// Takes exactly USER and LINE. An unknown user gives kFailed from existing_user. Otherwise the
// line goes to append_filter_line under the user's home, and any failure is reported with the
// status context.
int add(Args args) {
  if (args.size() != 2) return usage(kHelp);
  std::string id;
  if (!existing_user(args[0], id)) return kFailed;
  const platform::Status status = forward::append_filter_line(user_home(id), args[1]);
  if (!status.ok()) return fail(std::string(status.context()));
  return kOk;
}

// Takes the string by value, so the caller's rule is unchanged. Turning tabs into spaces keeps
// each printed record at four tab-separated columns; for example "a\tb" becomes "a b".
std::string spaced(std::string text) {
  for (char& c : text)
    if (c == '\t') c = ' ';
  return text;
}

int list(Args args) {
  static constexpr std::string_view kFlags[] = {"--in-force"};
  Parsed p;
  if (!parse(args, {}, kFlags, p)) return kUsage;
  if (p.positional.size() != 1) return usage(kHelp);
  std::string id;
  if (!existing_user(p.positional[0], id)) return kFailed;
  // Older rules hold their conditions in the user's charset, else the host's.
  platform::SessionRecord record;
  record.user_id = id;
  platform::UserContext user;
  if (platform::session_fill(record, user) != 0) return fail("cannot read the account of " + id);
  // With an empty preference charset, for example, the host's settings.default_charset is used
  // instead.
  const std::string& charset =
      user.preference.charset.empty() ? user.settings.default_charset : user.preference.charset;
  std::vector<FilterRule> rules;
  // The fourth argument is 0 under --in-force and 1 otherwise, which per the help text decides
  // whether rules that are off or outside their window are returned. The count, not rules.size(),
  // bounds the loop below.
  const int count = FILTER_Load(user.home + std::string(forward::kFilterName), rules, 0,
                                p.flag("--in-force") ? 0 : 1, std::nullopt, MLC_CharsetWEncToValue(charset));
  // A negative count means the file could not be read; nothing has been printed at that point.
  if (count < 0) return fail("cannot read the filter rules of " + id);
  for (int i = 0; i < count; ++i) {
    const FilterRule& r = rules[static_cast<size_t>(i)];
    std::string actions;
    // Actions are joined with single spaces and no leading space; for example, two actions give
    // "F:x R:y".
    for (const FilterAction& a : r.actions) {
      if (!actions.empty()) actions += ' ';
      actions += a.type;
      actions += ':';
      actions += a.first();
    }
    std::printf("%c\t%s\t%s\t%s\n", r.kind, spaced(r.name).c_str(), spaced(r.window).c_str(), spaced(actions).c_str());
  }
  // Reached only after a successful load, so the rules filled by FILTER_Load are released once.
  FILTER_Free(rules);
  return kOk;
}

}  // namespace

// The help check comes before subcommand dispatch. Each subcommand receives the arguments after
// its own name, and an unknown name falls back to usage.
int cmd_filter(Args args) {
  if (args.empty()) return usage(kHelp);
  if (wants_help(args)) return help(kHelp);
  const std::string_view sub = args[0];
  if (sub == "add") return add(args.subspan(1));
  if (sub == "list") return list(args.subspan(1));
  return usage(kHelp);
}

}  // namespace admin
