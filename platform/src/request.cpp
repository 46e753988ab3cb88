// The request reader: the CGI meta-variables and form variables of one
// request, and the MCGI_* calls over them.
#include <arpa/inet.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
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
#include "platform/files.h"
#include "platform/output.h"
#include "platform/request.h"

namespace platform {
namespace {

// An unset variable and an empty one both give "".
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
    // Checks that v * 10 + digit stays within bound before computing it. Example with bound 65535
    // and "65536": v = 6553, and 65530 > 65535 - 6, so the text is refused.
    if (v > bound / 10 || v * 10 > bound - digit) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

bool media_type_is(std::string_view content_type, std::string_view type) {
  // Parameters after ';' are dropped, blanks are trimmed, and the comparison ignores case on the
  // header side only, so type must be given in lower case.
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
  // A length of 0 succeeds at once without reading.
  body.resize(length);
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::read(STDIN_FILENO, body.data() + got, length - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // End of input before length bytes counts as failure.
    if (n == 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void parse_body(Request& rq, std::string_view body) {
  // Any other content type leaves the body unparsed, so the form holds only the query variables.
  if (media_type_is(rq.env.content_type, "application/x-www-form-urlencoded"))
    parse_urlencoded(body, rq.form);
  else if (media_type_is(rq.env.content_type, "multipart/form-data"))
    parse_multipart(rq.env.content_type, body, rq.form);  // a broken tail keeps the parts before it
}

// The body length a POST announces, or a refusal.
Status body_length(const Request& rq, size_t& length) {
  length = 0;
  // Only POST has a body; for any other method the length stays 0.
  if (rq.env.method != "POST") return Status::Ok();
  const OptStr text = rq.env.has_content_length ? OptStr(rq.env.content_length) : std::nullopt;
  const long limit = max_post_size_from(file_env(kAppConf, "MAX_POST_SIZE"));
  // A Content-Length that is not plain digits is refused as too large (413), the same as one over
  // the limit.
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
  // A missing or empty Content-Length reads a body of length 0.
  if (!content_length || content_length->empty()) return PostBody::kRead;
  long value = 0;
  // A negative limit refuses every announced length.
  if (max_post_size < 0 || !parse_bounded_decimal(*content_length, max_post_size, value))
    return PostBody::kTooLarge;
  length = static_cast<size_t>(value);
  return PostBody::kRead;
}

long max_post_size_from(OptStr config_value) {
  long value = 0;
  // A missing or unreadable setting gives kDefaultMaxPostSize; "0" is a valid setting.
  if (config_value && parse_bounded_decimal(*config_value, std::numeric_limits<long>::max(), value))
    return value;
  return kDefaultMaxPostSize;
}

RequestEnv RequestEnv::from_process() {
  RequestEnv env;
  env.method = env_text("REQUEST_METHOD");
  env.query = env_text("QUERY_STRING");
  env.content_type = env_text("CONTENT_TYPE");
  // Kept apart from the text, because env_text cannot tell an unset variable from an empty one.
  env.has_content_length = std::getenv("CONTENT_LENGTH") != nullptr;
  env.content_length = env_text("CONTENT_LENGTH");
  env.cookie = env_text("HTTP_COOKIE");
  env.script_name = env_text("SCRIPT_NAME");
  env.remote_addr = env_text("REMOTE_ADDR");
  env.forwarded_for = env_text("HTTP_X_FORWARDED_FOR");
  env.forwarded_proto = env_text("HTTP_X_FORWARDED_PROTO");
  env.https = env_text("HTTPS");
  env.origin = env_text("HTTP_ORIGIN");
  env.host = env_text("HTTP_HOST");
  env.accept = env_text("HTTP_ACCEPT");
  env.fetch_site = env_text("HTTP_SEC_FETCH_SITE");
  return env;
}

namespace {

// An IP address in binary form; IPv4-mapped IPv6 addresses are kept as IPv4.
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6; 0: none
  std::array<unsigned char, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "1.2.3.4", "::1", "[::1]", "::ffff:1.2.3.4"; none for anything else.
std::optional<IpAddress> parse_ip(std::string_view text) {
  text = trim_blanks(text);
  // Brackets are stripped before parsing, so "[::1]" reads as "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // Longer text is refused before it is copied.
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  ip.family = AF_INET6;
  // An address of the form ::ffff:a.b.c.d is stored as its IPv4 form, so a proxy listed either way
  // matches the other.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), ip.bytes.begin())) {
    IpAddress v4;
    v4.family = AF_INET;
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
    return v4;
  }
  return ip;
}

std::string ip_text(const IpAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  // An unprintable address gives "".
  if (::inet_ntop(ip.family, ip.bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

// The addresses of TRUSTED_PROXIES (entries that are not addresses are
// ignored).
std::vector<IpAddress> trusted_proxies() {
  std::vector<IpAddress> out;
  // Entries are separated by commas, spaces or tabs. Runs of separators yield empty entries, which
  // parse_ip refuses.
  const std::string list = conf_text("TRUSTED_PROXIES");
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(", \t");
    const std::string_view entry = rest.substr(0, end);
    if (const auto ip = parse_ip(entry)) out.push_back(*ip);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

bool is_trusted(const std::vector<IpAddress>& proxies, const std::optional<IpAddress>& ip) {
  // A missing or unreadable address is never trusted.
  return ip && std::find(proxies.begin(), proxies.end(), *ip) != proxies.end();
}

std::string lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An origin as compared: scheme, host (lower case; an IPv6 literal in
// brackets) and port.
struct Origin {
  std::string scheme;
  std::string host;
  long port = 0;
  bool operator==(const Origin&) const = default;
};

// "host", "host:port", "[v6]" or "[v6]:port" with the scheme's default port
// when none is given; none when it cannot be read.
std::optional<Origin> parse_authority(std::string_view scheme, std::string_view authority) {
  Origin o;
  o.scheme = std::string(scheme);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host keeps its brackets, so it compares with the brackets included.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (host.empty() || host.size() > 255) return std::nullopt;
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    // Refuses control characters, space, non-ASCII bytes and the URL delimiters that could hide
    // another authority.
    if (c <= 0x20 || c >= 0x7f || ch == '/' || ch == '\\' || ch == '@' || ch == '?' || ch == '#')
      return std::nullopt;
  }
  o.host = lower_text(host);
  if (port.empty()) {
    o.port = scheme == "https" ? 443 : 80;
  } else {
    // More than five port characters are refused before parsing, so "000080" fails even though its
    // value is 80.
    if (port.size() > 5) return std::nullopt;
    long value = 0;
    // Port 0 is refused.
    if (!parse_bounded_decimal(port, 65535, value) || value == 0) return std::nullopt;
    o.port = value;
  }
  return o;
}

// An Origin header: "scheme://authority" of http or https; none otherwise
// ("null" included).
std::optional<Origin> parse_origin(std::string_view text) {
  text = trim_blanks(text);
  // An Origin of "null" has no "://", so it gives none.
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower_text(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return parse_authority(scheme, text.substr(sep + 3));
}

}  // namespace

bool from_trusted_proxy(const Request& rq) {
  const std::vector<IpAddress> proxies = trusted_proxies();
  // With an empty proxy list, no address is trusted.
  return !proxies.empty() && is_trusted(proxies, parse_ip(rq.env.remote_addr));
}

std::string forwarded_address(const Request& rq) {
  const std::vector<IpAddress> proxies = trusted_proxies();
  if (proxies.empty() || !is_trusted(proxies, parse_ip(rq.env.remote_addr))) return {};
  // Entries from the end: each was added by the proxy after it in the chain.
  std::string_view rest = rq.env.forwarded_for;
  // Walks the list from the right, past trusted proxies, and stops at the first untrusted entry.
  // Example: "c, p1" with p1 trusted skips p1 and returns c. The leftmost entry is returned even
  // when it is trusted. An entry that does not parse, or a chain longer than 64 hops, gives "",
  // and client_address then falls back to REMOTE_ADDR.
  for (int hops = 0; hops < 64 && !trim_blanks(rest).empty(); ++hops) {
    const size_t comma = rest.rfind(',');
    const std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    const auto ip = parse_ip(entry);
    if (!ip) return {};
    if (comma == std::string_view::npos || !is_trusted(proxies, ip)) return ip_text(*ip);
    rest = rest.substr(0, comma);
  }
  return {};
}

std::string client_address(const Request& rq) {
  std::string forwarded = forwarded_address(rq);
  // Falls back to REMOTE_ADDR when no trusted forwarding applies.
  return forwarded.empty() ? rq.env.remote_addr : forwarded;
}

bool request_is_https(const Request& rq) {
  // HTTPS is compared without regard to case.
  if (lower_text(rq.env.https) == "on") return true;
  if (rq.env.forwarded_proto.empty() || !from_trusted_proxy(rq)) return false;
  // The first entry is the scheme the outermost proxy saw.
  const std::string_view proto = rq.env.forwarded_proto;
  return lower_text(trim_blanks(proto.substr(0, proto.find(',')))) == "https";
}

bool origin_is_foreign(const Request& rq) {
  // A request without an Origin header is not foreign.
  if (rq.env.origin.empty()) return false;
  const auto given = parse_origin(rq.env.origin);
  // An Origin that does not parse, "null" included, counts as foreign.
  if (!given) return true;
  // The request's own origin is built from Host and the scheme the request arrived by. A missing
  // or unreadable Host makes every Origin foreign.
  const auto own = parse_authority(request_is_https(rq) ? "https" : "http", trim_blanks(rq.env.host));
  return !own || !(*given == *own);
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
      // If the range has several q parameters, the last one decides; "q=0.5" does not refuse.
      refused = !value.empty() && value.find_first_not_of("0.") == std::string_view::npos;
    }
    // A refused range does not end the search, because a later range for the same type can still
    // accept.
    if (!refused) return true;
  }
  return false;
}

std::string Request::template_path(std::string_view name) const {
  std::string path = user.session.template_dir + "/" + std::string(name);
  // Paths are cut to 510 characters.
  if (path.size() > 510) path.resize(510);
  return path;
}

Status read_request(Request& rq, RequestEnv env, std::string_view body) {
  // Clears anything left by an earlier request.
  rq = Request{};
  rq.env = env;
  // The query is parsed before the body, so first_var finds a query variable before a body
  // variable of the same name.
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
  // On refusal the query variables are still parsed, though the body is never read.
  if (Status st = body_length(rq, length); !st.ok()) {
    parse_urlencoded(rq.env.query, rq.form);
    return st;
  }
  std::string body;
  // Reads exactly the announced length. A short body refuses with 400 and keeps only the query
  // variables.
  if (length > 0 && !read_stdin(length, body)) {
    parse_urlencoded(rq.env.query, rq.form);
    return Status::Error(400, "Request body incomplete.");
  }
  // read_request resets rq and works out the length again from env.
  return read_request(rq, std::move(env), body);
}

namespace {

// A CGI process lives for one request: its heap grows in large steps and is
// never given back before the exit. Pages of a step that nothing writes
// cost nothing. Large blocks (from 128 KB) still get mappings of their own,
// in which a growing buffer moves without a copy.
void heap_for_one_request() {
  (void)::mallopt(M_TOP_PAD, 1 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace

int serve_cgi(int (*handle)(Request&)) {
  heap_for_one_request();
  Request rq;
  // Standard output is used directly here, while serve_in_process captures the output before
  // starting.
  begin_served_request();
  out_begin();
  if (const Status st = read_cgi_request(rq); !st.ok()) {
    answer_refused(st);
    // A refused request returns 0 and never reaches handle.
    return 0;
  }
  const int status = handle(rq);
  return exit_status(rq, status);
}

int serve_in_process(int (*handle)(Request&), RequestEnv env, std::string_view body, std::string& out) {
  // Capturing first flushes anything still buffered for standard output, so that nothing pending
  // leaks into out.
  capture_output(&out);
  out_begin();
  begin_served_request();
  Request rq;
  int status = 0;
  if (const Status st = read_request(rq, std::move(env), body); !st.ok()) {
    answer_refused(st);
  } else {
    status = exit_status(rq, handle(rq));
  }
  end_served_request();
  // Clears the header, charset and ended flags before capture stops, so the next answer can send
  // its own header.
  out_begin();  // the next answer starts afresh
  capture_output(nullptr);
  return status;
}

void end_request(Request& rq, int status) {
  // The first ended status is kept, and later calls only end the output.
  if (!rq.ended_status) rq.ended_status = status;
  out_end();
}

void answer_refused(const Status& status) {
  // Every code other than 413 is answered as 400.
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
  // When a name is repeated, the first value wins. The view refers into rq.form and stays valid
  // only while rq and its form are unchanged.
  const platform::FormVar* var = platform::first_var(rq, name);
  if (!var) return std::nullopt;
  return std::string_view(var->value);
}

long MCGI_VarIntGet(const platform::Request& rq, std::string_view name, int* status) {
  const platform::FormVar* var = platform::first_var(rq, name);
  if (status) *status = var ? 0 : -1;
  // A missing variable gives 0 and a status of -1, which tells it apart from a real "0".
  return var ? MSTR_ToLong(std::string_view(var->value)) : 0;
}

OptStr MCGI_VarStrMGet(const platform::Request& rq, std::string_view name, int& position, int /*unused*/) {
  const auto& vars = rq.form;
  // position is the index where the search starts. A match moves it past the match, so repeated
  // calls walk through duplicate names. Example with "a=1&b=2&a=3": calls give "1" (position 1),
  // then "3" (position 3), then none, with position left at 3.
  if (position < 0) return std::nullopt;
  // Entries past INT_MAX are never searched, because their index could not be stored in position.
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
  // Counts above INT_MAX are reported as INT_MAX.
  return static_cast<int>(count < kMax ? count : kMax);
}

int MCGI_VarEntryGet(const platform::Request& rq, int index, OptStr& name, OptStr& value) {
  const auto& vars = rq.form;
  // An index out of range clears both outputs.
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
