// Runs built programs the way a web server or an operator would: as a child
// process with a chosen environment, the body on standard input, standard
// output and standard error collected, under a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct ProcessResult {
  // Exit status as the shell shows it (a program exiting with -1 shows 255);
  // -1 when the program was ended by a signal or could not be started.
  int exit_status = -1;
  int term_signal = 0;     // the signal that ended the program, or 0
  bool timed_out = false;  // killed after the time limit
  std::string out;         // standard output
  std::string err;         // standard error
};

// Runs argv[0] (a path) with exactly `env` as its environment, writes
// `input` to its standard input and closes it, and collects both output
// streams until the program exits. After `timeout` the program is killed.
// With `file_size_limit` the program may write no file beyond that many
// bytes (RLIMIT_FSIZE, SIGXFSZ ignored): such a write fails with EFBIG, as a
// write to a full disk fails.
ProcessResult run_process(const std::vector<std::string>& argv, const EnvList& env,
                          std::string_view input = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60),
                          std::optional<uint64_t> file_size_limit = std::nullopt);

// Calls `fn` in a forked child and waits at most `limit` for it: the
// child's answer, or nullopt when it did not finish in time (it is killed)
// or ended otherwise. For calls that must not wait on what they read.
std::optional<bool> call_within(std::chrono::milliseconds limit, const std::function<bool()>& fn);

// The environment of this process, with `overrides` replacing or adding
// variables.
EnvList inherit_env(const EnvList& overrides = {});

// Where the built programs are (WEBMAIL_BIN_DIR, overridable by the
// environment variable of that name) and the source tree.
std::string bin_dir();
std::string source_dir();

// application/x-www-form-urlencoded text of the pairs, in order.
std::string form_encode(const EnvList& fields);

struct CgiRequest {
  std::string program;              // name under bin_dir(), or an absolute path
  std::string root;                 // WEBMAIL_ROOT of the program
  std::string method = "GET";
  std::string query;                // QUERY_STRING, without "?"
  std::string body;                 // fed on standard input
  std::string content_type;         // default for a body: urlencoded form
  std::string cookie;               // HTTP_COOKIE, e.g. "WMSESSION=..."
  std::string remote_addr = "127.0.0.1";
  EnvList extra_env;                // more variables (HTTPS, HTTP_X_FORWARDED_FOR, ...)
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  std::optional<uint64_t> file_size_limit;  // bytes a file may grow to (see run_process)
};

struct CgiResponse {
  ProcessResult process;
  // Header lines (without line ends) before the first blank line, and what
  // follows it. When no blank line is found, every byte is body.
  std::vector<std::string> header_lines;
  std::string body;
  bool has_header_end = false;

  int exit_status() const { return process.exit_status; }
  // The first value of the header (name compared without case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header that may repeat (Set-Cookie).
  std::vector<std::string> headers(std::string_view name) const;
  // The HTTP status the server would send: the "Status:" header's code, or
  // 302 when only a Location is given, or 200.
  int http_status() const;
};

// Runs a CGI program with a clean CGI environment: REQUEST_METHOD,
// QUERY_STRING, CONTENT_TYPE and CONTENT_LENGTH (for a body), HTTP_COOKIE,
// REMOTE_ADDR, WEBMAIL_ROOT, the usual server variables, the sanitizer
// options of this process, and `extra_env` last (replacing earlier ones).
CgiResponse run_cgi(const CgiRequest& request);

// Splits raw program output at the first blank line (CRLF or LF).
void split_cgi_output(std::string_view raw, CgiResponse& out);

// The value of cookie `name` set by a Set-Cookie header value
// ("WMSESSION=abc; Path=/" gives "abc"), when the header sets that cookie.
std::optional<std::string> set_cookie_value(std::string_view set_cookie, std::string_view name);
// True when the Set-Cookie header value has the attribute (case-insensitive),
// e.g. "HttpOnly" or "SameSite=Lax".
bool set_cookie_has(std::string_view set_cookie, std::string_view attribute);

}  // namespace testsupport
