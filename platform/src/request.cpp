// The request reader: the CGI meta-variables and form variables of one
// request, and the MCGI_* calls over them.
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
#include "platform/request.h"

namespace platform {
namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Strict "1*digit" with an upper bound; false on anything else or overflow.
bool parse_bounded_decimal(std::string_view text, long bound, long& value) {
  if (text.empty()) return false;
  long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const long digit = c - '0';
    if (v > bound / 10 || v * 10 > bound - digit) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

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

// Reads exactly `length` bytes of standard input; false when it ends early
// or fails.
bool read_stdin(size_t length, std::string& body) {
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

void parse_body(Request& rq, std::string_view body) {
  if (media_type_is(rq.env.content_type, "application/x-www-form-urlencoded"))
    parse_urlencoded(body, rq.form);
  else if (media_type_is(rq.env.content_type, "multipart/form-data"))
    parse_multipart(rq.env.content_type, body, rq.form);  // a broken tail keeps the parts before it
}

// The body length a POST announces, or a refusal.
Status body_length(const Request& rq, size_t& length) {
  length = 0;
  if (rq.env.method != "POST") return Status::Ok();
  const OptStr text = rq.env.has_content_length ? OptStr(rq.env.content_length) : std::nullopt;
  const long limit = max_post_size_from(file_env(kAppConf, "MAX_POST_SIZE"));
  if (decide_post_body(text, limit, length) == PostBody::kTooLarge)
    return Status::Error(413, "Request body too large.");
  return Status::Ok();
}

const FormVar* first_var(const Request& rq, std::string_view name) {
  for (const auto& var : rq.form)
    if (var.name == name) return &var;
  return nullptr;
}

}  // namespace

PostBody decide_post_body(OptStr content_length, long max_post_size, size_t& length) {
  length = 0;
  if (!content_length || content_length->empty()) return PostBody::kRead;
  long value = 0;
  if (max_post_size < 0 || !parse_bounded_decimal(*content_length, max_post_size, value))
    return PostBody::kTooLarge;
  length = static_cast<size_t>(value);
  return PostBody::kRead;
}

long max_post_size_from(OptStr config_value) {
  long value = 0;
  if (config_value && parse_bounded_decimal(*config_value, std::numeric_limits<long>::max(), value))
    return value;
  return kDefaultMaxPostSize;
}

RequestEnv RequestEnv::from_process() {
  RequestEnv env;
  env.method = env_text("REQUEST_METHOD");
  env.query = env_text("QUERY_STRING");
  env.content_type = env_text("CONTENT_TYPE");
  env.has_content_length = std::getenv("CONTENT_LENGTH") != nullptr;
  env.content_length = env_text("CONTENT_LENGTH");
  env.cookie = env_text("HTTP_COOKIE");
  env.script_name = env_text("SCRIPT_NAME");
  env.remote_addr = env_text("REMOTE_ADDR");
  env.forwarded_for = env_text("HTTP_X_FORWARDED_FOR");
  env.https = env_text("HTTPS");
  env.origin = env_text("HTTP_ORIGIN");
  env.host = env_text("HTTP_HOST");
  env.accept = env_text("HTTP_ACCEPT");
  return env;
}

bool accepts_media(const Request& rq, std::string_view media_type) {
  std::string_view rest = rq.env.accept;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view range = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t semi = range.find(';');
    std::string_view params = semi == std::string_view::npos ? std::string_view() : range.substr(semi + 1);
    if (!media_type_is(range.substr(0, semi), media_type)) continue;
    // "q=0" (also "q=0.0", "q=0.000") refuses the type.
    bool refused = false;
    while (!params.empty()) {
      const size_t next = params.find(';');
      std::string_view param = params.substr(0, next);
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
      while (!param.empty() && (param.back() == ' ' || param.back() == '\t')) param.remove_suffix(1);
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
      const std::string_view value = param.substr(2);
      refused = !value.empty() && value.find_first_not_of("0.") == std::string_view::npos;
    }
    if (!refused) return true;
  }
  return false;
}

std::string Request::template_path(std::string_view name) const {
  std::string path = user.session.template_dir + "/" + std::string(name);
  if (path.size() > 510) path.resize(510);
  return path;
}

Status read_request(Request& rq, RequestEnv env, std::string_view body) {
  rq = Request{};
  rq.env = std::move(env);
  parse_urlencoded(rq.env.query, rq.form);
  size_t length = 0;
  if (Status st = body_length(rq, length); !st.ok()) return st;
  if (rq.env.method != "POST") return Status::Ok();
  // Acting on part of a form could store cut-off values; refuse instead.
  if (body.size() < length) return Status::Error(400, "Request body incomplete.");
  parse_body(rq, body.substr(0, length));
  return Status::Ok();
}

Status read_cgi_request(Request& rq) {
  RequestEnv env = RequestEnv::from_process();
  rq = Request{};
  rq.env = env;
  size_t length = 0;
  if (Status st = body_length(rq, length); !st.ok()) {
    parse_urlencoded(rq.env.query, rq.form);
    return st;
  }
  std::string body;
  if (length > 0 && !read_stdin(length, body)) {
    parse_urlencoded(rq.env.query, rq.form);
    return Status::Error(400, "Request body incomplete.");
  }
  return read_request(rq, std::move(env), body);
}

int serve_cgi(int (*handle)(Request&)) {
  Request rq;
  out_begin();
  if (const Status st = read_cgi_request(rq); !st.ok()) {
    answer_refused(st);
    return 0;
  }
  const int status = handle(rq);
  return exit_status(rq, status);
}

int serve_in_process(int (*handle)(Request&), RequestEnv env, std::string_view body, std::string& out) {
  capture_output(&out);
  out_begin();
  Request rq;
  int status = 0;
  if (const Status st = read_request(rq, std::move(env), body); !st.ok()) {
    answer_refused(st);
  } else {
    status = exit_status(rq, handle(rq));
  }
  out_begin();  // the next answer starts afresh
  capture_output(nullptr);
  return status;
}

void end_request(Request& rq, int status) {
  if (!rq.ended_status) rq.ended_status = status;
  out_end();
}

void answer_refused(const Status& status) {
  const std::string_view reason = status.code() == 413 ? "413 Payload Too Large" : "400 Bad Request";
  std::string header = "Status: ";
  header.append(reason);
  header.append("\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n");
  out_header(header);
  out_write(status.context());
  out_write("\n");
}

}  // namespace platform

OptStr MCGI_VarStrGet(const platform::Request& rq, std::string_view name, int /*unused*/) {
  const platform::FormVar* var = platform::first_var(rq, name);
  if (!var) return std::nullopt;
  return std::string_view(var->value);
}

long MCGI_VarIntGet(const platform::Request& rq, std::string_view name, int* status) {
  const platform::FormVar* var = platform::first_var(rq, name);
  if (status) *status = var ? 0 : -1;
  return var ? MSTR_ToLong(std::string_view(var->value)) : 0;
}

OptStr MCGI_VarStrMGet(const platform::Request& rq, std::string_view name, int& position, int /*unused*/) {
  const auto& vars = rq.form;
  if (position < 0) return std::nullopt;
  const size_t end = std::min(vars.size(), static_cast<size_t>(std::numeric_limits<int>::max()));
  for (size_t i = static_cast<size_t>(position); i < end; ++i) {
    if (vars[i].name == name) {
      position = static_cast<int>(i + 1);
      return std::string_view(vars[i].value);
    }
  }
  return std::nullopt;
}

int MCGI_VarCntGet(const platform::Request& rq) {
  const size_t count = rq.form.size();
  constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int>::max());
  return static_cast<int>(count < kMax ? count : kMax);
}

int MCGI_VarEntryGet(const platform::Request& rq, int index, OptStr& name, OptStr& value) {
  const auto& vars = rq.form;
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
