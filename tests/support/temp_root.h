// A web-mail root in a fresh temporary directory, made by the operator tool
// (`webmail-admin init`) and removed with everything in it at destruction.
//
//   testsupport::TempRoot root;
//   ASSERT_TRUE(root.ok());
//   ASSERT_TRUE(root.add_user("alice", "secret"));
//   auto login = root.open_session("alice");
//   auto page = testsupport::run_cgi({.program = "deskview", .root = root.path(),
//                                     .query = "cmd=show", .cookie = login.cookie});
//
// Failures of the operator tool are reported as test failures (ADD_FAILURE,
// with its output) and the helper returns false or an empty value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi_runner.h"

namespace testsupport {

struct LoginSession {
  std::string cookie;  // value for the Cookie header, "WMSESSION=<id>"
  std::string id;      // the session id alone
  std::string crumb;   // the session's anti-forgery crumb
  bool ok() const { return !id.empty(); }
};

class TempRoot {
 public:
  // Makes the directory and runs `webmail-admin init` with the arguments
  // (for example {"--multi-domain", "--domain", "example.org"}).
  explicit TempRoot(const std::vector<std::string>& init_args = {});
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // The absolute path of a file under the root ("etc/qmxapp.conf").
  std::string file(std::string_view relative) const;

  // Runs webmail-admin with WEBMAIL_ROOT set to this root.
  ProcessResult admin(const std::vector<std::string>& args, std::string_view input = {}) const;
  // Like admin(), and reports a test failure unless it exited with status 0;
  // with a non-null `out`, its standard output is stored there.
  bool admin_ok(const std::vector<std::string>& args, std::string_view input = {},
                std::string* out = nullptr) const;

  // `webmail-admin user add`; the password (when not empty) goes through
  // --password-stdin.
  bool add_user(std::string_view user, std::string_view password = {},
                std::optional<int> level = std::nullopt, std::string_view domain = {}) const;
  // `webmail-admin session open`.
  LoginSession open_session(std::string_view user) const;
  // `webmail-admin user pref`.
  bool set_pref(std::string_view user, std::string_view key, std::string_view value) const;
  // `webmail-admin priv grant`.
  bool grant(std::string_view user, std::string_view domain, std::string_view code) const;
  // One key of `webmail-admin user show` ("home", "templates", ...).
  std::string user_info(std::string_view user, std::string_view key) const;
  std::string home(std::string_view user) const { return user_info(user, "home"); }

  // Files under the root (relative paths) or anywhere (absolute paths).
  // read() gives none when the file is missing; write() creates parents.
  std::optional<std::string> read(std::string_view path) const;
  bool write(std::string_view path, std::string_view content) const;
  bool exists(std::string_view path) const;

  // Points this process at the root: sets WEBMAIL_ROOT and drops the
  // platform's cached root, configuration and session, so in-process calls
  // of the platform see this root.
  void activate() const;

  // A CGI request against this root (program, root, cookie filled in).
  CgiRequest request(std::string_view program, const LoginSession* login = nullptr) const;

 private:
  std::string resolve(std::string_view path) const;

  std::string path_;
  bool ok_ = false;
};

}  // namespace testsupport
