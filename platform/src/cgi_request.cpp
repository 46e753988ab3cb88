// The request reader: collects the form variables of this process's CGI
// request once, on the first MCGI_* call.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi_request.h"
#include "platform/cgi.h"
#include "platform/config.h"
#include "platform/output.h"

namespace platform {
namespace {

// Cached once per process: `loaded` marks that the query string and body have been parsed, and
// `vars` keeps every variable in arrival order, duplicates included.
struct RequestState {
  bool loaded = false;
  std::vector<FormVar> vars;
  std::optional<std::string> test_body;  // replaces standard input when set
};

// A function-local static, so the state is built on the first call and shared by every later one.
RequestState& request() {
  static RequestState state;
  return state;
}

std::string_view env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// Strict "1*digit" with an upper bound; false on anything else or overflow.
bool parse_bounded_decimal(std::string_view text, long bound, long& value) {
  if (text.empty()) return false;
  long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const long digit = c - '0';
    // Rejects before multiplying, so `v` never passes `bound`; with bound 100 and text "101", v is
    // 10 at the last digit and 10*10 > 100-1, so it fails.
    if (v > bound / 10 || v * 10 > bound - digit) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

// Only `content_type` is lowered, so `type` must already be given in lower case.
bool media_type_is(std::string_view content_type, std::string_view type) {
  std::string_view main = content_type.substr(0, content_type.find(';'));
  while (!main.empty() && (main.front() == ' ' || main.front() == '\t')) main.remove_prefix(1);
  while (!main.empty() && (main.back() == ' ' || main.back() == '\t')) main.remove_suffix(1);
  if (main.size() != type.size()) return false;
  for (size_t i = 0; i < main.size(); ++i) {
    char c = main[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != type[i]) return false;
  }
  return true;
}

// Never returns: it writes a status header and message, then ends the process with exit code 0.
[[noreturn]] void refuse(std::string_view status, std::string_view message) {
  std::string header = "Status: ";
  header.append(status);
  header.append("\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n");
  out_header(header);
  out_write(message);
  out_flush();
  std::exit(0);
}

// Reads exactly `length` bytes of standard input; false when it ends early
// or fails.
bool read_stdin(size_t length, std::string& body) {
  // A read can return fewer bytes than asked, so it loops; EINTR retries, and 0 means input ended
  // before `length`.
  body.resize(length);
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::read(STDIN_FILENO, body.data() + got, length - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void load_request(RequestState& state) {
  // Set before parsing, so later calls reuse what was collected even when a multipart body breaks
  // partway.
  state.loaded = true;
  state.vars.clear();
  // Query-string variables come before body ones, so first_var gives the query value when both
  // carry a name.
  parse_urlencoded(env_text("QUERY_STRING"), state.vars);
  if (env_text("REQUEST_METHOD") != "POST") return;

  const char* length_env = std::getenv("CONTENT_LENGTH");
  const OptStr length_text = length_env ? OptStr(length_env) : std::nullopt;
  size_t length = 0;
  const long limit = max_post_size_from(file_env("/webmail/etc/qmxapp.conf", "MAX_POST_SIZE"));
  // A missing or empty CONTENT_LENGTH leaves `length` 0, so no body is read.
  if (decide_post_body(length_text, limit, length) == PostBody::kTooLarge)
    refuse("413 Payload Too Large", "Request body too large.\n");

  std::string body;
  if (state.test_body) {
    if (state.test_body->size() < length) refuse("400 Bad Request", "Request body incomplete.\n");
    // A test body longer than `length` is cut to it, as standard input would be.
    body = state.test_body->substr(0, length);
  } else if (length > 0 && !read_stdin(length, body)) {
    // Acting on part of a form could store cut-off values; refuse instead.
    refuse("400 Bad Request", "Request body incomplete.\n");
  }

  // Any other content type has its body read but parsed into nothing.
  const std::string_view content_type = env_text("CONTENT_TYPE");
  if (media_type_is(content_type, "application/x-www-form-urlencoded"))
    parse_urlencoded(body, state.vars);
  else if (media_type_is(content_type, "multipart/form-data"))
    parse_multipart(content_type, body, state.vars);  // a broken tail keeps the parts before it
}

const std::vector<FormVar>& vars() {
  auto& state = request();
  if (!state.loaded) load_request(state);
  return state.vars;
}

// Returns the first match only; later variables of the same name are reached through
// MCGI_VarStrMGet.
const FormVar* first_var(std::string_view name) {
  for (const auto& var : vars())
    if (var.name == name) return &var;
  return nullptr;
}

}  // namespace

PostBody decide_post_body(OptStr content_length, long max_post_size, size_t& length) {
  length = 0;
  if (!content_length || content_length->empty()) return PostBody::kRead;
  long value = 0;
  // A negative limit refuses every given length; "12a" or a value past the limit refuses too.
  if (max_post_size < 0 || !parse_bounded_decimal(*content_length, max_post_size, value))
    return PostBody::kTooLarge;
  length = static_cast<size_t>(value);
  return PostBody::kRead;
}

long max_post_size_from(OptStr config_value) {
  long value = 0;
  // "0" is accepted, giving a limit that refuses any CONTENT_LENGTH other than "0".
  if (config_value && parse_bounded_decimal(*config_value, std::numeric_limits<long>::max(), value))
    return value;
  return kDefaultMaxPostSize;
}

// Forces the next MCGI_* call to parse again, reading `body` in place of standard input.
void reset_request_for_tests(std::string body) {
  auto& state = request();
  state.loaded = false;
  state.vars.clear();
  state.test_body = std::move(body);
}

}  // namespace platform

OptStr MCGI_VarStrGet(std::string_view name, int /*unused*/) {
  const platform::FormVar* var = platform::first_var(name);
  if (!var) return std::nullopt;
  // The view points into the cached vector and stays valid until the state is reset.
  return std::string_view(var->value);
}

long MCGI_VarIntGet(std::string_view name, int* status) {
  const platform::FormVar* var = platform::first_var(name);
  // Absent and "0" both return 0; only `status` (-1 when absent) tells them apart.
  if (status) *status = var ? 0 : -1;
  return var ? MSTR_ToLong(std::string_view(var->value)) : 0;
}

// `position` is a cursor: start at 0; with variables a,b,a, the calls for "a" return index 0
// (position 1), then index 2 (position 3), then nullopt with position left unchanged.
OptStr MCGI_VarStrMGet(std::string_view name, int& position, int /*unused*/) {
  const auto& vars = platform::vars();
  if (position < 0) return std::nullopt;
  // The scan stops at INT_MAX entries so `i + 1` still fits in `position`.
  const size_t end = std::min(vars.size(), static_cast<size_t>(std::numeric_limits<int>::max()));
  for (size_t i = static_cast<size_t>(position); i < end; ++i) {
    if (vars[i].name == name) {
      position = static_cast<int>(i + 1);
      return std::string_view(vars[i].value);
    }
  }
  return std::nullopt;
}

int MCGI_VarCntGet() {
  const size_t count = platform::vars().size();
  constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int>::max());
  return static_cast<int>(count < kMax ? count : kMax);
}

int MCGI_VarEntryGet(int index, OptStr& name, OptStr& value) {
  const auto& vars = platform::vars();
  // Out-of-range indexes clear both outputs as well as returning -1.
  if (index < 0 || static_cast<size_t>(index) >= vars.size()) {
    name = std::nullopt;
    value = std::nullopt;
    return -1;
  }
  const auto& var = vars[static_cast<size_t>(index)];
  name = std::string_view(var.name);
  value = std::string_view(var.value);
  return 0;
}
