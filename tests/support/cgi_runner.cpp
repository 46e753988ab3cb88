/*
 * Runs built programs as child processes for tests and shapes CGI requests and responses around
 * them. run_cgi builds a CGI environment with set_env and passes it to run_process. run_process
 * forks, wires three Pipe objects to the child's standard streams, then polls: it writes the body
 * without blocking and reads both outputs until they close or the deadline passes, then reaps the
 * child. split_cgi_output divides the captured standard output at the first blank line, and
 * header, headers and http_status read those lines. call_within forks in the same way for an
 * arbitrary callback.
 */
#include "cgi_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testsupport {
namespace {

// Lowercases each byte through unsigned char, so bytes above 127 are never passed to tolower as
// negative values; views of differing length fail before any byte is compared.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs; a view of nothing but blanks becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Replaces the value of the first entry with this name; otherwise it appends, so the list keeps
// insertion order, which becomes the child's environment order.
void set_env(EnvList& env, std::string_view name, std::string_view value) {
  for (auto& [k, v] : env) {
    if (k == name) {
      v = std::string(value);
      return;
    }
  }
  env.emplace_back(std::string(name), std::string(value));
}

// Both ends close on exec; the child's copies are made by dup2.
struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  // Resetting to -1 lets the destructor and later checks skip an end that is already closed.
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

}  // namespace

std::string bin_dir() {
  // A variable that is set but empty falls back to the compiled-in path.
  if (const char* env = std::getenv("WEBMAIL_BIN_DIR"); env && *env) return env;
  return WEBMAIL_BIN_DIR;
}

std::string source_dir() { return WEBMAIL_SOURCE_DIR; }

EnvList inherit_env(const EnvList& overrides) {
  EnvList env;
  // Entries without '=' are skipped; the value is everything after the first '=', so "A=b=c" gives
  // name A and value "b=c".
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [k, v] : overrides) set_env(env, k, v);
  return env;
}

std::optional<bool> call_within(std::chrono::milliseconds limit, const std::function<bool()>& fn) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  // The child exits 0 for true and 1 for false; _exit skips atexit handlers and the stream flushes
  // inherited from the test process.
  if (child == 0) ::_exit(fn() ? 0 : 1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Checks every 5 ms, so a 100 ms limit is tested about 20 times.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    ::usleep(5000);
  }
  // A child ended by a signal gives nullopt, not false.
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

ProcessResult run_process(const std::vector<std::string>& argv, const EnvList& env,
                          std::string_view input, std::chrono::milliseconds timeout,
                          std::optional<uint64_t> file_size_limit) {
  ProcessResult result;
  // An empty argv returns the defaults: exit_status -1, no output.
  if (argv.empty()) return result;

  // Everything the child needs is prepared before fork.
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> c_argv;
  // execve takes char*; these pointers stay valid because argv is not touched before exec.
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (auto& e : env_strings) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  // A child that exits without reading its input must not kill us.
  ::signal(SIGPIPE, SIG_IGN);

  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.err = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    // Failures before exec exit with 127.
    if (::dup2(in.fd[0], 0) < 0 || ::dup2(out.fd[1], 1) < 0 || ::dup2(err.fd[1], 2) < 0) _exit(127);
    if (file_size_limit) {
      // Ignored signals stay ignored across exec: the write fails instead.
      ::signal(SIGXFSZ, SIG_IGN);
      // Soft and hard limits are equal, so the program cannot raise its own limit.
      const struct rlimit limit = {static_cast<rlim_t>(*file_size_limit), static_cast<rlim_t>(*file_size_limit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    // After a failed exec only write and _exit are used, both async-signal-safe.
    static constexpr char kMsg[] = "run_process: exec failed\n";
    [[maybe_unused]] const ssize_t n = ::write(2, kMsg, sizeof kMsg - 1);
    _exit(127);
  }
  // The parent drops the child's ends; if it kept the write ends of out and err open, reads would
  // never see end of file.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  // With no input the child sees end of file at once.
  if (input.empty()) in.close_end(1);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t written = 0;
  char buf[65536];
  // Runs until both outputs reach end of file; standard input may still be open and is closed
  // after the loop.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On timeout the child is killed here but still reaped below.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int* owners[3];
    // owners maps each pollfd back to its Pipe field, so closing one sets it to -1 and the next
    // round leaves it out.
    if (out.fd[0] >= 0) { fds[n] = {out.fd[0], POLLIN, 0}; owners[n++] = &out.fd[0]; }
    if (err.fd[0] >= 0) { fds[n] = {err.fd[0], POLLIN, 0}; owners[n++] = &err.fd[0]; }
    if (in.fd[1] >= 0) { fds[n] = {in.fd[1], POLLOUT, 0}; owners[n++] = &in.fd[1]; }
    // Waits at most 1 s or the time left: with 250 ms left it waits 250 ms.
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = *owners[i];
      // Writable also covers POLLERR or POLLHUP after the child closed its input; the write then
      // fails with EPIPE (SIGPIPE is ignored) and the end is closed.
      if (fds[i].events == POLLOUT) {
        const ssize_t w = ::write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // EAGAIN and EINTR are retried next round; any other error or a complete write closes the
        // end.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          ::close(fd);
          fd = -1;
        }
        continue;
      }
      // POLLHUP with no data left makes read return 0, which closes that end.
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == out.fd[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  in.close_end(1);

  // The output is closed; give the program until the deadline to exit.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // A waitpid error other than EINTR returns with exit_status still -1.
    if (done < 0 && errno != EINTR) return result;
    if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      // Retries on EINTR so the killed child is reaped.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (done == 0) ::usleep(2000);
  }
  // A signalled child keeps exit_status -1 and gets term_signal instead.
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

std::string form_encode(const EnvList& fields) {
  // Letters, digits and "-_.~" pass through, a space becomes '+', and any other byte becomes two
  // hex digits: '&' (0x26) gives "%26".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    // Part 0 encodes the key and appends '=', part 1 the value, so an empty value gives "k=".
    for (int part = 0; part < 2; ++part) {
      for (const char ch : part == 0 ? k : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
          out.push_back(ch);
        } else if (c == ' ') {
          out.push_back('+');
        } else {
          out.push_back('%');
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
      }
      if (part == 0) out.push_back('=');
    }
  }
  return out;
}

void split_cgi_output(std::string_view raw, CgiResponse& out) {
  // Every field is reset, so a CgiResponse can be reused.
  out.header_lines.clear();
  out.body.clear();
  out.has_header_end = false;
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t nl = raw.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = raw.substr(pos, nl - pos);
    // Only one trailing CR is removed, accepting both CRLF and LF lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    // The first empty line ends the headers; everything after it, later blank lines included, is
    // body.
    if (line.empty()) {
      out.has_header_end = true;
      out.body = std::string(raw.substr(pos));
      return;
    }
    out.header_lines.emplace_back(line);
  }
  // No blank line: nothing was a header.
  out.header_lines.clear();
  // A final line without '\n' cannot end the headers, so output without a blank line is entirely
  // body and has_header_end stays false.
  out.body = std::string(raw);
}

std::optional<std::string> CgiResponse::header(std::string_view name) const {
  auto all = headers(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<std::string> CgiResponse::headers(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& line : header_lines) {
    const size_t colon = line.find(':');
    // Lines without a colon are skipped; names and values are trimmed of spaces and tabs.
    if (colon == std::string::npos) continue;
    if (iequals(trim(std::string_view(line).substr(0, colon)), name))
      values.emplace_back(trim(std::string_view(line).substr(colon + 1)));
  }
  return values;
}

int CgiResponse::http_status() const {
  // atoi reads leading digits: "404 Not Found" gives 404, a non-numeric value gives 0.
  if (auto status = header("Status")) return std::atoi(status->c_str());
  if (header("Location")) return 302;
  return 200;
}

CgiResponse run_cgi(const CgiRequest& request) {
  const std::string program =
      !request.program.empty() && request.program.front() == '/' ? request.program
                                                                  : bin_dir() + "/" + request.program;
  // program contains a slash on both branches, so this takes the file name after the last one.
  const std::string script_name = "/cgi-bin/" + program.substr(program.rfind('/') + 1);
  EnvList env = {
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_SOFTWARE", "webmail-tests"},
      {"SERVER_NAME", "localhost"},
      {"SERVER_PORT", "80"},
      {"HTTP_HOST", "localhost"},
      {"REQUEST_METHOD", request.method},
      {"SCRIPT_NAME", script_name},
      {"REQUEST_URI", script_name + (request.query.empty() ? "" : "?" + request.query)},
      {"QUERY_STRING", request.query},
      {"REMOTE_ADDR", request.remote_addr},
      {"WEBMAIL_ROOT", request.root},
      {"PATH", "/usr/bin:/bin"},
  };
  // A POST with an empty body still gets CONTENT_LENGTH "0".
  if (!request.body.empty() || request.method == "POST") {
    set_env(env, "CONTENT_LENGTH", std::to_string(request.body.size()));
    set_env(env, "CONTENT_TYPE", request.content_type.empty()
                                     ? std::string("application/x-www-form-urlencoded")
                                     : request.content_type);
  }
  if (!request.cookie.empty()) set_env(env, "HTTP_COOKIE", request.cookie);
  // The child sees only this list, so sanitizer settings are copied in by hand.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) set_env(env, name, v);
  }
  // extra_env goes last so it can replace any variable set above.
  for (const auto& [k, v] : request.extra_env) set_env(env, k, v);

  CgiResponse response;
  response.process = run_process({program}, env, request.body, request.timeout, request.file_size_limit);
  // Only standard output is split; standard error stays in process.err.
  split_cgi_output(response.process.out, response);
  return response;
}

std::optional<std::string> set_cookie_value(std::string_view set_cookie, std::string_view name) {
  // Only the text before the first ';' is the pair; the name is trimmed and compared with case, so
  // "WMSESSION = abc" matches and gives "abc".
  const std::string_view pair = set_cookie.substr(0, set_cookie.find(';'));
  const size_t eq = pair.find('=');
  if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) return std::nullopt;
  return std::string(trim(pair.substr(eq + 1)));
}

bool set_cookie_has(std::string_view set_cookie, std::string_view attribute) {
  // Starts after the name=value pair; each segment between semicolons is trimmed and compared
  // whole, so "SameSite=Lax" does not match "SameSite".
  size_t pos = set_cookie.find(';');
  while (pos != std::string_view::npos) {
    const size_t next = set_cookie.find(';', pos + 1);
    const std::string_view attr =
        trim(set_cookie.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos
                                                                        : next - pos - 1));
    if (iequals(attr, attribute)) return true;
    pos = next;
  }
  return false;
}

}  // namespace testsupport
