// Small helpers shared by the sub-commands of webmail-admin.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace admin {

using Args = std::span<const std::string_view>;

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// True when args hold "--help" or "-h".
bool wants_help(Args args);
// Prints "webmail-admin: <message>" to standard error and returns kFailed.
int fail(std::string_view message);
// Prints the help text to standard output and returns kOk.
int help(std::string_view text);
// Prints the usage text to standard error and returns kUsage.
int usage(std::string_view text);
// The id of an existing account named `user` in `id`; false (and "no such
// user" said) when there is none.
bool existing_user(std::string_view user, std::string& id);

// Options of the form "--name VALUE" or "--name=VALUE"; flags "--name".
// Parsing removes them and leaves the positional arguments.
struct Parsed {
  std::vector<std::string_view> positional;
  std::vector<std::pair<std::string_view, std::string_view>> options;
  std::vector<std::string_view> flags;
  std::optional<std::string_view> option(std::string_view name) const;
  bool flag(std::string_view name) const;
};
// `with_value` names the options that take a value. Unknown options are an
// error (returns false and prints it).
bool parse(Args args, std::span<const std::string_view> with_value,
           std::span<const std::string_view> known_flags, Parsed& out);

// The directory holding the default templates and configuration.
std::string share_dir();
// The directory holding built loadable modules.
std::string module_dir();

// Reads all of standard input, without a trailing line end.
std::string read_stdin_line();

}  // namespace admin
