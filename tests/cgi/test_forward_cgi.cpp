// The forwarding panel and deskfeed's "forward", run as CGI programs: the
// forward list's state, window and addresses; the addresses of the filter
// rules; a large filter file; and webmail-admin's filter command.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "cgi_runner.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

using testsupport::CgiRequest;
using testsupport::CgiResponse;
using testsupport::run_cgi;
using testsupport::TempRoot;

// Every variable of the panel, one key a line.
constexpr std::string_view kCompactTemplate =
    "on:{{$ifEnable}}\n"
    "window:{{$swWindowType}} [{{$szWindowFrom}}] [{{$szWindowTo}}] "
    "{{$szWeekdayFrom}}-{{$szWeekdayTo}}\n"
    "fwd:{{loop $lpForward}}{{$szEmail}}({{$ifEnable}});{{/loop}} none={{$ifNoData}}\n"
    "rules:{{loop $lpFilterFwd}}{{$szEmail}}({{$ifEnable}},{{$nActionType}},{{$swActionType}});{{/loop}} "
    "none={{$ifNoData}}\n";

// A .portal line: id, module, order, geometry, 13 spare texts, 20 parameters.
std::string panel_line(int id, std::string_view module, std::string_view order) {
  std::string line = std::to_string(id) + "\t" + std::string(module) + "\t" + std::string(order) + "\t0\t0\t0\t0";
  for (int i = 0; i < 33; ++i) line += "\t";
  return line + "\n";
}

class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(root_.add_user("ann"));
    login_ = root_.open_session("ann");
    ASSERT_TRUE(login_.ok());
    home_ = root_.home("ann");
    templates_ = root_.user_info("ann", "templates");
    own_ = root_.user_info("ann", "mail");
    ASSERT_FALSE(own_.empty());
  }
  void use_compact_template() const {
    ASSERT_TRUE(root_.write(templates_ + "/portal_forward_xml.dat", kCompactTemplate));
  }
  // Replaces the home's forward files and filter file (empty: none).
  void files(const std::string& forward, const std::string& forward_old, const std::string& filter) const {
    for (const char* name : {"/.forward", "/.forward.old", "/.filter"}) fs::remove_all(home_ + name);
    const std::pair<const char*, const std::string*> wanted[] = {
        {"/.forward", &forward}, {"/.forward.old", &forward_old}, {"/.filter", &filter}};
    for (const auto& [name, text] : wanted) {
      if (!text->empty()) {
        ASSERT_TRUE(root_.write(home_ + name, *text));
      }
    }
  }
  CgiResponse feed() const {
    CgiRequest req = root_.request("deskfeed", &login_);
    req.query = "cmd=forward";
    req.extra_env = {{"TZ", "UTC0"}};
    return run_cgi(req);
  }
  // The value of "<key>:" in compact output.
  static std::string field(const std::string& body, const std::string& key) {
    const size_t at = body.find(key + ":");
    if (at == std::string::npos) return "<none>";
    const size_t start = at + key.size() + 1;
    return body.substr(start, body.find('\n', start) - start);
  }

  TempRoot root_;
  testsupport::LoginSession login_;
  std::string home_;
  std::string templates_;
  std::string own_;
};

}  // namespace

TEST_F(Forward, ForwardListStateWindowAndAddresses) {
  use_compact_template();
  const struct {
    std::string forward, forward_old;
    std::string on, window, fwd;
  } cases[] = {
      {"", "", "2", "0 [] [] -", " none=1"},
      // Off with a kept list: the addresses are still listed, no window shown.
      {"", "@T:D0000\t2359\nbob@x.org\ncarol@y.org\n", "2", "0 [] [] -", "bob@x.org(2);carol@y.org(2); none=2"},
      {"@T:D0000\t2359\nbob@x.org\n" + std::string("ann@x.org\n"), "", "1", "2 [00:00] [23:59] -",
       "bob@x.org(1);ann@x.org(1); none=2"},
      {"@T:W\tW1\t5\tD2200\t0200\nbob@x.org\n", "", "1", "3 [22:00] [02:00] Monday-Friday", "bob@x.org(1); none=2"},
      {"@T:W\tW6\t0\nbob@x.org\n", "", "1", "3 [] [] Saturday-Sunday", "bob@x.org(1); none=2"},
      // An absolute window long past, in the local time of the program.
      {"@T:A978307200\t978393600\nbob@x.org\n", "", "1", "1 [2001-01-01 00:00] [2001-01-02 00:00] -",
       "bob@x.org(1); none=2"},
      // A window with an open side, or switched off, applies always: none shown.
      {"@T:A0\t978393600\nbob@x.org\n", "", "1", "0 [] [] -", "bob@x.org(1); none=2"},
      {"@t:D2200\t0600\n@S:other\n#note\nbob@x.org # boss\n", "", "1", "0 [] [] -",
       "bob@x.org(1); none=2"},
      // Only control lines.
      {"@T:D2200\t0600\n", "", "1", "2 [22:00] [06:00] -", " none=1"},
  };
  for (const auto& c : cases) {
    files(c.forward, c.forward_old, "");
    const CgiResponse r = feed();
    ASSERT_EQ(r.exit_status(), 0) << r.body << r.process.err;
    EXPECT_EQ(field(r.body, "on"), c.on) << c.forward << c.forward_old;
    EXPECT_EQ(field(r.body, "window"), c.window) << c.forward << c.forward_old;
    EXPECT_EQ(field(r.body, "fwd"), c.fwd) << c.forward << c.forward_old;
  }
}

TEST_F(Forward, AddressesOfTheFilterRules) {
  use_compact_template();
  const std::string own_upper = [this] {
    std::string s = own_;
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  const struct {
    std::string filter;
    std::string rules;
  } cases[] = {
      {"", " none=1"},
      // "R" with two addresses, the user's own one left out (any case).
      {"Y+__2\tBoth\t7\tN\t\tXR" + own_ + ",bob@x.org\n", "bob@x.org(1,82,82); none=2"},
      {"Y+__2\tOwn\t7\tN\t\tXS " + own_upper + " \n", " none=1"},
      // Only "R" and "S" forward: a notice action lists nothing.
      {"Y+__2\tNotice\t1\tN\t\tXNnote@x.org\tOSCx\tXSc@x.org\n", "c@x.org(1,83,83); none=2"},
      // A rule that is off is listed with its state; other kinds are not.
      {"N+__2\tOff\t1\tN\t\tXRoff@x.org\nM+__2\tMark\t1\tN\t\tXRm@x.org\nS+__2\tS\t1\tN\t\tXRs@x.org\n",
       "off@x.org(2,82,82);m@x.org(2,82,82); none=2"},
      // Spaces around pieces go, empty pieces are skipped.
      {"Y+__2\tSpaces\t1\tN\t\tXR  a@x.org  , ,,b@y.org \n", "a@x.org(1,82,82);b@y.org(1,82,82); none=2"},
      // "\^" does not split the field.
      {"Y+__2\tEsc\t1\tN\t\tXSx\\^y@x.org^second@x.org\n", "x^y@x.org(1,83,83); none=2"},
      // An older-form line that ends after the name, and one with an extra
      // field (a notice action, not listed).
      {"YSCRsubject\told@x.org\tOld name\n", "old@x.org(1,82,82); none=2"},
      {"NSCSs\tolder@x.org\tOld\tN\t\tYnote@x.org\n", "older@x.org(2,83,83); none=2"},
      // A weekly part of the wrong length skips the rule; a window long past
      // does not hide a rule (every rule is shown, whatever its window).
      {"Y+__2\tBad week\t1\tYW12\t34\tXRbad@x.org\nY+__2\tPast\t1\tYA100\t200\tXRpast@x.org\n",
       "past@x.org(1,82,82); none=2"},
      // Lines without a line end, or too short, or of no known shape.
      {"x\n\nY+__2\tFour\t1\tN\nY+__2\tLast\t1\tN\t\tXRlast@x.org", "last@x.org(1,82,82); none=2"},
  };
  for (const auto& c : cases) {
    files("", "", c.filter);
    const CgiResponse r = feed();
    ASSERT_EQ(r.exit_status(), 0) << r.body << r.process.err;
    EXPECT_EQ(field(r.body, "rules"), c.rules) << c.filter;
  }
  // A filter file that cannot be read lists nothing.
  files("", "", "");
  fs::create_directories(home_ + "/.filter");
  const CgiResponse r = feed();
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(field(r.body, "rules"), " none=1");
}

TEST_F(Forward, PanelAndFeedWithTheDefaultTemplate) {
  files("@T:W\tW1\t5\nbob@x.org\n" + own_ + "\n", "",
        "Y+__2\t<b>\t1\tN\t\tXR<img src=x onerror=alert(1)>@x.org\nN+__2\tOff\t1\tN\t\tXSoff@x.org\n");
  ASSERT_TRUE(root_.write(home_ + "/.portal", "0\tTwoColLayout\t0\t0\t0\t0\t0\n" + panel_line(3, "FORWARD", "1")));
  CgiRequest req = root_.request("deskview", &login_);
  req.query = "cmd=show";
  const CgiResponse page = run_cgi(req);
  const CgiResponse part = feed();
  for (const CgiResponse* r : {&page, &part}) {
    ASSERT_EQ(r->exit_status(), 0) << r->body << r->process.err;
    EXPECT_NE(r->body.find("<span class=\"badge badge-ok\">On</span>"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("Only Monday to Friday"), std::string::npos);
    EXPECT_NE(r->body.find("<li class=\"forward-address\">bob@x.org</li>"), std::string::npos);
    EXPECT_NE(r->body.find("&lt;img src=x onerror=alert(1)&gt;@x.org</span>"), std::string::npos);
    EXPECT_EQ(r->body.find("<img"), std::string::npos);
    EXPECT_NE(r->body.find("data-enabled=\"2\"><span class=\"forward-rule-address\">off@x.org</span>"),
              std::string::npos);
    EXPECT_NE(r->body.find("href=\"/cgi-bin/relayset\""), std::string::npos);
  }
  EXPECT_NE(page.body.find("data-module=\"FORWARD\""), std::string::npos);

  // Without its template: the fatal line.
  fs::remove(templates_ + "/portal_forward_xml.dat");
  const CgiResponse missing = feed();
  EXPECT_EQ(missing.exit_status(), 255);
  EXPECT_EQ(missing.body, "Missing System File!\n");
}

TEST_F(Forward, TwoThousandLongRulesThroughTheFeed) {
  use_compact_template();
  // Lines over the writers' 2047 bytes, every field over its width, in
  // both forms: each rule's address is cut at 127 bytes.
  const std::string f(600, 'f');
  std::string filter;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    filter += i % 2 ? "NSCS" + f + "\tr" + n + "@x.org\t" + f + "\tYA" + f + "\t" + f + "\tY" + f + "\n"
                    : "Y+__2\t" + f + "\t" + n + "\tYD" + f + "\t" + f + "\tOSC" + f + "\tXR" + n + f + "\n";
  }
  files("", "", filter);
  const CgiResponse r = feed();
  ASSERT_EQ(r.exit_status(), 0) << r.process.err;
  const std::string rules = field(r.body, "rules");
  size_t listed = 0;
  for (size_t at = rules.find(';'); at != std::string::npos; at = rules.find(';', at + 1)) ++listed;
  EXPECT_EQ(listed, 2000u);
  EXPECT_TRUE(rules.starts_with("0" + std::string(126, 'f') + "(1,82,82);r1@x.org(2,83,83);")) << rules.substr(0, 300);
  EXPECT_TRUE(rules.ends_with(";r1999@x.org(2,83,83); none=2"));
}

TEST_F(Forward, AdminAppendsRulesInTurnAndListsThem) {
  // Appends of several operators at once all land.
  std::vector<std::future<testsupport::ProcessResult>> runs;
  for (int i = 0; i < 8; ++i) {
    const std::string line = "Y+__2\tRule " + std::to_string(i) + "\t" + std::to_string(i) + "\t" +
                             (i % 2 ? "YA100\t200" : "N\t") + "\tXRr" + std::to_string(i) + "@x.org";
    runs.push_back(std::async(std::launch::async, [this, line] { return root_.admin({"filter", "add", "ann", line}); }));
  }
  for (auto& run : runs) {
    const auto r = run.get();
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }
  std::string all;
  std::string in_force;
  ASSERT_TRUE(root_.admin_ok({"filter", "list", "ann"}, {}, &all));
  ASSERT_TRUE(root_.admin_ok({"filter", "list", "ann", "--in-force"}, {}, &in_force));
  int lines = 0;
  for (char c : all) lines += c == '\n';
  EXPECT_EQ(lines, 8) << all;
  // Keep-all off leaves out the rules whose window has passed.
  EXPECT_NE(all.find("Y\tRule 1\t@T:A100 200\tR:r1@x.org\n"), std::string::npos) << all;
  EXPECT_EQ(in_force.find("Rule 1"), std::string::npos) << in_force;
  EXPECT_NE(in_force.find("Y\tRule 0\t@t:A\tR:r0@x.org\n"), std::string::npos) << in_force;

  ASSERT_TRUE(root_.admin_ok({"filter", "add", "ann", "N+__2\tOff\t1\tN\t\tXRoff@x.org"}));
  ASSERT_TRUE(root_.admin_ok({"filter", "list", "ann", "--in-force"}, {}, &in_force));
  EXPECT_EQ(in_force.find("Off"), std::string::npos) << "rules that are off are not in force";

  const std::vector<std::vector<std::string>> refused = {
      {"filter", "add", "ann", "Y+__2\tFour\t1\tN"},
      {"filter", "add", "ann", "Y+__2\tWeek\t1\tYW12\t3\tXRa@x.org"},
      {"filter", "add", "ann", "Y+__2\tTwo\t1\tN\t\tXRa@x.org\nY+__2\tForged\t1\tN\t\tXRb@x.org"},
      {"filter", "add", "nobody", "Y+__2\tX\t1\tN\t\tXRa@x.org"},
      {"filter", "add", "../ann", "Y+__2\tX\t1\tN\t\tXRa@x.org"},
      {"filter", "add", "ann"},
  };
  const std::string before = *root_.read(home_ + "/.filter");
  for (const auto& args : refused) EXPECT_NE(root_.admin(args).exit_status, 0) << args.back();
  EXPECT_EQ(*root_.read(home_ + "/.filter"), before);
}
