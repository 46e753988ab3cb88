// The sign-in program, run as a CGI program against temporary roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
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

class LoginCgi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(root_.add_user("alice", "correct horse"));
  }

  CgiResponse get(std::string query = {}) const {
    CgiRequest req = root_.request("login");
    req.query = std::move(query);
    return run_cgi(req);
  }

  CgiResponse post(const testsupport::EnvList& fields, std::string remote = "192.0.2.10",
                   testsupport::EnvList extra = {}) const {
    CgiRequest req = root_.request("login");
    req.method = "POST";
    req.body = form_encode(fields);
    req.remote_addr = std::move(remote);
    req.extra_env = std::move(extra);
    return run_cgi(req);
  }

  // The user of a session id, as the platform's session store sees it.
  std::string session_user(const std::string& id) const {
    root_.activate();
    platform::SessionRecord rec;
    if (platform::session_load(id, rec) != 0) return {};
    return rec.user_id;
  }

  TempRoot root_;
};

std::string hidden_next(const std::string& body) {
  const std::string marker = "name=\"next\" value=\"";
  const size_t at = body.find(marker);
  if (at == std::string::npos) return "<none>";
  const size_t end = body.find('"', at + marker.size());
  return body.substr(at + marker.size(), end - at - marker.size());
}

std::string amp_escaped(std::string_view text) {
  std::string out;
  for (const char ch : text) out += ch == '&' ? std::string("&amp;") : std::string(1, ch);
  return out;
}

TEST_F(LoginCgi, GetShowsTheSignInForm) {
  const CgiResponse r = get();
  ASSERT_EQ(r.exit_status(), 0) << r.process.err;
  EXPECT_EQ(r.http_status(), 200);
  EXPECT_NE(r.header("Content-Type").value_or("").find("text/html"), std::string::npos);
  EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
  EXPECT_TRUE(r.headers("Set-Cookie").empty());
  EXPECT_NE(r.body.find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_NE(r.body.find("<form class=\"signin-form\" method=\"post\" action=\"/cgi-bin/login\""),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("name=\"user\""), std::string::npos);
  EXPECT_NE(r.body.find("name=\"password\" type=\"password\""), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/static/style.css\""), std::string::npos);
  EXPECT_EQ(hidden_next(r.body), kPortal);
  EXPECT_EQ(r.body.find("Wrong user name or password."), std::string::npos);
}

TEST_F(LoginCgi, GetKeepsALocalNextEscaped) {
  const CgiResponse r = get("next=" + form_encode({{"", "/cgi-bin/relayset?action=show&x=1"}}).substr(1));
  ASSERT_EQ(r.exit_status(), 0) << r.process.err;
  EXPECT_EQ(hidden_next(r.body), "/cgi-bin/relayset?action=show&amp;x=1");
}

TEST_F(LoginCgi, RightPasswordSetsSessionCookieAndRedirects) {
  const std::string next = "/cgi-bin/relayset?action=show";
  const CgiResponse r = post({{"user", "alice"}, {"password", "correct horse"}, {"next", next}});
  ASSERT_EQ(r.exit_status(), 0) << r.process.err;
  EXPECT_EQ(r.http_status(), 303);
  EXPECT_EQ(r.header("Status").value_or(""), "303 See Other");
  EXPECT_EQ(r.header("Location").value_or(""), next);
  const auto cookies = r.headers("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const auto id = set_cookie_value(cookies[0], "WMSESSION");
  ASSERT_TRUE(id.has_value()) << cookies[0];
  EXPECT_EQ(id->size(), 64u);
  EXPECT_TRUE(set_cookie_has(cookies[0], "HttpOnly")) << cookies[0];
  EXPECT_TRUE(set_cookie_has(cookies[0], "SameSite=Lax")) << cookies[0];
  EXPECT_TRUE(set_cookie_has(cookies[0], "Path=/")) << cookies[0];
  EXPECT_FALSE(set_cookie_has(cookies[0], "Secure")) << cookies[0];
  EXPECT_EQ(session_user(*id), "alice");
}

TEST_F(LoginCgi, CookieIsSecureOverHttps) {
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
  const CgiResponse wrong = post({{"user", "carol"}, {"password", "guess"}}, "192.0.2.77");
  const CgiResponse empty = post({{"user", "carol"}, {"password", ""}}, "192.0.2.77");
  TempRoot other;
  ASSERT_TRUE(other.ok());
  CgiRequest req = other.request("login");
  req.method = "POST";
  req.body = form_encode({{"user", "carol"}, {"password", "guess"}});
  req.remote_addr = "192.0.2.77";
  const CgiResponse unknown = run_cgi(req);

  for (const CgiResponse* r : {&wrong, &empty, &unknown}) {
    EXPECT_EQ(r->exit_status(), 0) << r->process.err;
    EXPECT_EQ(r->http_status(), 200);
    EXPECT_TRUE(r->headers("Set-Cookie").empty());
    EXPECT_FALSE(r->header("Location").has_value());
    EXPECT_NE(r->body.find("Wrong user name or password."), std::string::npos);
    EXPECT_NE(r->body.find("value=\"carol\""), std::string::npos);
  }
  EXPECT_EQ(wrong.process.out, unknown.process.out);
  EXPECT_EQ(wrong.process.out, empty.process.out);

  const std::string log = root_.read("log/error.log").value_or("");
  EXPECT_NE(log.find("carol"), std::string::npos) << log;
  EXPECT_NE(log.find("192.0.2.77"), std::string::npos) << log;
  const std::string other_log = other.read("log/error.log").value_or("");
  EXPECT_NE(other_log.find("carol"), std::string::npos) << other_log;
}

TEST_F(LoginCgi, TypedNameIsEscapedWhenShownAgain) {
  const CgiResponse r = post({{"user", "\"><script>x</script>"}, {"password", "p"}});
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  EXPECT_NE(r.body.find("&quot;&gt;&lt;script&gt;"), std::string::npos) << r.body;
}

TEST_F(LoginCgi, FailedSignInLogLineCannotBeForged) {
  post({{"user", "mallory\n2030-01-01 00:00:00 [1] login ok"}, {"password", "p"}});
  const std::string log = root_.read("log/error.log").value_or("");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(LoginCgi, OnlyLocalCgiPathsAreFollowed) {
  struct Case {
    std::string next;
    std::string expected;  // Location after signing in
  };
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
    const CgiResponse page = get("next=" + form_encode({{"", c.next}}).substr(1));
    EXPECT_EQ(hidden_next(page.body), amp_escaped(c.expected));
    const CgiResponse r = post({{"user", "alice"}, {"password", "correct horse"}, {"next", c.next}});
    EXPECT_EQ(r.http_status(), 303);
    EXPECT_EQ(r.header("Location").value_or(""), c.expected);
    EXPECT_EQ(r.headers("Location").size(), 1u);
  }
}

TEST_F(LoginCgi, LogoutClosesTheSession) {
  const auto login = root_.open_session("alice");
  ASSERT_TRUE(login.ok());
  ASSERT_EQ(session_user(login.id), "alice");

  CgiRequest req = root_.request("login", &login);
  req.query = "cmd=logout";
  const CgiResponse r = run_cgi(req);
  ASSERT_EQ(r.exit_status(), 0) << r.process.err;
  EXPECT_EQ(r.http_status(), 303);
  EXPECT_EQ(r.header("Location").value_or("").rfind("/cgi-bin/login", 0), 0u);
  const auto cookies = r.headers("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(set_cookie_value(cookies[0], "WMSESSION").value_or("x"), "");
  EXPECT_TRUE(set_cookie_has(cookies[0], "Max-Age=0")) << cookies[0];
  EXPECT_TRUE(set_cookie_has(cookies[0], "HttpOnly")) << cookies[0];
  EXPECT_EQ(session_user(login.id), "");

  // The page it leads to says so.
  const CgiResponse shown = get(r.header("Location")->substr(r.header("Location")->find('?') + 1));
  EXPECT_NE(shown.body.find("You have signed out."), std::string::npos);
  // Signing out without a session (or twice) is harmless.
  const CgiResponse again = run_cgi(req);
  EXPECT_EQ(again.exit_status(), 0);
  EXPECT_EQ(again.http_status(), 303);
}

TEST_F(LoginCgi, SingleDomainHostAcceptsOnlyItsOwnDomain) {
  struct Case {
    std::string typed;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"alice", true},          {"ALICE", true},         {" alice ", true},
      {"alice@localhost", true}, {"alice@other.example", false},
      {"../alice", false},      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("user=" + c.typed);
    const CgiResponse r = post({{"user", c.typed}, {"password", "correct horse"}});
    EXPECT_EQ(r.http_status(), c.ok ? 303 : 200);
    EXPECT_EQ(r.headers("Set-Cookie").size(), c.ok ? 1u : 0u);
  }
}

TEST(LoginCgiMultiDomain, UserMayTypeNameAtDomain) {
  TempRoot root({"--multi-domain", "--domain", "example.org"});
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(root.add_user("bob", "bobs secret", std::nullopt, "example.org"));
  struct Case {
    std::string typed;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"bob@example.org", true},
                                         {"Bob@Example.ORG", true},
                                         {"bob", true},  // the default domain
                                         {"bob@example.net", false},
                                         {"bob@", true},
                                         {"bob@../example.org", false}}) {
    SCOPED_TRACE("user=" + c.typed);
    CgiRequest req = root.request("login");
    req.method = "POST";
    req.body = form_encode({{"user", c.typed}, {"password", "bobs secret"}});
    const CgiResponse r = run_cgi(req);
    EXPECT_EQ(r.http_status(), c.ok ? 303 : 200) << r.process.out;
    if (!c.ok) continue;
    const auto id = set_cookie_value(r.headers("Set-Cookie").at(0), "WMSESSION");
    ASSERT_TRUE(id);
    root.activate();
    platform::SessionRecord rec;
    ASSERT_EQ(platform::session_load(*id, rec), 0);
    EXPECT_EQ(rec.user_id, "bob@example.org");
  }
}

TEST_F(LoginCgi, SignInsAndFailedSignInsAreRecordedInTheLoginLog) {
  auto record_at = [](const std::string& data, size_t index) { return data.substr(index * 16, 16); };
  ASSERT_EQ(post({{"user", "alice"}, {"password", "correct horse"}}, "10.1.2.3").http_status(), 303);
  ASSERT_EQ(post({{"user", "alice"}, {"password", "correct horse"}}, "::ffff:10.9.8.7",
                 {{"HTTP_X_FORWARDED_FOR", "172.16.0.5, 10.0.0.1"}})
                .http_status(),
            303);
  // Failed attempts go to the second half, newest at its end.
  post({{"user", "alice"}, {"password", "wrong"}}, "10.66.66.66");
  post({{"user", "ALICE"}, {"password", ""}}, "10.77.77.77", {{"HTTP_X_FORWARDED_FOR", "192.0.2.1"}});
  // A name that is no account has no log to go to.
  post({{"user", "mallory"}, {"password", "x"}}, "10.88.88.88");
  EXPECT_FALSE(root_.exists("usr/mallory"));

  const std::string home = root_.home("alice");
  ASSERT_FALSE(home.empty());
  const auto data = root_.read(home + "/userlogin.log");
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(data->size(), 3200u);
  const std::string newest = record_at(*data, 99);
  const std::string before = record_at(*data, 98);
  EXPECT_EQ(static_cast<unsigned char>(newest[0]), 64u);
  EXPECT_EQ(newest.substr(8, 4), std::string("\x0a\x09\x08\x07", 4));
  EXPECT_EQ(newest.substr(12, 4), std::string("\xac\x10\x00\x05", 4));
  EXPECT_EQ(static_cast<unsigned char>(before[0]), 64u);
  EXPECT_EQ(before.substr(8, 4), std::string("\x0a\x01\x02\x03", 4));
  EXPECT_EQ(before.substr(12, 4), std::string(4, '\0'));
  // The time is recent, big-endian.
  auto age = [](const std::string& record) {
    uint32_t t = 0;
    for (size_t i = 4; i < 8; ++i) t = t << 8 | static_cast<unsigned char>(record[i]);
    return std::abs(static_cast<long>(t) - static_cast<long>(std::time(nullptr)));
  };
  EXPECT_LE(age(newest), 600);
  EXPECT_EQ(data->substr(0, 98 * 16), std::string(98 * 16, '\0'));

  const std::string failed = record_at(*data, 199);
  const std::string failed_before = record_at(*data, 198);
  EXPECT_EQ(static_cast<unsigned char>(failed[0]), 65u);
  EXPECT_EQ(failed.substr(8, 8), std::string("\x0a\x4d\x4d\x4d\xc0\x00\x02\x01", 8));
  EXPECT_EQ(static_cast<unsigned char>(failed_before[0]), 65u);
  EXPECT_EQ(failed_before.substr(8, 8), std::string("\x0a\x42\x42\x42\0\0\0\0", 8));
  EXPECT_LE(age(failed), 600);
  EXPECT_EQ(data->substr(1600, 98 * 16), std::string(98 * 16, '\0'));
}

}  // namespace
