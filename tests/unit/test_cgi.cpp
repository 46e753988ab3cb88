/*
 * Unit tests for the platform's CGI layer. The first tests cover pure functions: URL decoding and
 * encoding, urlencoded and multipart form parsing, the POST size decision, cookie lookup and
 * Accept-header matching. The CgiRequest fixture then reads whole requests from environment
 * variables against a temporary root whose configuration caps bodies at 64 bytes. Expected
 * variables are compared as ordered (name, value) lists built through the MCGI_* accessors. Each
 * fixture test must set its variables and reset the platform caches before reading; TearDown
 * unsets them again. The last test forks a writer process so that standard input arrives in small
 * pieces through a real pipe.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../platform/src/cgi_request.h"
#include "platform/cgi.h"
#include "platform/config.h"
#include "platform/output.h"
#include "platform/root.h"
#include "platform/request.h"
#include "platform/session.h"

namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens parsed variables to (name, value) pairs and drops the filename; triples_of keeps the
// filename for the multipart tests.
Pairs pairs_of(const std::vector<platform::FormVar>& vars) {
  Pairs out;
  for (const auto& v : vars) out.emplace_back(v.name, v.value);
  return out;
}

// Every variable of a request, through the MCGI_* interface.
Pairs request_vars(const platform::Request& rq) {
  Pairs out;
  // Walks entries by index; "?" stands for a missing name or value, so a gap shows up in
  // comparisons instead of passing as an empty string.
  const int count = MCGI_VarCntGet(rq);
  for (int i = 0; i < count; ++i) {
    OptStr name;
    OptStr value;
    EXPECT_EQ(MCGI_VarEntryGet(rq, i, name, value), 0);
    out.emplace_back(std::string(name.value_or("?")), std::string(value.value_or("?")));
  }
  return out;
}

// nullopt unsets the variable rather than setting it empty, because the parser treats an absent
// CONTENT_LENGTH and an empty one as different inputs.
void set_env(const char* name, std::optional<std::string> value) {
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

TEST(UrlDecode, Cases) {
  // Malformed escapes stay literal: "%4g" has a non-hex digit, and in "%%41" the first '%' lacks
  // two hex digits, so only "%41" becomes 'A'. A '+' becomes a space, but "%2B" decodes to a
  // literal plus.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a+b", "a b"},        {"%41%4a%4A", "AJJ"},      {"%", "%"},
      {"%4", "%4"},          {"%4g", "%4g"},            {"%%41", "%A"},
      {"100%", "100%"},      {"%00x", "\0x"s},          {"%e2%82%ac", "\xe2\x82\xac"},
      {"%2B+", "+ "},        {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::url_decode(in), want) << in;
}

TEST(UrlEncode, KeepsOnlyUnreservedAndRoundTrips) {
  // Only letters, digits and "-_.~" stay as they are. A space becomes %20 (not '+'), and the hex
  // digits are uppercase.
  EXPECT_EQ(platform::url_encode("aZ09-_.~ +&=/%"), "aZ09-_.~%20%2B%26%3D%2F%25");
  EXPECT_EQ(platform::url_encode("\xff\0"s), "%FF%00");
  std::string all;
  // All 256 byte values, NUL included, must survive an encode followed by a decode.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(platform::url_decode(platform::url_encode(all)), all);
}

TEST(ParseUrlencoded, Cases) {
  // Empty '&' segments are dropped, yet "a&&b" still gives two variables. Only the first '='
  // splits a segment, and decoding happens after splitting, so "n%3D+1" becomes the name "n= 1".
  // Duplicate names stay in order.
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a&&b", {{"a", ""}, {"b", ""}}},
      {"=x", {{"", "x"}}},
      {"a=&=", {{"a", ""}, {"", ""}}},
      {"&", {}},
      {"", {}},
      {"a=b=c", {{"a", "b=c"}}},
      {"n%3D+1=v%26%", {{"n= 1", "v&%"}}},
      {"x=%00y&x=2", {{"x", "\0y"s}, {"x", "2"}}},
  };
  for (const auto& [in, want] : cases) {
    std::vector<platform::FormVar> vars;
    platform::parse_urlencoded(in, vars);
    EXPECT_EQ(pairs_of(vars), want) << in;
  }
}

using Triples = std::vector<std::tuple<std::string, std::string, std::string>>;

Triples triples_of(const std::vector<platform::FormVar>& vars) {
  Triples out;
  for (const auto& v : vars) out.emplace_back(v.name, v.value, v.filename);
  return out;
}

struct MultipartCase {
  const char* what;
  std::string content_type;
  std::string body;
  int rc;
  Triples want;
};

TEST(ParseMultipart, Cases) {
  // Boundary text inside a line is not a delimiter ("line2 --XyZ inside"). "--XyZz" on its own
  // line is not one either, because a 'z' follows. "--XyZ  " with trailing spaces is one. The
  // quoted filename keeps its backslashes and semicolon, and the preamble and epilogue are
  // discarded.
  const std::string crlf_body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"cmd\"\r\n"
      "\r\n"
      "setconf\r\n"
      "--XyZ\r\n"
      "content-disposition: FORM-DATA; name=\"rss_link\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "line1\r\nline2 --XyZ inside\r\n"
      "--XyZ  \r\n"
      "Content-Disposition: form-data; name=\"up\"; filename=\"C:\\dir\\a;b.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n"
      "\0\r\n--XyZz\r\n"
      "--XyZ--\r\n"
      "epilogue"s;
  // Bare LF line ends and a case-insensitive media type are accepted. A part with no name is
  // skipped, while name="" is kept with an empty value. Each failure case returns -1 but keeps the
  // parts completed before the error.
  const std::vector<MultipartCase> cases = {
      {"crlf, quoted boundary, case-insensitive headers, file",
       "multipart/form-data; charset=UTF-8; boundary=\"XyZ\"", crlf_body, 0,
       {{"cmd", "setconf", ""},
        {"rss_link", "line1\r\nline2 --XyZ inside", ""},
        {"up", "\0\r\n--XyZz"s, "C:\\dir\\a;b.txt"}}},
      {"bare LF lines, unquoted boundary, unnamed part skipped", "Multipart/Form-Data;boundary=b1",
       "--b1\n"
       "Content-Disposition: form-data; name=a\n"
       "\n"
       "1\n"
       "--b1\n"
       "Content-Disposition: form-data\n"
       "\n"
       "ignored\n"
       "--b1\n"
       "Content-Disposition: form-data; name=\"\"\n"
       "\n"
       "\n"
       "--b1--",
       0,
       {{"a", "1", ""}, {"", "", ""}}},
      {"no boundary", "multipart/form-data", "--b\r\n\r\n\r\n--b--", -1, {}},
      {"empty boundary", "multipart/form-data; boundary=\"\"", "--\r\n\r\n\r\n----", -1, {}},
      {"no delimiter", "multipart/form-data; boundary=b", "name=a", -1, {}},
      {"last part not closed keeps earlier parts", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b\r\n"
       "Content-Disposition: form-data; name=c\r\n\r\ncut off",
       -1,
       {{"a", "x", ""}}},
      {"header block without end", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\n--b--", -1, {}},
  };
  for (const auto& c : cases) {
    std::vector<platform::FormVar> vars;
    EXPECT_EQ(platform::parse_multipart(c.content_type, c.body, vars), c.rc) << c.what;
    EXPECT_EQ(triples_of(vars), c.want) << c.what;
  }
}

TEST(PostLimit, Decision) {
  // The length output is preset to 7 to show it is always written: the declared size for kRead,
  // and 0 otherwise. Only plain decimal digits are accepted; a sign, a space, trailing text or an
  // overflowing value all mean kTooLarge. Leading zeros pass ("0100" gives 100), and a missing or
  // empty length reads 0 bytes.
  struct Case {
    OptStr length;
    long max;
    platform::PostBody want;
    size_t want_length;
  };
  using platform::PostBody;
  const std::vector<Case> cases = {
      {std::nullopt, 100, PostBody::kRead, 0},
      {"", 100, PostBody::kRead, 0},
      {"0", 100, PostBody::kRead, 0},
      {"100", 100, PostBody::kRead, 100},
      {"0100", 100, PostBody::kRead, 100},
      {"101", 100, PostBody::kTooLarge, 0},
      {"-1", 100, PostBody::kTooLarge, 0},
      {"+5", 100, PostBody::kTooLarge, 0},
      {" 5", 100, PostBody::kTooLarge, 0},
      {"5x", 100, PostBody::kTooLarge, 0},
      {"abc", 100, PostBody::kTooLarge, 0},
      {"99999999999999999999999999", 100, PostBody::kTooLarge, 0},
      {"1", 0, PostBody::kTooLarge, 0},
  };
  for (const auto& c : cases) {
    size_t length = 7;
    EXPECT_EQ(platform::decide_post_body(c.length, c.max, length), c.want) << c.length.value_or("(none)");
    EXPECT_EQ(length, c.want_length) << c.length.value_or("(none)");
  }
  // A missing or negative value, or one with a suffix like "1M", falls back to the default 1048576
  // (1 MiB).
  EXPECT_EQ(platform::max_post_size_from(std::nullopt), 1048576);
  EXPECT_EQ(platform::max_post_size_from("2048"), 2048);
  EXPECT_EQ(platform::max_post_size_from("-5"), 1048576);
  EXPECT_EQ(platform::max_post_size_from("1M"), 1048576);
}

TEST(CookieValue, Cases) {
  struct Case {
    const char* header;
    const char* name;
    OptStr want;
  };
  // Spaces around names and values are trimmed, and surrounding quotes are removed. The first of
  // duplicate names wins. Names match exactly and case-sensitively: "b" does not match "ab", and
  // "a" does not match "A". An entry without '=' is never a match, and a lone '"' is kept as the
  // value.
  const std::vector<Case> cases = {
      {"a=b; c=d", "c", "d"},
      {"  a = b  ;c=d", "a", "b"},
      {"WMSESSION=\"abc\"; x=1", "WMSESSION", "abc"},
      {"a=1; a=2", "a", "1"},
      {"ab=1; b=2", "b", "2"},
      {"flag; b=", "b", ""},
      {"flag; b=2", "flag", std::nullopt},
      {"A=1", "a", std::nullopt},
      {"", "a", std::nullopt},
      {"a=\"", "a", "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::cookie_value(c.header, c.name), c.want) << c.header;
}

TEST(AcceptsMedia, NamedTypesOnly) {
  struct Case {
    const char* accept;
    bool html;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true, false},  // a browser's page load
      {"*/*", false, false},
      {"", false, false},
      {"text/*", false, false},
      {"Text/HTML ; charset=utf-8", true, false},
      {"text/plain", false, true},
      {"text/html;q=0, text/plain", false, true},
      {"text/html; q=0.000", false, false},
      {"text/html;q=0.5", true, false},
      {"text/htmlx, xtext/plain", false, false},
  };
  for (const auto& c : cases) {
    platform::Request rq;
    rq.env.accept = c.accept;
    EXPECT_EQ(platform::accepts_media(rq, "text/html"), c.html) << c.accept;
    EXPECT_EQ(platform::accepts_media(rq, "text/plain"), c.plain) << c.accept;
  }
}

// Requests read from the environment, with a root whose MAX_POST_SIZE is 64.
class CgiRequest : public ::testing::Test {
 protected:
  // Caches are reset after setenv, so the 64-byte MAX_POST_SIZE is read from this root's
  // etc/qmxapp.conf.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "test_cgi_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "etc");
    std::ofstream(root_ / "etc" / "qmxapp.conf") << "MAX_POST_SIZE=64\n";
    setenv("WEBMAIL_ROOT", root_.c_str(), 1);
    platform::reset_root_for_tests();
    platform::reset_config_cache_for_tests();
  }
  // Unsets every variable that start() may have set, so later tests do not inherit a leftover
  // method or length.
  void TearDown() override {
    for (const char* name : {"QUERY_STRING", "REQUEST_METHOD", "CONTENT_LENGTH", "CONTENT_TYPE", "WEBMAIL_ROOT"})
      unsetenv(name);
    platform::reset_root_for_tests();
    platform::reset_config_cache_for_tests();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Reads a request with these meta-variables (as the environment would
  // give them) and body.
  static platform::Status start(platform::Request& rq, std::optional<std::string> method,
                                std::optional<std::string> query, std::optional<std::string> type,
                                std::optional<std::string> length, const std::string& body) {
    // The variables are set first and then snapshotted by RequestEnv::from_process; the body is
    // passed in directly instead of through standard input.
    set_env("REQUEST_METHOD", std::move(method));
    set_env("QUERY_STRING", std::move(query));
    set_env("CONTENT_TYPE", std::move(type));
    set_env("CONTENT_LENGTH", std::move(length));
    return platform::read_request(rq, platform::RequestEnv::from_process(), body);
  }

  std::filesystem::path root_;
};

TEST_F(CgiRequest, VariablesInRequestOrder) {
  const std::string form = "application/x-www-form-urlencoded; charset=UTF-8";
  // "a=" plus 62 bytes is 64 bytes, exactly MAX_POST_SIZE, so it is read rather than refused.
  const std::string at_limit = "a=" + std::string(62, 'x');
  const std::string multipart = "--q\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--q--";
  struct Case {
    const char* what;
    std::optional<std::string> method, query, type, length;
    std::string body;
    Pairs want;
  };
  // Query variables come before body variables. A GET ignores the body, as does a non-form content
  // type. Only CONTENT_LENGTH bytes are parsed: a length of 3 on "b=2&c=3" gives just b=2.
  const std::vector<Case> cases = {
      {"query then body", "POST", "cmd=getconf&lmid=9", form, "8", "lmid=7&z", {{"cmd", "getconf"}, {"lmid", "9"}, {"lmid", "7"}, {"z", ""}}},
      {"GET ignores the body", "GET", "a=1", form, "3", "b=2", {{"a", "1"}}},
      {"no environment", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "b=2", {}},
      {"other content type ignored", "POST", "a=1", "text/plain", "3", "b=2", {{"a", "1"}}},
      {"only CONTENT_LENGTH bytes", "POST", "", form, "3", "b=2&c=3", {{"b", "2"}}},
      {"no CONTENT_LENGTH: no body", "POST", "", form, std::nullopt, "b=2", {}},
      {"body at the limit", "POST", "", form, "64", at_limit, {{"a", std::string(62, 'x')}}},
      {"multipart", "POST", "m=1", "multipart/form-data; boundary=q",
       std::to_string(multipart.size()), multipart, {{"m", "1"}, {"f", "v"}}},
  };
  for (const auto& c : cases) {
    platform::Request rq;
    EXPECT_TRUE(start(rq, c.method, c.query, c.type, c.length, c.body).ok()) << c.what;
    EXPECT_EQ(request_vars(rq), c.want) << c.what;
  }
}

TEST_F(CgiRequest, LookupsOfRepeatedAndMissingVariables) {
  // Two query variables plus four body variables give six entries, in the order cmd, lmid=9,
  // lmid=7, x, lmid="", n.
  const std::string body = "lmid=7&x=%00z&lmid=&n=42abc";
  platform::Request rq;
  ASSERT_TRUE(start(rq, "POST", "cmd=getconf&lmid=9", "application/x-www-form-urlencoded",
                    std::to_string(body.size()), body)
                  .ok());
  EXPECT_EQ(MCGI_VarCntGet(rq), 6);
  EXPECT_EQ(MCGI_VarStrGet(rq, "lmid", 0), "9");
  EXPECT_EQ(MCGI_VarStrGet(rq, "x", 0), "\0z"s);  // the view covers the NUL
  EXPECT_EQ(MCGI_VarStrGet(rq, "nope", 0), std::nullopt);

  // position is a cursor: each call returns the next "lmid" at or after it and moves it one past
  // the match. Indices 1, 2 and 4 give the positions 2, 3 and 5; the fourth call finds nothing,
  // returns nullopt and leaves the cursor at 5.
  int position = 0;
  std::vector<std::pair<OptStr, int>> seen;
  for (int i = 0; i < 4; ++i) {
    const OptStr v = MCGI_VarStrMGet(rq, "lmid", position, 0);
    seen.emplace_back(v, position);
  }
  const std::vector<std::pair<OptStr, int>> want = {
      {"9", 2}, {"7", 3}, {"", 5}, {std::nullopt, 5}};
  EXPECT_EQ(seen, want);
  int negative = -1;
  EXPECT_EQ(MCGI_VarStrMGet(rq, "lmid", negative, 0), std::nullopt);

  // Leading digits are parsed ("42abc" gives 42) and status is set to 0. The status pointer may be
  // null, and a missing name gives 0 with status -1.
  int status = 99;
  EXPECT_EQ(MCGI_VarIntGet(rq, "n", &status), 42);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(MCGI_VarIntGet(rq, "lmid", nullptr), 9);
  EXPECT_EQ(MCGI_VarIntGet(rq, "nope", &status), 0);
  EXPECT_EQ(status, -1);

  // Both outputs start non-empty to show that an out-of-range index (6 of 6, or -1) clears them as
  // well as returning -1.
  OptStr name = "x";
  OptStr value = "y";
  EXPECT_EQ(MCGI_VarEntryGet(rq, 6, name, value), -1);
  EXPECT_EQ(name, std::nullopt);
  EXPECT_EQ(value, std::nullopt);
  EXPECT_EQ(MCGI_VarEntryGet(rq, -1, name, value), -1);
}

TEST_F(CgiRequest, CrumbCheck) {
  struct Case {
    const char* session_crumb;
    const char* query;
    int want;
  };
  // The result is 1 only for an exact match between the session crumb and the first "crumb"
  // variable. A later duplicate is ignored, a decoded trailing NUL makes a mismatch, and an empty
  // session crumb never matches.
  const std::vector<Case> cases = {
      {"c0ffee42", "crumb=c0ffee42", 1},
      {"c0ffee42", "crumb=c0ffee43", 0},
      {"c0ffee42", "crumb=d0ffee42", 0},
      {"c0ffee42", "crumb=c0ffee4", 0},
      {"c0ffee42", "crumb=c0ffee42%00", 0},
      {"c0ffee42", "crumb=", 0},
      {"c0ffee42", "other=c0ffee42", 0},
      {"c0ffee42", "crumb=c0ffee42&crumb=x", 1},
      {"c0ffee42", "crumb=x&crumb=c0ffee42", 0},
      {"", "crumb=", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    platform::Request rq;
    ASSERT_TRUE(start(rq, "GET", c.query, std::nullopt, std::nullopt, "").ok());
    rq.signed_in = true;
    rq.user.session.crumb = c.session_crumb;
    EXPECT_EQ(MCGI_CrumbCheck(rq, 0), c.want) << c.session_crumb << " / " << c.query;
    // A request that has not passed the login check has no crumb to match.
    rq.signed_in = false;
    EXPECT_EQ(MCGI_CrumbCheck(rq, 0), 0) << c.session_crumb << " / " << c.query;
  }
}

// A refused request keeps only its query string and is answered with its
// HTTP status and a line of text.
TEST_F(CgiRequest, RefusedBodies) {
  struct Case {
    const char* length;
    std::string body;
    int code;
    const char* answer;
  };
  // 65 exceeds the limit of 64, and non-digit lengths like "-1" or "6 4" are refused as too large,
  // all with 413. A declared length of 10 with only 3 bytes present gives 400.
  const std::vector<Case> cases = {
      {"65", std::string(65, 'a'), 413,
       "Status: 413 Payload Too Large\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
       "Request body too large.\n"},
      {"-1", "", 413, "Status: 413 Payload Too Large\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
       "Request body too large.\n"},
      {"6 4", "", 413, "Status: 413 Payload Too Large\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
       "Request body too large.\n"},
      {"10", "a=1", 400, "Status: 400 Bad Request\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
       "Request body incomplete.\n"},
  };
  for (const auto& c : cases) {
    platform::Request rq;
    const platform::Status st = start(rq, "POST", "q=1", "application/x-www-form-urlencoded", c.length, c.body);
    EXPECT_EQ(st.code(), c.code) << c.length;
    EXPECT_EQ(request_vars(rq), (Pairs{{"q", "1"}})) << c.length;
    std::string out;
    // Output is redirected into out; out_begin() precedes the answer, and passing nullptr ends the
    // capture before the comparison.
    platform::capture_output(&out);
    platform::out_begin();
    platform::answer_refused(st);
    platform::capture_output(nullptr);
    EXPECT_EQ(out, c.answer) << c.length;
  }
  // Without a configured limit the default of 1 MiB applies.
  std::filesystem::remove(root_ / "etc" / "qmxapp.conf");
  platform::reset_config_cache_for_tests();
  platform::Request rq;
  EXPECT_EQ(start(rq, "POST", "", "application/x-www-form-urlencoded", "1048577", "").code(), 413);
  EXPECT_EQ(start(rq, "POST", "", "application/x-www-form-urlencoded", "1048576", "").code(), 400);
}

// Standard input arriving in small pieces is read in full. The child is a
// fresh process (no test body set), fed through a pipe by a writer process.
TEST(CgiStdin, ReadsBodyDeliveredInPiecesDeathTest) {
  // The threadsafe style re-executes the test binary for the child, so it starts as a fresh
  // process; the previous style is restored afterwards.
  const std::string saved_style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string body = "a=1&b=" + std::string(300, 'x') + "&c=%41";
  setenv("WEBMAIL_ROOT", "/nonexistent/test_cgi_root", 1);
  setenv("REQUEST_METHOD", "POST", 1);
  setenv("QUERY_STRING", "q=0", 1);
  setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
  setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
  // The 312-byte body ("a=1&b=", 300 x's, "&c=%41") is sent in seven writes of up to 50 bytes with
  // 2 ms pauses. read_cgi_request must keep reading until it has all CONTENT_LENGTH bytes.
  auto child = [&body] {
    int fds[2];
    if (pipe(fds) != 0) std::exit(4);
    const pid_t writer = fork();
    if (writer == 0) {
      // Each side closes the pipe end it does not use, so the reader sees end of file once the
      // writer exits.
      close(fds[0]);
      for (size_t at = 0; at < body.size(); at += 50) {
        const std::string piece = body.substr(at, 50);
        if (write(fds[1], piece.data(), piece.size()) < 0) _exit(1);
        usleep(2000);
      }
      _exit(0);
    }
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    platform::Request rq;
    // Exit code 5 marks a failed read and 4 a failed pipe; success is reported only through the
    // stderr text that EXPECT_EXIT matches.
    if (!platform::read_cgi_request(rq).ok()) std::exit(5);
    const Pairs vars = request_vars(rq);
    // Reaps the writer before reporting, so no zombie is left behind.
    waitpid(writer, nullptr, 0);
    const Pairs want = {{"q", "0"}, {"a", "1"}, {"b", std::string(300, 'x')}, {"c", "A"}};
    std::fprintf(stderr, vars == want ? "body complete\n" : "body wrong\n");
    std::exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "body complete");
  GTEST_FLAG_SET(death_test_style, saved_style);
  // Unsets the variables set for the child, so later tests in this process start without them.
  for (const char* name : {"QUERY_STRING", "REQUEST_METHOD", "CONTENT_LENGTH", "CONTENT_TYPE", "WEBMAIL_ROOT"})
    unsetenv(name);
}

}  // namespace
