/*
 * Builds a throwaway web-mail root for tests and drives the `webmail-admin` operator tool against
 * it. The constructor makes a directory with mkdtemp and runs `init` in it. Every later helper
 * runs the tool as a child process with WEBMAIL_ROOT set to that directory, parses its standard
 * output, and turns a nonzero exit into a gtest failure that carries the command and both output
 * streams. File helpers resolve relative paths against the root and pass absolute ones through
 * unchanged. activate() points the current process at the root and clears the platform caches; the
 * destructor undoes that only if the environment still names this root, then deletes the tree.
 */
#include "temp_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/config.h"
#include "platform/root.h"
#include "platform/session.h"

namespace testsupport {
namespace {

// Formats a failure report for a tool run: the command, its exit status, then the signal or
// timeout only when set, then both output streams. For example, args {"user","add","bob"} with
// status 2 starts "webmail-admin user add bob: exit 2".
std::string describe(const std::vector<std::string>& args, const ProcessResult& r) {
  std::ostringstream text;
  text << "webmail-admin";
  for (const auto& a : args) text << ' ' << a;
  text << ": exit " << r.exit_status;
  if (r.term_signal) text << ", signal " << r.term_signal;
  if (r.timed_out) text << ", timed out";
  text << "\n--- stdout\n" << r.out << "\n--- stderr\n" << r.err;
  return text.str();
}

// Drops the platform's cached root and configuration so the next in-process call reads
// WEBMAIL_ROOT and the config files again; activate() and the destructor both rely on it.
void reset_platform_caches() {
  platform::reset_root_for_tests();
  platform::reset_config_cache_for_tests();
}

}  // namespace

TempRoot::TempRoot(const std::vector<std::string>& init_args) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable buffer;
  // std::string::data() is writable here.
  std::string templ = (std::filesystem::temp_directory_path() / "webmail-test-XXXXXX").string();
  // On failure path_ stays empty and ok_ stays false, so ok() reports the failure and the
  // destructor does nothing.
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << templ;
    return;
  }
  path_ = templ;
  // The caller's init arguments follow "init", e.g. {"init", "--multi-domain", "--domain",
  // "example.org"}.
  std::vector<std::string> args = {"init"};
  args.insert(args.end(), init_args.begin(), init_args.end());
  ok_ = admin_ok(args);
}

TempRoot::~TempRoot() {
  if (path_.empty()) return;
  // Undo activate() only when the environment still names this root, so a root activated later by
  // another object is left in place.
  if (const char* active = std::getenv("WEBMAIL_ROOT"); active && path_ == active) {
    ::unsetenv("WEBMAIL_ROOT");
    reset_platform_caches();
  }
  // Setting WEBMAIL_KEEP_ROOT leaves the directory on disk and prints its path for inspection
  // after the test.
  if (std::getenv("WEBMAIL_KEEP_ROOT")) {
    std::fprintf(stderr, "kept test root %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempRoot::file(std::string_view relative) const {
  std::string out = path_;
  // A slash is added only when the relative part lacks one: "etc/x" and "/etc/x" both give path_ +
  // "/etc/x", and an empty argument gives path_ itself.
  if (!relative.empty() && relative.front() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

std::string TempRoot::resolve(std::string_view path) const {
  // Absolute paths pass through unchanged, which lets read(), write() and exists() also reach
  // files outside the root.
  if (!path.empty() && path.front() == '/') return std::string(path);
  return file(path);
}

ProcessResult TempRoot::admin(const std::vector<std::string>& args, std::string_view input) const {
  std::vector<std::string> argv = {bin_dir() + "/webmail-admin"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child gets its environment from inherit_env, with WEBMAIL_ROOT set to this root, so the
  // tool works on this directory.
  return run_process(argv, inherit_env({{"WEBMAIL_ROOT", path_}}), input);
}

bool TempRoot::admin_ok(const std::vector<std::string>& args, std::string_view input,
                        std::string* out) const {
  const ProcessResult r = admin(args, input);
  // Standard output is stored before the status check, so callers can see it even when the run
  // failed.
  if (out) *out = r.out;
  if (r.exit_status != 0) {
    ADD_FAILURE() << describe(args, r);
    return false;
  }
  return true;
}

bool TempRoot::add_user(std::string_view user, std::string_view password, std::optional<int> level,
                        std::string_view domain) const {
  std::vector<std::string> args = {"user", "add", std::string(user)};
  // Options follow the user name: --domain only for a non-empty domain and --level only when a
  // level is given.
  if (!domain.empty()) args.insert(args.end(), {"--domain", std::string(domain)});
  if (level) args.insert(args.end(), {"--level", std::to_string(*level)});
  std::string input;
  // A non-empty password is sent as one line on the tool's standard input; an empty one sends no
  // flag and no input.
  if (!password.empty()) {
    args.emplace_back("--password-stdin");
    input = std::string(password) + "\n";
  }
  return admin_ok(args, input);
}

LoginSession TempRoot::open_session(std::string_view user) const {
  LoginSession login;
  std::string out;
  // The tool prints the cookie line ("NAME=id") and then the crumb line; on any failure the
  // default LoginSession is returned, whose ok() is false.
  if (!admin_ok({"session", "open", std::string(user)}, {}, &out)) return login;
  std::istringstream lines(out);
  std::string cookie;
  std::string crumb;
  std::getline(lines, cookie);
  std::getline(lines, crumb);
  // The id is everything after the first '=': "WMSESSION=abc" gives id "abc". A cookie line
  // without '=' or an empty crumb line counts as malformed output.
  const size_t eq = cookie.find('=');
  if (eq == std::string::npos || crumb.empty()) {
    ADD_FAILURE() << "webmail-admin session open: unexpected output:\n" << out;
    return login;
  }
  login.cookie = cookie;
  login.id = cookie.substr(eq + 1);
  login.crumb = crumb;
  return login;
}

bool TempRoot::set_pref(std::string_view user, std::string_view key, std::string_view value) const {
  return admin_ok({"user", "pref", std::string(user), std::string(key), std::string(value)});
}

bool TempRoot::grant(std::string_view user, std::string_view domain, std::string_view code) const {
  return admin_ok({"priv", "grant", std::string(user), std::string(domain), std::string(code)});
}

std::string TempRoot::user_info(std::string_view user, std::string_view key) const {
  std::string out;
  if (!admin_ok({"user", "show", std::string(user)}, {}, &out)) return {};
  std::istringstream lines(out);
  const std::string prefix = std::string(key) + "=";
  for (std::string line; std::getline(lines, line);) {
    // rfind(prefix, 0) == 0 is a starts-with test, and the first matching line wins. The prefix
    // includes '=', so key "home" matches "home=/x" (giving "/x") but not "homedir=/y".
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  ADD_FAILURE() << "webmail-admin user show " << user << ": no " << key << "= line in\n" << out;
  return {};
}

std::optional<std::string> TempRoot::read(std::string_view path) const {
  // Binary mode keeps bytes as stored; a missing or unreadable file gives nullopt rather than an
  // empty string.
  std::ifstream in(resolve(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool TempRoot::write(std::string_view path, std::string_view content) const {
  const std::filesystem::path target = resolve(path);
  std::error_code ec;
  // Errors creating parents are ignored here; they surface as the stream failure checked below.
  std::filesystem::create_directories(target.parent_path(), ec);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // The state is checked after close(), so a failed flush also counts as a write failure.
  if (!out) {
    ADD_FAILURE() << "cannot write " << target;
    return false;
  }
  return true;
}

bool TempRoot::exists(std::string_view path) const {
  std::error_code ec;
  return std::filesystem::exists(resolve(path), ec);
}

void TempRoot::activate() const {
  ::setenv("WEBMAIL_ROOT", path_.c_str(), 1);
  reset_platform_caches();
}

CgiRequest TempRoot::request(std::string_view program, const LoginSession* login) const {
  CgiRequest req;
  req.program = std::string(program);
  req.root = path_;
  // Only program, root and, when a login is given, the cookie are filled in; all other request
  // fields keep their defaults.
  if (login) req.cookie = login->cookie;
  return req;
}

}  // namespace testsupport
