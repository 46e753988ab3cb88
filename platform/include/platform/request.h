// One HTTP request as a CGI program handles it: what the web server said of
// it, its form variables, and, once the login check has passed, the
// signed-in user with home, domain, preferences and the host's settings.
//
// Each program makes one Request in main and hands it down to its commands
// and renderers; nothing of a request is kept anywhere else, so a process
// can answer several requests one after the other.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cgi.h"
#include "platform/session.h"
#include "platform/status.h"

struct OML_SharedVars;
class OML_Template;

namespace platform {

struct KeptGather;

// The CGI meta-variables the programs read.
struct RequestEnv {
  std::string method;          // REQUEST_METHOD
  std::string query;           // QUERY_STRING
  std::string content_type;    // CONTENT_TYPE
  std::string content_length;  // CONTENT_LENGTH ("" when absent)
  bool has_content_length = false;
  std::string cookie;          // HTTP_COOKIE
  std::string script_name;     // SCRIPT_NAME
  std::string remote_addr;     // REMOTE_ADDR
  std::string forwarded_for;   // HTTP_X_FORWARDED_FOR (believed only from a trusted proxy)
  std::string forwarded_proto; // HTTP_X_FORWARDED_PROTO (believed only from a trusted proxy)
  std::string https;           // HTTPS
  std::string origin;          // HTTP_ORIGIN
  std::string host;            // HTTP_HOST
  std::string accept;          // HTTP_ACCEPT ("" when absent)
  std::string fetch_site;      // HTTP_SEC_FETCH_SITE: how the browser says the request came ("" when absent)

  // The variables of this process's environment.
  static RequestEnv from_process();
};

class Request {
 public:
  RequestEnv env;
  std::vector<FormVar> form;  // in request order: query string, then body

  // Filled by user_login.
  bool signed_in = false;
  UserContext user;

  // Shortcuts to the user's records.
  const Session& session() const { return user.session; }
  const Preference& preference() const { return user.preference; }
  const GlobalIni& settings() const { return user.settings; }
  const std::string& home() const { return user.home; }

  // "<template dir>/<name>", cut to 510 characters.
  std::string template_path(std::string_view name) const;

  // The standard template variables of this request, made on first use.
  std::shared_ptr<const OML_SharedVars> standard_vars;

  // While the answer is being kept whole (platform/kept_output.h): where
  // its pieces say what they were drawn from. Null otherwise.
  KeptGather* kept_gather = nullptr;

  // Set when the answer was ended early (end_request): the exit status the
  // program ends with.
  std::optional<int> ended_status;
};

// Ends the answer early: what was written stays, everything written after
// is dropped (templates being executed stop at once), and the program ends
// with `status`.
void end_request(Request& rq, int status);
// The program's exit status: the one end_request set, else `status`.
inline int exit_status(const Request& rq, int status) { return rq.ended_status.value_or(status); }

// True when the request's Accept header names `media_type` ("text/html")
// itself, with a quality above 0; wildcards ("*/*", "text/*") do not count.
// Browsers name text/html when they load a page or send a form; scripts and
// other programs usually send "*/*" or no Accept header at all.
bool accepts_media(const Request& rq, std::string_view media_type);

// Reads the request: the meta-variables of `env` and, for a POST, `length`
// bytes of body from `body` (the program passes standard input's content
// through read_cgi_request). A body larger than MAX_POST_SIZE, or shorter
// than its CONTENT_LENGTH, is refused: the status's code is the HTTP status
// (413 or 400) and the request holds only the query string's variables.
Status read_request(Request& rq, RequestEnv env, std::string_view body);
// The same for this process's CGI request: the environment, and the body
// read from standard input (at most MAX_POST_SIZE bytes are read).
Status read_cgi_request(Request& rq);
// Answers a refused request (the status of read_request) with its HTTP
// status and a line of plain text.
void answer_refused(const Status& status);

// One CGI request from start to end: reads it (answering a refused one with
// exit status 0), hands it to `handle`, and returns the exit status.
int serve_cgi(int (*handle)(Request&));
// One request answered inside this process, its answer (header and body)
// gathered in `out`: the entry for a server that answers many requests in
// one process, and for the tests. Returns the exit status a CGI program
// would have ended with.
int serve_in_process(int (*handle)(Request&), RequestEnv env, std::string_view body, std::string& out);

// Proxies and the client's address.
//
// TRUSTED_PROXIES in qmxapp.conf lists the addresses of the proxies in front
// of the web server (separated by commas or blanks; empty by default). Only a
// request whose REMOTE_ADDR is one of them may tell the client's address
// (X-Forwarded-For) and scheme (X-Forwarded-Proto); from anyone else these
// headers are ignored, since a client can send any value.

// True when the connection comes from a trusted proxy.
bool from_trusted_proxy(const Request& rq);
// The client's address as the trusted proxies report it: X-Forwarded-For
// read from its end (the entry the nearest proxy added), skipping entries
// that are trusted proxies themselves; the first other address is the
// client's. "" when the connection is not from a trusted proxy, or the
// header is missing or holds something other than an address at that place.
// The address comes back in its canonical text form (an IPv4-mapped IPv6
// address as IPv4).
std::string forwarded_address(const Request& rq);
// The client's address: forwarded_address, else the connection's address
// (REMOTE_ADDR) alone.
std::string client_address(const Request& rq);
// True when the browser's request came over HTTPS: directly (HTTPS=on) or
// through a trusted proxy that says "X-Forwarded-Proto: https".
bool request_is_https(const Request& rq);
// True when the request carries an Origin header that names another origin
// (scheme, host and port) than the request's own: the scheme of
// request_is_https and the Host header (default ports 80 and 443 implied).
// An Origin of "null", one that cannot be read, or any Origin when the
// request has no Host, counts as foreign. False when there is no Origin.
bool origin_is_foreign(const Request& rq);

}  // namespace platform

// Checks the request's session cookie. Non-zero when signed in, with the
// request's user filled. On 0 the browser has been answered (a redirect to
// the sign-in page) and the program ends with status 0.
int user_login(platform::Request& rq, int unused);

// Declares and sets the platform's standard variables on a new handle
// (session user, domain, crumb, host feature switches and the like;
// docs/templates.md lists them).
void form_setdefault(platform::Request& rq, OML_Template* handle);
// The set of standard variables form_setdefault gives, made on first use.
std::shared_ptr<const OML_SharedVars> form_standard_vars(platform::Request& rq);

// A message text in the signed-in user's language: the key looked up in
// "<template dir>/messages/<lang>.msg", then in ".../en.msg". None when absent.
OptStr lang_env(const platform::Request& rq, std::string_view key);
// The message files lang_env reads, in the order it reads them.
std::vector<std::string> lang_env_files(const platform::Request& rq);
