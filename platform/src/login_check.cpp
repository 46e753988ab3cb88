// The login check of a request: its session cookie, the session store, and
// the signed-in user's records.
#include <string>

#include "platform/cgi.h"
#include "platform/config.h"
#include "platform/output.h"
#include "platform/request.h"
#include "platform/session.h"
#include "platform/users.h"

int user_login(platform::Request& rq, int /*unused*/) {
  using namespace platform;
  rq.signed_in = false;
  rq.user = UserContext{};
  rq.standard_vars.reset();
  if (!rq.env.cookie.empty()) {
    const OptStr id = cookie_value(rq.env.cookie, kSessionCookie);
    SessionRecord record;
    // session_fill reads the account's record: a user who is gone fails.
    if (id && session_load(*id, record) == 0 && session_fill(record, rq.user) == 0) {
      rq.signed_in = true;
      return 1;
    }
    rq.user = UserContext{};
  }
  // Not signed in: send the browser to the sign-in page, back here afterwards.
  const std::string cgi_base = conf_text("CGI_BASE");
  std::string next;
  if (!rq.env.script_name.empty() && rq.env.script_name.front() == '/') {
    next = rq.env.script_name;
    if (!rq.env.query.empty() && rq.env.method != "POST") next += "?" + rq.env.query;
  }
  std::string location = cgi_base + "/login";
  if (!next.empty()) location += "?next=" + url_encode(next);
  out_header("Status: 302 Found\r\nLocation: " + location +
             "\r\nCache-Control: no-store\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n");
  out_write("<!DOCTYPE html><title>Sign in</title><p>Please <a href=\"" + location +
            "\">sign in</a>.</p>\n");
  return 0;
}

int MCGI_CrumbCheck(const platform::Request& rq, int /*unused*/) {
  using platform::secret_equal;
  const std::string_view expected = rq.session().crumb;
  const OptStr given = MCGI_VarStrGet(rq, "crumb", 0);
  if (!rq.signed_in || expected.empty() || !given) return 0;
  return secret_equal(*given, expected) ? 1 : 0;
}
