/*
 * Shared command-line plumbing of the admin tool: parse() sorts arguments into positional values,
 * options with values and known flags, and fail, help and usage print to stderr or stdout and
 * return the exit status for the caller to return. The share and module directories come from
 * environment variables when set and non-empty, otherwise from built-in defaults.
 */
#include "cli.h"

#include "platform/users.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace admin {

// True when --help or -h appears anywhere, even after positional arguments or as an option's
// value.
bool wants_help(Args args) {
  return std::any_of(args.begin(), args.end(),
                     [](std::string_view a) { return a == "--help" || a == "-h"; });
}

int fail(std::string_view message) {
  std::fprintf(stderr, "webmail-admin: %.*s\n", static_cast<int>(message.size()), message.data());
  return kFailed;
}

int help(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return kOk;
}

int usage(std::string_view text) {
  std::fprintf(stderr, "%.*s", static_cast<int>(text.size()), text.data());
  return kUsage;
}

std::optional<std::string_view> Parsed::option(std::string_view name) const {
  // When an option is repeated, the first value given wins.
  for (const auto& [k, v] : options)
    if (k == name) return v;
  return std::nullopt;
}

bool Parsed::flag(std::string_view name) const {
  return std::find(flags.begin(), flags.end(), name) != flags.end();
}

bool parse(Args args, std::span<const std::string_view> with_value,
           std::span<const std::string_view> known_flags, Parsed& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Anything shorter than three characters or not starting with "--" is positional, so "-x", "-"
    // and "--" are all kept as values.
    if (a.size() < 3 || a.substr(0, 2) != "--") {
      out.positional.push_back(a);
      continue;
    }
    // The name ends at the first '=', so "--name=" gives an empty value and "--name=a=b" gives
    // "a=b".
    const size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    if (std::find(with_value.begin(), with_value.end(), name) != with_value.end()) {
      if (eq != std::string_view::npos) {
        out.options.emplace_back(name, a.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the value even when it starts with "--".
        out.options.emplace_back(name, args[++i]);
      } else {
        fail(std::string("option ") + std::string(name) + " needs a value");
        return false;
      }
    } else if (eq == std::string_view::npos &&
               std::find(known_flags.begin(), known_flags.end(), name) != known_flags.end()) {
      // A flag takes no "=value"; "--flag=x" falls through to unknown option.
      out.flags.push_back(name);
    } else {
      fail(std::string("unknown option ") + std::string(a));
      return false;
    }
  }
  return true;
}

std::string share_dir() {
  const char* env = std::getenv("WEBMAIL_SHARE");
  return (env && *env) ? env : WEBMAIL_SHARE_DIR;
}

std::string module_dir() {
  const char* env = std::getenv("WEBMAIL_MODULE_DIR");
  return (env && *env) ? env : WEBMAIL_MODULE_DIR;
}

std::string read_stdin_line() {
  std::string text;
  // Reads stdin to its end, not just one line, then strips trailing CR and LF; a read error ends
  // the loop keeping what was read.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool existing_user(std::string_view user, std::string& id) {
  // The name is normalised before the account is looked up; the message shows the name as given.
  if (MUSER_IDNormalize(user, "", id) != 0 || !user_exist(id)) {
    fail("no such user: " + std::string(user));
    return false;
  }
  return true;
}

}  // namespace admin
