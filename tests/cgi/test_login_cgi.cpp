// The sign-in program, run as a CGI program against temporary roots.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cgi_runner.h"
#include "platform/session.h"
#include "temp_root.h"

namespace {

using testsupport::CgiRequest;
using testsupport::CgiResponse;
using testsupport::form_encode;
using testsupport::run_cgi;
using testsupport::set_cookie_has;
using testsupport::set_cookie_value;
using testsupport::TempRoot;

constexpr std::string_view kPortal = "/cgi-bin/deskview?cmd=show";

// The value of the form field `name` in a page ("<none>" when absent).
std::string hidden_field(const std::string& body, const std::string& name) {
  // The marker matches the attribute pair only as the page writes it: name before value, double
  // quotes, one space between. A field written in another order or with single quotes reads as
  // absent. For name "next" the marker is name="next" value=".
  const std::string marker = "name=\"" + name + "\" value=\"";
  const size_t at = body.find(marker);
  if (at == std::string::npos) return "<none>";
  // The value ends at the first double quote after the marker, so it comes back as raw page text,
  // still HTML-escaped: "&amp;" stays "&amp;".
  const size_t end = body.find('"', at + marker.size());
  return body.substr(at + marker.size(), end - at - marker.size());
}

// What a browser holds after loading the sign-in form: the pre-session
// cookie's token and the form's hidden token.
struct SignInForm {
  std::string cookie;  // value of the WMSIGNIN cookie
  std::string token;   // value of the hidden "token" field
};

SignInForm form_of(const CgiResponse& page) {
  SignInForm form;
  for (const auto& c : page.headers("Set-Cookie"))
    if (auto v = set_cookie_value(c, "WMSIGNIN")) form.cookie = *v;
  form.token = hidden_field(page.body, "token");
  return form;
}

// Loads the sign-in form of a root, as a browser does before signing in.
SignInForm load_form(const TempRoot& root) {
  // A bare GET with no Cookie header, so the program has no token to reuse and must issue a fresh
  // one.
  const CgiResponse page = run_cgi(root.request("login"));
  EXPECT_EQ(page.http_status(), 200) << page.process.out << page.process.err;
  const SignInForm form = form_of(page);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void; a failure is reported and the form is still returned.
  EXPECT_EQ(form.cookie.size(), 64u) << page.process.out;
  // The cookie and the hidden field carry the same value; a sign-in POST must send it back in both
  // places.
  EXPECT_EQ(form.token, form.cookie);
  return form;
}

// Each test gets a fresh temporary root with user alice and one sign-in form already loaded.
// post() reuses that form's token and cookie, so the token check passes unless a test breaks it on
// purpose.
class LoginCgi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root must be usable before add_user and load_form run the program against it.
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(root_.add_user("alice", "correct horse"));
    // Loaded once per test: every post() in a test reuses this token and cookie, and tests such as
    // OnlyLocalCgiPathsAreFollowed expect repeated sign-ins with it to succeed.
    form_ = load_form(root_);
  }

  // An empty query or cookie means the request carries none.
  CgiResponse get(std::string query = {}, std::string cookie = {}) const {
    CgiRequest req = root_.request("login");
    req.query = std::move(query);
    req.cookie = std::move(cookie);
    return run_cgi(req);
  }

  // A sign-in from the form loaded in SetUp (its token and cookie).
  CgiResponse post(const testsupport::EnvList& fields, std::string remote = "192.0.2.10",
                   testsupport::EnvList extra = {}) const {
    // The caller's list is copied and the form's token appended after its fields.
    testsupport::EnvList all = fields;
    all.emplace_back("token", form_.token);
    return post_raw(all, "WMSIGNIN=" + form_.cookie, std::move(remote), std::move(extra));
  }

  // A POST exactly as given: fields, cookie header and extra variables.
  CgiResponse post_raw(const testsupport::EnvList& fields, std::string cookie,
                       std::string remote = "192.0.2.10", testsupport::EnvList extra = {}) const {
    // Nothing is added here: no token field, and the Cookie header is exactly the string given,
    // which may be empty or name another cookie.
    CgiRequest req = root_.request("login");
    req.method = "POST";
    req.body = form_encode(fields);
    req.cookie = std::move(cookie);
    req.remote_addr = std::move(remote);
    req.extra_env = std::move(extra);
    return run_cgi(req);
  }

  // Adds a line to the root's qmxapp.conf.
  void configure(const std::string& line) const {
    // Read, append, write back: a missing file reads as empty, so the first call creates it with
    // one line.
    ASSERT_TRUE(root_.write("etc/qmxapp.conf", root_.read("etc/qmxapp.conf").value_or("") + line + "\n"));
  }

  // Counts only regular files directly in session/, so the per-user index under session/users is
  // not counted; the result is the number of stored sessions.
  size_t session_files() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_.file("session")))
      if (e.is_regular_file()) ++n;
    return n;
  }

  // The user of a session id, as the platform's session store sees it.
  std::string session_user(const std::string& id) const {
    // session_load takes no root argument, so this root is activated first to make the load read
    // its store.
    root_.activate();
    platform::SessionRecord rec;
    // Any nonzero result, for an unknown or ended id alike, gives an empty string, so tests
    // compare with "" to check that a session is gone.
    if (platform::session_load(id, rec) != 0) return {};
    return rec.user_id;
  }

  TempRoot root_;
  SignInForm form_;
};

std::string hidden_next(const std::string& body) { return hidden_field(body, "next"); }

// Replaces each & with &amp; and copies every other character as is; "/a?b=1&c=2" becomes
// "/a?b=1&amp;c=2". It only matches the page for values without quotes or angle brackets, as in
// the cases it is used for.
std::string amp_escaped(std::string_view text) {
  std::string out;
  for (const char ch : text) out += ch == '&' ? std::string("&amp;") : std::string(1, ch);
  return out;
}

TEST_F(LoginCgi, GetShowsTheSignInForm) {
  const CgiResponse r = get();
  ASSERT_EQ(r.exit_status(), 0) << r.process.err;
  EXPECT_EQ(r.http_status(), 200);
  // A search rather than equality, so a charset after text/html still passes.
  EXPECT_NE(r.header("Content-Type").value_or("").find("text/html"), std::string::npos);
  EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
  // The pre-session cookie: only for this program, never for scripts or
  // requests other sites start; its token is the form's.
  const auto cookies = r.headers("Set-Cookie");
  // Exactly one cookie: a GET without a cookie gets the pre-session one and no WMSESSION.
  ASSERT_EQ(cookies.size(), 1u);
  const auto token = set_cookie_value(cookies[0], "WMSIGNIN");
  ASSERT_TRUE(token.has_value()) << cookies[0];
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(hidden_field(r.body, "token"), *token);
  EXPECT_TRUE(set_cookie_has(cookies[0], "HttpOnly")) << cookies[0];
  EXPECT_TRUE(set_cookie_has(cookies[0], "SameSite=Strict")) << cookies[0];
  EXPECT_TRUE(set_cookie_has(cookies[0], "Path=/cgi-bin/login")) << cookies[0];
  // The request has no HTTPS variable, so the cookie must not be Secure; CookieIsSecureOverHttps
  // checks the opposite.
  EXPECT_FALSE(set_cookie_has(cookies[0], "Secure")) << cookies[0];
  EXPECT_NE(r.body.find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_NE(r.body.find("<form class=\"signin-form\" method=\"post\" action=\"/cgi-bin/login\""),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("name=\"user\""), std::string::npos);
  EXPECT_NE(r.body.find("name=\"password\" type=\"password\""), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/static/style.css\""), std::string::npos);
  // Without next in the query, the form falls back to the portal start page.
  EXPECT_EQ(hidden_next(r.body), kPortal);
  EXPECT_EQ(r.body.find("Wrong user name or password."), std::string::npos);
}

TEST_F(LoginCgi, GetKeepsALocalNextEscaped) {
  // form_encode with an empty field name leaves a leading '=' before the encoded value; substr(1)
  // drops it so only the value follows "next=".
  const CgiResponse r = get("next=" + form_encode({{"", "/cgi-bin/relayset?action=show&x=1"}}).substr(1));
  ASSERT_EQ(r.exit_status(), 0) << r.process.err;
  // The & between the parameters shows as &amp;, because hidden_field returns the page text
  // unescaped.
  EXPECT_EQ(hidden_next(r.body), "/cgi-bin/relayset?action=show&amp;x=1");
}

TEST_F(LoginCgi, RightPasswordSetsSessionCookieAndRedirects) {
  const std::string next = "/cgi-bin/relayset?action=show";
  const CgiResponse r = post({{"user", "alice"}, {"password", "correct horse"}, {"next", next}});
  ASSERT_EQ(r.exit_status(), 0) << r.process.err;
  // 303 so the browser follows the redirect with a GET.
  EXPECT_EQ(r.http_status(), 303);
  EXPECT_EQ(r.header("Status").value_or(""), "303 See Other");
  EXPECT_EQ(r.header("Location").value_or(""), next);
  const auto cookies = r.headers("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const auto id = set_cookie_value(cookies[0], "WMSESSION");
  ASSERT_TRUE(id.has_value()) << cookies[0];
  // 64 characters, the same length as the pre-session token.
  EXPECT_EQ(id->size(), 64u);
  EXPECT_TRUE(set_cookie_has(cookies[0], "HttpOnly")) << cookies[0];
  // Lax with Path=/, unlike the pre-session cookie's Strict and /cgi-bin/login, so every program
  // under the site receives the session.
  EXPECT_TRUE(set_cookie_has(cookies[0], "SameSite=Lax")) << cookies[0];
  EXPECT_TRUE(set_cookie_has(cookies[0], "Path=/")) << cookies[0];
  EXPECT_FALSE(set_cookie_has(cookies[0], "Secure")) << cookies[0];
  // The id in the cookie names a live session of alice in this root's store.
  EXPECT_EQ(session_user(*id), "alice");
}

TEST_F(LoginCgi, CookieIsSecureOverHttps) {
  // HTTPS=on is the variable a web server sets for TLS requests; no next is posted, so the
  // redirect goes to the portal.
  const CgiResponse r = post({{"user", "alice"}, {"password", "correct horse"}}, "192.0.2.10",
                             {{"HTTPS", "on"}});
  ASSERT_EQ(r.http_status(), 303) << r.process.out << r.process.err;
  ASSERT_EQ(r.headers("Set-Cookie").size(), 1u);
  EXPECT_TRUE(set_cookie_has(r.headers("Set-Cookie")[0], "Secure"));
  EXPECT_EQ(r.header("Location").value_or(""), kPortal);
}

TEST_F(LoginCgi, WrongPasswordAndUnknownUserGetTheSameAnswer) {
  // The same typed name, so the pages may be compared byte for byte.
  ASSERT_TRUE(root_.add_user("carol", "carols password"));
  // Both posts use one name and address, so the three outputs can be compared whole.
  const CgiResponse wrong = post({{"user", "carol"}, {"password", "guess"}}, "192.0.2.77");
  const CgiResponse empty = post({{"user", "carol"}, {"password", ""}}, "192.0.2.77");
  // A second root has no carol, so there the same name and password are an unknown user. It gets
  // root_'s token and cookie, and the test still expects the wrong-password page rather than 403.
  TempRoot other;
  ASSERT_TRUE(other.ok());
  CgiRequest req = other.request("login");
  req.method = "POST";
  req.body = form_encode({{"user", "carol"}, {"password", "guess"}, {"token", form_.token}});
  req.cookie = "WMSIGNIN=" + form_.cookie;
  req.remote_addr = "192.0.2.77";
  const CgiResponse unknown = run_cgi(req);

  // Each answer must be the plain failure page: exit 0, 200, no cookie, no redirect, the error
  // text and the typed name filled back in.
  for (const CgiResponse* r : {&wrong, &empty, &unknown}) {
    EXPECT_EQ(r->exit_status(), 0) << r->process.err;
    EXPECT_EQ(r->http_status(), 200);
    EXPECT_TRUE(r->headers("Set-Cookie").empty());
    EXPECT_FALSE(r->header("Location").has_value());
    EXPECT_NE(r->body.find("Wrong user name or password."), std::string::npos);
    EXPECT_NE(r->body.find("value=\"carol\""), std::string::npos);
  }
  // The whole CGI output, headers included, is compared, so any byte that differs between a wrong
  // password, an empty one and an unknown user fails the test.
  EXPECT_EQ(wrong.process.out, unknown.process.out);
  EXPECT_EQ(wrong.process.out, empty.process.out);

  const std::string log = root_.read("log/error.log").value_or("");
  // The failures are still logged with name and address, each in its own root's log.
  EXPECT_NE(log.find("carol"), std::string::npos) << log;
  EXPECT_NE(log.find("192.0.2.77"), std::string::npos) << log;
  const std::string other_log = other.read("log/error.log").value_or("");
  EXPECT_NE(other_log.find("carol"), std::string::npos) << other_log;
}

TEST_F(LoginCgi, TypedNameIsEscapedWhenShownAgain) {
  // The name begins with a quote and > to leave the value attribute and open a tag.
  const CgiResponse r = post({{"user", "\"><script>x</script>"}, {"password", "p"}});
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  // Quote, > and < must come out as &quot;, &gt; and &lt;.
  EXPECT_NE(r.body.find("&quot;&gt;&lt;script&gt;"), std::string::npos) << r.body;
}

TEST_F(LoginCgi, FailedSignInLogLineCannotBeForged) {
  // The typed name holds a line feed followed by text shaped like another log line.
  post({{"user", "mallory\n2030-01-01 00:00:00 [1] login ok"}, {"password", "p"}});
  const std::string log = root_.read("log/error.log").value_or("");
  ASSERT_FALSE(log.empty());
  // One failed attempt must add exactly one line; the line feed inside the name may not start a
  // second entry.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// A quote in the typed name cannot end the quoted user field and make the
// rest of the line (or a second one) say something else.
TEST_F(LoginCgi, QuotesAndLineFeedsOfTheUserNameAreEscapedInTheLog) {
  // The name holds a quote, a made-up "from" part, a line feed and a second made-up line ending in
  // an open quote.
  const std::string typed = "x\" from 203.0.113.9\n2030-01-01 00:00:00 [1] login failed: user \"admin";
  // 200 is the wrong-password page: the attempt fails and is logged.
  ASSERT_EQ(post({{"user", typed}, {"password", "p"}}).http_status(), 200);
  const std::string log = root_.read("log/error.log").value_or("");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("] login failed: user \"x\\\" from 203.0.113.9\\n2030-01-01 00:00:00 [1] login failed: "
                     "user \\\"admin\" from 192.0.2.10\n"),
            std::string::npos)
      << log;
  // Every quote that is not the format's own is escaped.
  const std::string fields = log.substr(log.find("user \"") + 6, log.rfind("\" from") - log.find("user \"") - 6);
  // Each quote in that span must have a backslash right before it.
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i] == '"') {
      EXPECT_EQ(fields[i - 1], '\\') << fields;
    }
}

TEST_F(LoginCgi, OnlyLocalCgiPathsAreFollowed) {
  struct Case {
    std::string next;
    std::string expected;  // Location after signing in
  };
  // Paths under /cgi-bin/ keep their query and fragment; everything else falls back to the portal:
  // full and scheme-relative URLs, a double slash or backslash, a scheme, dot segments plain or
  // percent-encoded, encoded slashes, CR LF, tab, space, non-ASCII bytes, paths outside /cgi-bin/
  // or only starting with its letters, and a 3009-character path.
  const std::vector<Case> cases = {
      {"/cgi-bin/relayset?action=show&m=1", "/cgi-bin/relayset?action=show&m=1"},
      {"/cgi-bin/deskview?cmd=show#top", "/cgi-bin/deskview?cmd=show#top"},
      {"", std::string(kPortal)},
      {"https://evil.example/", std::string(kPortal)},
      {"//evil.example/cgi-bin/x", std::string(kPortal)},
      {"/cgi-bin//evil.example", std::string(kPortal)},
      {"/cgi-bin/\\evil.example", std::string(kPortal)},
      {"/\\evil.example/cgi-bin/", std::string(kPortal)},
      {"javascript:alert(1)//cgi-bin/", std::string(kPortal)},
      {"/cgi-bin/../etc/passwd", std::string(kPortal)},
      {"/cgi-bin/%2e%2e/x", std::string(kPortal)},
      {"/cgi-bin/%2F%2Fevil.example", std::string(kPortal)},
      {"/cgi-bin/deskview\r\nSet-Cookie: x=1", std::string(kPortal)},
      {"/cgi-bin/deskview\tx", std::string(kPortal)},
      {"/cgi-bin/desk view", std::string(kPortal)},
      {"/cgi-bin/d\xc3\xa9sk", std::string(kPortal)},
      {"/static/style.css", std::string(kPortal)},
      {"/cgi-binx/deskview", std::string(kPortal)},
      {"/cgi-bin/" + std::string(3000, 'a'), std::string(kPortal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("next=" + c.next);
    // The GET form and the POST redirect must settle on the same next, the form showing it with &
    // escaped.
    const CgiResponse page = get("next=" + form_encode({{"", c.next}}).substr(1));
    EXPECT_EQ(hidden_next(page.body), amp_escaped(c.expected));
    const CgiResponse r = post({{"user", "alice"}, {"password", "correct horse"}, {"next", c.next}});
    EXPECT_EQ(r.http_status(), 303);
    // The redirect goes to the accepted path or the portal, nothing else.
    EXPECT_EQ(r.header("Location").value_or(""), c.expected);
    // Exactly one Location header, so a next with CR LF cannot add a header line.
    EXPECT_EQ(r.headers("Location").size(), 1u);
  }
}

TEST_F(LoginCgi, LogoutIsAPostWithTheSessionsCrumb) {
  // A session opened from the admin side, with the id and crumb the sign-out form needs.
  const auto login = root_.open_session("alice");
  ASSERT_TRUE(login.ok());
  ASSERT_EQ(session_user(login.id), "alice");

  CgiRequest req = root_.request("login", &login);
  req.method = "POST";
  req.body = form_encode({{"cmd", "logout"}, {"crumb", login.crumb}});
  const CgiResponse r = run_cgi(req);
  ASSERT_EQ(r.exit_status(), 0) << r.process.err;
  EXPECT_EQ(r.http_status(), 303);
  // rfind with position 0 is a prefix test: the Location starts with /cgi-bin/login, and its query
  // is used below.
  EXPECT_EQ(r.header("Location").value_or("").rfind("/cgi-bin/login", 0), 0u);
  const auto cookies = r.headers("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // value_or("x") makes a missing WMSESSION fail; the cookie must be present, empty and expired
  // with Max-Age=0.
  EXPECT_EQ(set_cookie_value(cookies[0], "WMSESSION").value_or("x"), "");
  EXPECT_TRUE(set_cookie_has(cookies[0], "Max-Age=0")) << cookies[0];
  EXPECT_TRUE(set_cookie_has(cookies[0], "HttpOnly")) << cookies[0];
  // The stored session is gone as well, not only the browser's cookie.
  EXPECT_EQ(session_user(login.id), "");

  // The page it leads to says so.
  const CgiResponse shown = get(r.header("Location")->substr(r.header("Location")->find('?') + 1));
  EXPECT_NE(shown.body.find("You have signed out."), std::string::npos);
  // Signing out without a session (or twice) is harmless.
  const CgiResponse again = run_cgi(req);
  EXPECT_EQ(again.exit_status(), 0);
  EXPECT_EQ(again.http_status(), 303);
}

// A link, an image or a form of another site can no longer sign a user out.
TEST_F(LoginCgi, LogoutWithoutTheCrumbSignsNobodyOut) {
  const auto login = root_.open_session("alice");
  ASSERT_TRUE(login.ok());
  struct Case {
    std::string name;
    std::string method;
    std::string query;
    testsupport::EnvList body;
  };
  // Two GETs, one with the right crumb, and POSTs with no, a wrong or an empty crumb; even the
  // right crumb does not sign out over GET.
  const std::vector<Case> cases = {
      {"GET", "GET", "cmd=logout", {}},
      {"GET with crumb", "GET", "cmd=logout&crumb=" + login.crumb, {}},
      {"POST without crumb", "POST", "", {{"cmd", "logout"}}},
      {"POST with a wrong crumb", "POST", "", {{"cmd", "logout"}, {"crumb", std::string(32, '0')}}},
      {"POST with an empty crumb", "POST", "", {{"cmd", "logout"}, {"crumb", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CgiRequest req = root_.request("login", &login);
    req.method = c.method;
    req.query = c.query;
    // GET cases send no body; their only input is the query.
    if (c.method == "POST") req.body = form_encode(c.body);
    const CgiResponse r = run_cgi(req);
    ASSERT_EQ(r.exit_status(), 0) << r.process.err;
    EXPECT_EQ(r.http_status(), 303);
    EXPECT_EQ(r.header("Location").value_or(""), kPortal);  // the start page, with its sign-out button
    EXPECT_TRUE(r.headers("Set-Cookie").empty());
    // alice's session outlives every case.
    EXPECT_EQ(session_user(login.id), "alice");
  }
  // At least one refusal is logged with its reason and the session's user.
  EXPECT_NE(root_.read("log/error.log").value_or("").find("logout refused (wrong crumb): user alice"),
            std::string::npos);
}

// The pages' sign-out controls are forms posting the crumb.
TEST_F(LoginCgi, PagesSignOutWithAPostForm) {
  const auto login = root_.open_session("alice");
  ASSERT_TRUE(login.ok());
  // Four pages of three programs, each shown with alice's session.
  for (const auto& [program, query] : std::vector<std::pair<std::string, std::string>>{
           {"deskview", "cmd=show"}, {"deskview", "cmd=showadd"}, {"relayset", ""}, {"option", "m=1"}}) {
    SCOPED_TRACE(program + "?" + query);
    CgiRequest req = root_.request(program, &login);
    req.query = query;
    const CgiResponse r = run_cgi(req);
    ASSERT_EQ(r.http_status(), 200) << r.process.out << r.process.err;
    // No link anywhere in the page carries cmd=logout, so sign-out is not reachable with a GET.
    EXPECT_EQ(r.body.find("cmd=logout"), std::string::npos);
    const size_t form = r.body.find("<form class=\"signout-form\" method=\"post\" action=\"/cgi-bin/login\">");
    ASSERT_NE(form, std::string::npos) << r.body;
    // The text from the form's start to its closing tag, so the fields checked belong to this form
    // and not to another one on the page.
    const std::string rest = r.body.substr(form, r.body.find("</form>", form) - form);
    EXPECT_NE(rest.find("name=\"cmd\" value=\"logout\""), std::string::npos) << rest;
    // The crumb in the page is the session's own.
    EXPECT_EQ(hidden_field(rest, "crumb"), login.crumb) << rest;
  }
}

TEST_F(LoginCgi, SingleDomainHostAcceptsOnlyItsOwnDomain) {
  struct Case {
    std::string typed;
    bool ok;
  };
  // One domain: case and outer spaces are ignored, the root's own @localhost is accepted; another
  // domain, a path-like name and an empty name are refused.
  const std::vector<Case> cases = {
      {"alice", true},          {"ALICE", true},         {" alice ", true},
      {"alice@localhost", true}, {"alice@other.example", false},
      {"../alice", false},      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("user=" + c.typed);
    const CgiResponse r = post({{"user", c.typed}, {"password", "correct horse"}});
    // post always adds the valid token, so refusal here is the 200 failure page without a cookie,
    // and success a 303 with one session cookie.
    EXPECT_EQ(r.http_status(), c.ok ? 303 : 200);
    EXPECT_EQ(r.headers("Set-Cookie").size(), c.ok ? 1u : 0u);
  }
}

TEST(LoginCgiMultiDomain, UserMayTypeNameAtDomain) {
  // A root with several domains and example.org as its default.
  TempRoot root({"--multi-domain", "--domain", "example.org"});
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(root.add_user("bob", "bobs secret", std::nullopt, "example.org"));
  struct Case {
    std::string typed;
    bool ok;
  };
  // The domain part is compared without regard to case, and a missing or empty domain part means
  // the default; another domain or a path-like one is refused.
  for (const Case& c : std::vector<Case>{{"bob@example.org", true},
                                         {"Bob@Example.ORG", true},
                                         {"bob", true},  // the default domain
                                         {"bob@example.net", false},
                                         {"bob@", true},
                                         {"bob@../example.org", false}}) {
    SCOPED_TRACE("user=" + c.typed);
    CgiRequest req = root.request("login");
    req.method = "POST";
    // A fresh form from this root for each case; load_form does not touch req.
    const SignInForm form = load_form(root);
    req.body = form_encode({{"user", c.typed}, {"password", "bobs secret"}, {"token", form.token}});
    req.cookie = "WMSIGNIN=" + form.cookie;
    const CgiResponse r = run_cgi(req);
    EXPECT_EQ(r.http_status(), c.ok ? 303 : 200) << r.process.out;
    // Refused cases end here; only accepted ones have a session to look up.
    if (!c.ok) continue;
    const auto id = set_cookie_value(r.headers("Set-Cookie").at(0), "WMSESSION");
    ASSERT_TRUE(id);
    // This root is activated before session_load so the lookup reads its store, not the fixture's.
    root.activate();
    platform::SessionRecord rec;
    ASSERT_EQ(platform::session_load(*id, rec), 0);
    // Every accepted spelling leads to the same stored user name.
    EXPECT_EQ(rec.user_id, "bob@example.org");
  }
}

TEST_F(LoginCgi, SignInsAndFailedSignInsAreRecordedInTheLoginLog) {
  // userlogin.log is 3200 bytes of 16-byte records, 200 in all: sign-ins in records 0 to 99 (bytes
  // 0 to 1599), failures in 100 to 199 (bytes 1600 to 3199), the newest at the end of each half.
  auto record_at = [](const std::string& data, size_t index) { return data.substr(index * 16, 16); };
  // The proxy at 10.9.8.7 (seen as IPv4-mapped) and the one before it are trusted.
  configure("TRUSTED_PROXIES=10.9.8.7, 10.0.0.1");
  // First sign-in: a direct peer and no forwarded header.
  ASSERT_EQ(post({{"user", "alice"}, {"password", "correct horse"}}, "10.1.2.3").http_status(), 303);
  ASSERT_EQ(post({{"user", "alice"}, {"password", "correct horse"}}, "::ffff:10.9.8.7",
                 {{"HTTP_X_FORWARDED_FOR", "172.16.0.5, 10.0.0.1"}})
                .http_status(),
            303);
  // Failed attempts go to the second half, newest at its end.
  post({{"user", "alice"}, {"password", "wrong"}}, "10.66.66.66");
  // The upper-case name still counts as alice, and an empty password is a failure like any other.
  post({{"user", "ALICE"}, {"password", ""}}, "10.77.77.77", {{"HTTP_X_FORWARDED_FOR", "192.0.2.1"}});
  // A name that is no account has no log to go to.
  post({{"user", "mallory"}, {"password", "x"}}, "10.88.88.88");
  // An unknown name creates no directory.
  EXPECT_FALSE(root_.exists("usr/mallory"));

  const std::string home = root_.home("alice");
  ASSERT_FALSE(home.empty());
  const auto data = root_.read(home + "/userlogin.log");
  ASSERT_TRUE(data.has_value());
  // The file has its full fixed size although only two records of each half are used.
  ASSERT_EQ(data->size(), 3200u);
  // The two sign-ins are records 98 and 99, the later one last.
  const std::string newest = record_at(*data, 99);
  const std::string before = record_at(*data, 98);
  // The first byte tells the halves' records apart: 64 in sign-ins, 65 in failures.
  EXPECT_EQ(static_cast<unsigned char>(newest[0]), 64u);
  // Bytes 8 to 11 hold the connecting peer's IPv4 address, written the same for the IPv4-mapped
  // form; bytes 12 to 15 the client address taken from a trusted forward.
  EXPECT_EQ(newest.substr(8, 4), std::string("\x0a\x09\x08\x07", 4));
  EXPECT_EQ(newest.substr(12, 4), std::string("\xac\x10\x00\x05", 4));
  EXPECT_EQ(static_cast<unsigned char>(before[0]), 64u);
  EXPECT_EQ(before.substr(8, 4), std::string("\x0a\x01\x02\x03", 4));
  // The first sign-in had no trusted forward, so its second address is all zero bytes.
  EXPECT_EQ(before.substr(12, 4), std::string(4, '\0'));
  // The time is recent, big-endian.
  auto age = [](const std::string& record) {
    uint32_t t = 0;
    // Bytes 4 to 7 read as a big-endian 32-bit time; bytes 00 00 01 00 give 256. The age is the
    // distance to now in seconds, allowed up to 600 either way.
    for (size_t i = 4; i < 8; ++i) t = t << 8 | static_cast<unsigned char>(record[i]);
    return std::abs(static_cast<long>(t) - static_cast<long>(std::time(nullptr)));
  };
  EXPECT_LE(age(newest), 600);
  // The 98 unused sign-in slots before them are zero.
  EXPECT_EQ(data->substr(0, 98 * 16), std::string(98 * 16, '\0'));

  const std::string failed = record_at(*data, 199);
  const std::string failed_before = record_at(*data, 198);
  EXPECT_EQ(static_cast<unsigned char>(failed[0]), 65u);
  // 10.77.77.77 is no trusted proxy: the address it forwards is not taken.
  EXPECT_EQ(failed.substr(8, 8), std::string("\x0a\x4d\x4d\x4d\0\0\0\0", 8));
  EXPECT_EQ(static_cast<unsigned char>(failed_before[0]), 65u);
  EXPECT_EQ(failed_before.substr(8, 8), std::string("\x0a\x42\x42\x42\0\0\0\0", 8));
  EXPECT_LE(age(failed), 600);
  // The failure half's unused slots 100 to 197 (bytes 1600 to 3167) are zero.
  EXPECT_EQ(data->substr(1600, 98 * 16), std::string(98 * 16, '\0'));
}

// X-Forwarded-For is set by the client unless a trusted proxy sets it: from
// anyone else it is neither kept in userlogin.log nor logged.
TEST_F(LoginCgi, ForwardedForFromAnUntrustedPeerIsIgnored) {
  // The newest sign-in record's second address (record 99, bytes 12 to 15). With no log yet, 3200
  // zero bytes stand in, so the field reads zero.
  auto second_address = [this] {
    const auto data = root_.read(root_.home("alice") + "/userlogin.log").value_or(std::string(3200, '\0'));
    return data.substr(99 * 16 + 12, 4);
  };
  // The client's own header, sent on every request below.
  const testsupport::EnvList forged = {{"HTTP_X_FORWARDED_FOR", "172.16.0.5"}};
  // No proxy is trusted by default.
  ASSERT_EQ(post({{"user", "alice"}, {"password", "correct horse"}}, "10.1.2.3", forged).http_status(), 303);
  // The sign-in is recorded without a forwarded address.
  EXPECT_EQ(second_address(), std::string(4, '\0'));
  // A failure through the same peer is logged with the peer's address only.
  post({{"user", "alice"}, {"password", "wrong"}}, "10.1.2.3", forged);
  // Another proxy than the one connecting is trusted.
  configure("TRUSTED_PROXIES=10.0.0.1");
  ASSERT_EQ(post({{"user", "alice"}, {"password", "correct horse"}}, "10.1.2.3", forged).http_status(), 303);
  EXPECT_EQ(second_address(), std::string(4, '\0'));
  post({{"user", "alice"}, {"password", "wrong"}}, "10.1.2.3", forged);
  // The trusted proxy itself: its report counts.
  ASSERT_EQ(post({{"user", "alice"}, {"password", "correct horse"}}, "10.0.0.1", forged).http_status(), 303);
  // Now the forwarded address is recorded.
  EXPECT_EQ(second_address(), std::string("\xac\x10\x00\x05", 4));
  post({{"user", "alice"}, {"password", "wrong"}}, "10.0.0.1", forged);

  const std::string log = root_.read("log/error.log").value_or("");
  // Three lines, one per failed attempt; sign-ins add none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  // find from the start equals rfind only when the text occurs at most once; the next check shows
  // it occurs.
  EXPECT_EQ(log.find("172.16.0.5", 0), log.rfind("172.16.0.5")) << log;  // once: the trusted report
  EXPECT_NE(log.find("login failed: user \"alice\" from 172.16.0.5\n"), std::string::npos) << log;
  EXPECT_NE(log.find("login failed: user \"alice\" from 10.1.2.3\n"), std::string::npos) << log;
}

// Sign-in forgery: another site's page that posts a sign-in (with the
// attacker's name and password) to the program is refused.
TEST_F(LoginCgi, SignInWithoutTheFormsTokenIsRefused) {
  // The name and password are right, so each refusal below comes from the token and cookie checks
  // alone.
  const testsupport::EnvList attacker = {{"user", "alice"}, {"password", "correct horse"},
                                         {"next", "/cgi-bin/relayset?action=show"}};
  struct Case {
    std::string name;
    testsupport::EnvList fields;
    std::string cookie;
  };
  // The credentials plus a token field with the given value.
  auto with = [&](std::string token) {
    testsupport::EnvList f = attacker;
    f.emplace_back("token", std::move(token));
    return f;
  };
  // Missing or wrong tokens, a token one byte short, empty or made-up pairs, and a right token
  // with its cookie sent under the session cookie's name.
  const std::vector<Case> cases = {
      {"no token, no cookie", attacker, ""},
      {"no token", attacker, "WMSIGNIN=" + form_.cookie},
      {"token without cookie", with(form_.token), ""},
      {"wrong token", with(std::string(64, 'a')), "WMSIGNIN=" + form_.cookie},
      {"token one byte short", with(form_.token.substr(0, 63)), "WMSIGNIN=" + form_.cookie},
      {"empty token and cookie", with(""), "WMSIGNIN="},
      {"made-up token and cookie", with("x"), "WMSIGNIN=x"},
      {"session cookie only", with(form_.token), "WMSESSION=" + form_.cookie},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly these fields and cookie, without the fixture's token.
    const CgiResponse r = post_raw(c.fields, c.cookie);
    ASSERT_EQ(r.exit_status(), 0) << r.process.err;
    // 403, not the 200 wrong-password page.
    EXPECT_EQ(r.http_status(), 403);
    EXPECT_FALSE(r.header("Location").has_value());
    // A refusal may set a pre-session cookie but never a session.
    for (const auto& cookie : r.headers("Set-Cookie"))
      EXPECT_FALSE(set_cookie_value(cookie, "WMSESSION").has_value()) << cookie;
    EXPECT_NE(r.body.find("This sign-in was refused"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("Wrong user name or password."), std::string::npos);
    // The form again, with a token the browser holds (a new one when it had none).
    const SignInForm again = form_of(r);
    EXPECT_EQ(again.token.size(), 64u);
    if (!again.cookie.empty()) {
      EXPECT_EQ(again.cookie, again.token);
    } else {
      EXPECT_EQ(again.token, form_.token);
    }
    // The user field is empty: the refused name is not shown again.
    EXPECT_NE(r.body.find("name=\"user\" type=\"text\" value=\"\""), std::string::npos);  // nothing filled in
  }
  // Refused attempts create no session and no entry in alice's userlogin.log.
  EXPECT_EQ(session_files(), 0u);
  EXPECT_FALSE(root_.exists(root_.home("alice") + "/userlogin.log"));
  const std::string log = root_.read("log/error.log").value_or("");
  // Exactly one log line per case.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(cases.size())) << log;
  // The reason is logged before the user and address.
  EXPECT_NE(log.find("login refused (no sign-in cookie): user \"alice\" from 192.0.2.10"), std::string::npos);
  EXPECT_NE(log.find("login refused (wrong sign-in token): user \"alice\""), std::string::npos);

  // The same form with its token signs in.
  EXPECT_EQ(post({{"user", "alice"}, {"password", "correct horse"}}).http_status(), 303);
}

TEST_F(LoginCgi, SignInFromAnotherOriginIsRefused) {
  struct Case {
    std::string origin;
    testsupport::EnvList extra;  // besides the Origin
    bool ok;
  };
  // The Origin must match the request's scheme, host and port: without HTTP_HOST the host is
  // localhost, port 80 may be written out, HTTPS decides http or https. A wrong port, scheme or
  // host, "null" and a name merely starting with localhost are refused.
  const std::vector<Case> cases = {
      {"", {}, true},  // no Origin (an older browser, or a privacy setting): the token suffices
      {"http://localhost", {}, true},
      {"http://localhost:80", {}, true},
      {"http://127.0.0.1:8080", {{"HTTP_HOST", "127.0.0.1:8080"}}, true},
      {"https://localhost", {{"HTTPS", "on"}}, true},
      {"http://evil.example", {}, false},
      {"http://localhost:8081", {}, false},
      {"https://localhost", {}, false},
      {"http://localhost", {{"HTTPS", "on"}}, false},
      {"http://127.0.0.1:8081", {{"HTTP_HOST", "127.0.0.1:8080"}}, false},
      {"null", {}, false},
      {"http://localhost.evil.example", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Origin: " + c.origin);
    testsupport::EnvList extra = c.extra;
    // An empty origin sends no HTTP_ORIGIN at all, not an empty one.
    if (!c.origin.empty()) extra.emplace_back("HTTP_ORIGIN", c.origin);
    const CgiResponse r = post({{"user", "alice"}, {"password", "correct horse"}}, "192.0.2.10", extra);
    ASSERT_EQ(r.exit_status(), 0) << r.process.err;
    EXPECT_EQ(r.http_status(), c.ok ? 303 : 403) << r.process.out;
    // True if any Set-Cookie carries WMSESSION.
    bool session = false;
    for (const auto& cookie : r.headers("Set-Cookie"))
      session = session || set_cookie_value(cookie, "WMSESSION").has_value();
    EXPECT_EQ(session, c.ok);
    if (!c.ok) {
      EXPECT_NE(r.body.find("This sign-in was refused"), std::string::npos);
    }
  }
  const std::string log = root_.read("log/error.log").value_or("");
  // The refused origin is logged in quotes after the address.
  EXPECT_NE(log.find("login refused (foreign origin): user \"alice\" from 192.0.2.10, origin \"http://evil.example\""),
            std::string::npos)
      << log;
}

// Behind a TLS proxy the cookies are Secure, when the configuration trusts
// the proxy; a client's own X-Forwarded-Proto changes nothing.
TEST_F(LoginCgi, CookiesAreSecureBehindATrustedTlsProxy) {
  // A forwarded https scheme with an Origin that matches it.
  const testsupport::EnvList https = {{"HTTP_X_FORWARDED_PROTO", "https"}, {"HTTP_ORIGIN", "https://localhost"}};
  // No proxy is trusted yet, so the client's X-Forwarded-Proto is ignored; without an Origin, the
  // token alone decides.
  const CgiResponse untrusted = post({{"user", "alice"}, {"password", "correct horse"}}, "10.0.0.1",
                                     {{"HTTP_X_FORWARDED_PROTO", "https"}});
  ASSERT_EQ(untrusted.http_status(), 303);
  EXPECT_FALSE(set_cookie_has(untrusted.headers("Set-Cookie").at(0), "Secure"));
  // An https Origin through an untrusted peer is another origin than http://localhost.
  EXPECT_EQ(post({{"user", "alice"}, {"password", "correct horse"}}, "10.0.0.1", https).http_status(), 403);

  configure("TRUSTED_PROXIES=10.0.0.1");
  const CgiResponse r = post({{"user", "alice"}, {"password", "correct horse"}}, "10.0.0.1", https);
  ASSERT_EQ(r.http_status(), 303) << r.process.out;
  ASSERT_EQ(r.headers("Set-Cookie").size(), 1u);
  EXPECT_TRUE(set_cookie_has(r.headers("Set-Cookie")[0], "Secure")) << r.headers("Set-Cookie")[0];
  // The sign-in form's cookie too.
  CgiRequest req = root_.request("login");
  req.remote_addr = "10.0.0.1";
  req.extra_env = {{"HTTP_X_FORWARDED_PROTO", "https"}};
  const CgiResponse page = run_cgi(req);
  ASSERT_EQ(page.headers("Set-Cookie").size(), 1u);
  EXPECT_TRUE(set_cookie_has(page.headers("Set-Cookie")[0], "Secure"));
  // Sign-out's cookie as well.
  CgiRequest out = root_.request("login");
  out.method = "POST";
  out.body = form_encode({{"cmd", "logout"}});
  out.remote_addr = "10.0.0.1";
  out.extra_env = {{"HTTP_X_FORWARDED_PROTO", "https"}};
  EXPECT_TRUE(set_cookie_has(run_cgi(out).headers("Set-Cookie").at(0), "Secure"));
}

TEST_F(LoginCgi, FormReusesTheBrowsersTokenAndIsSecureOverHttps) {
  // The browser sends its cookie back: no new cookie, and the form carries the same token.
  const CgiResponse again = get({}, "WMSIGNIN=" + form_.cookie);
  EXPECT_TRUE(again.headers("Set-Cookie").empty());
  EXPECT_EQ(hidden_field(again.body, "token"), form_.token);
  // A cookie that is no token of ours is replaced.
  const CgiResponse bad = get({}, "WMSIGNIN=\"><script>");
  const SignInForm fresh = form_of(bad);
  EXPECT_EQ(fresh.cookie.size(), 64u);
  EXPECT_EQ(fresh.token, fresh.cookie);
  EXPECT_EQ(bad.body.find("<script>"), std::string::npos);

  CgiRequest req = root_.request("login");
  // The form's cookie is Secure over HTTPS too.
  req.extra_env = {{"HTTPS", "on"}};
  const CgiResponse secure = run_cgi(req);
  ASSERT_EQ(secure.headers("Set-Cookie").size(), 1u);
  EXPECT_TRUE(set_cookie_has(secure.headers("Set-Cookie")[0], "Secure"));
}

// A password change ends the user's sessions; so does `session revoke`.
TEST_F(LoginCgi, PasswordChangeAndRevokeEndTheUsersSessions) {
  ASSERT_TRUE(root_.add_user("bob", "bobs secret"));
  // A session counts as live when deskview answers 200 with it.
  auto signed_in = [this](const testsupport::LoginSession& login) {
    CgiRequest req = root_.request("deskview", &login);
    req.query = "cmd=show";
    return run_cgi(req).http_status() == 200;
  };
  // A session from the sign-in program and one from the operator tool.
  const CgiResponse r = post({{"user", "alice"}, {"password", "correct horse"}});
  ASSERT_EQ(r.http_status(), 303);
  // Built by hand from the cookie id, with only id and cookie set.
  testsupport::LoginSession web;
  web.id = set_cookie_value(r.headers("Set-Cookie").at(0), "WMSESSION").value_or("");
  web.cookie = "WMSESSION=" + web.id;
  const auto admin = root_.open_session("alice");
  const auto bobs = root_.open_session("bob");
  ASSERT_TRUE(signed_in(web));
  ASSERT_TRUE(signed_in(admin));
  ASSERT_TRUE(signed_in(bobs));

  // The new password is read from standard input; both of alice's sessions end and bob's stays.
  ASSERT_TRUE(root_.admin_ok({"user", "passwd", "alice"}, "battery staple\n"));
  EXPECT_FALSE(signed_in(web));
  EXPECT_FALSE(signed_in(admin));
  EXPECT_TRUE(signed_in(bobs));
  // The old password no longer signs in; the new one does.
  EXPECT_EQ(post({{"user", "alice"}, {"password", "correct horse"}}).http_status(), 200);
  const CgiResponse fresh = post({{"user", "alice"}, {"password", "battery staple"}});
  ASSERT_EQ(fresh.http_status(), 303);
  testsupport::LoginSession after;
  after.id = set_cookie_value(fresh.headers("Set-Cookie").at(0), "WMSESSION").value_or("");
  after.cookie = "WMSESSION=" + after.id;
  EXPECT_TRUE(signed_in(after));

  // Revoking, without a password change.
  std::string out;
  ASSERT_TRUE(root_.admin_ok({"session", "revoke", "alice"}, {}, &out));
  // Exactly one session of alice is left to end: the one opened after the change.
  EXPECT_EQ(out, "1 session of alice ended\n");
  EXPECT_FALSE(signed_in(after));
  EXPECT_TRUE(signed_in(bobs));
  EXPECT_EQ(post({{"user", "alice"}, {"password", "battery staple"}}).http_status(), 303);
  // An unknown user and a missing user argument both fail.
  EXPECT_NE(root_.admin({"session", "revoke", "nobody"}).exit_status, 0);
  EXPECT_NE(root_.admin({"session", "revoke"}).exit_status, 0);
  const auto help = root_.admin({"session", "--help"});
  EXPECT_NE(help.out.find("webmail-admin session revoke USER"), std::string::npos) << help.out;
}

// Sign-ins, password changes and revocations at the same time: a session
// that exists afterwards is in its user's index, and a last revocation ends
// every one.
TEST_F(LoginCgi, RevocationHoldsUnderConcurrency) {
  std::vector<pid_t> children;
  // Twelve children: i % 4 of 0 revokes (3 children), 1 sets the password (3), 2 and 3 open
  // sessions (6), each three times.
  for (int i = 0; i < 12; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child works on its forked copy of the fixture against the same root on disk.
    if (pid == 0) {
      int status = 0;
      for (int j = 0; j < 3; ++j) {
        testsupport::ProcessResult res;
        if (i % 4 == 0) res = root_.admin({"session", "revoke", "alice"});
        else if (i % 4 == 1) res = root_.admin({"user", "passwd", "alice"}, "correct horse\n");
        else res = root_.admin({"session", "open", "alice"});
        // Any nonzero exit status makes the child exit 1.
        status |= res.exit_status;
      }
      ::_exit(status == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // Waits for each child and requires a normal exit with 0.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // alice's session index; every session file left must be listed in it.
  const std::string index = root_.read("session/users/alice").value_or("");
  for (const auto& e : std::filesystem::directory_iterator(root_.file("session"))) {
    if (!e.is_regular_file()) continue;
    // A session file's name is its id.
    const std::string id = e.path().filename().string();
    EXPECT_NE(index.find(id), std::string::npos) << id << " is missing from\n" << index;
  }
  // One last revocation must leave no session files.
  ASSERT_TRUE(root_.admin_ok({"session", "revoke", "alice"}));
  EXPECT_EQ(session_files(), 0u);
}

}  // namespace
