// The portal page program, run as a CGI program against temporary roots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cgi_runner.h"
#include "temp_root.h"

namespace {

using testsupport::CgiRequest;
using testsupport::CgiResponse;
using testsupport::EnvList;
using testsupport::form_encode;
using testsupport::run_cgi;
using testsupport::TempRoot;

// Small page templates that make the column dealing and the frame state
// easy to read: "[c0:1,2,|c1:3,]" and so on.
constexpr std::string_view kPageTemplate =
    "{{$szLayout}}[c0:{{loop $lpDIV}}{{call $fpDIV}}{{/loop}}"
    "{{if $ifColTwo}}|c1:{{loop $lpDIV}}{{call $fpDIV}}{{/loop}}{{/if}}"
    "{{if $ifColThree}}|c2:{{loop $lpDIV}}{{call $fpDIV}}{{/loop}}{{/if}}]\n";
constexpr std::string_view kFrameTemplate =
    "{{$nID}}{{if $ifConfiguration}}*{{/if}}{{if $ifHaveConf}}c{{/if}}({{call $fpContent}}),";

std::string record(int id, std::string_view module, std::string_view order) {
  return std::to_string(id) + "\t" + std::string(module) + "\t" + std::string(order) + "\t0\t0\t0\t0\n";
}

class Deskview : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(root_.add_user("ann"));
    login_ = root_.open_session("ann");
    ASSERT_TRUE(login_.ok());
    home_ = root_.home("ann");
  }

  CgiResponse get(const EnvList& fields, bool with_crumb = true) const {
    EnvList all = fields;
    if (with_crumb) all.emplace_back("crumb", login_.crumb);
    CgiRequest req = root_.request("deskview", &login_);
    req.query = form_encode(all);
    return run_cgi(req);
  }
  CgiResponse post(const EnvList& fields, std::string_view accept = {}) const {
    EnvList all = fields;
    all.emplace_back("crumb", login_.crumb);
    CgiRequest req = root_.request("deskview", &login_);
    req.method = "POST";
    req.body = form_encode(all);
    if (!accept.empty()) req.extra_env.emplace_back("HTTP_ACCEPT", accept);
    return run_cgi(req);
  }
  // A request as a browser makes it (Accept names text/html) or as the
  // page's script makes it (text/plain).
  CgiResponse fetch(std::string_view method, std::string_view query, std::string_view accept) const {
    CgiRequest req = root_.request("deskview", &login_);
    req.method = std::string(method);
    req.query = std::string(query);
    req.extra_env.emplace_back("HTTP_ACCEPT", accept);
    return run_cgi(req);
  }
  std::string portal() const { return root_.read(home_ + "/.portal").value_or("<missing>"); }
  void set_portal(const std::string& text) const { ASSERT_TRUE(root_.write(home_ + "/.portal", text)); }
  // Replaces the page and frame templates by the small readable ones.
  void use_test_templates() const {
    const std::string dir = root_.user_info("ann", "templates");
    ASSERT_TRUE(root_.write(dir + "/portal.dat", kPageTemplate));
    ASSERT_TRUE(root_.write(dir + "/portal_panel.dat", kFrameTemplate));
    ASSERT_TRUE(root_.write(dir + "/portal_rsslist_xml.dat", "rss:{{$szRSSLink}}"));
    ASSERT_TRUE(root_.write(dir + "/portal_virusstat_xml.dat", "virus"));
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = portal();
    for (size_t start = 0; start < text.size();) {
      const size_t nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }

  TempRoot root_;
  testsupport::LoginSession login_;
  std::string home_;
};

}  // namespace

TEST_F(Deskview, NotSignedInRedirectsAndWritesNoPage) {
  CgiRequest req = root_.request("deskview");
  req.query = "cmd=show";
  const CgiResponse r = run_cgi(req);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.http_status(), 302);
  EXPECT_NE(r.header("Location").value_or("").find("/cgi-bin/login"), std::string::npos);
  EXPECT_FALSE(root_.exists(home_ + "/.portal"));
}

TEST_F(Deskview, UnknownMissingAndCrumbCheckedCommands) {
  struct Case {
    EnvList fields;
    bool crumb;
    int status;
    bool command_not_found;
  } cases[] = {
      {{}, true, 255, true},
      {{{"cmd", "SHOW"}}, true, 255, true},
      {{{"cmd", "chadd"}}, true, 255, true},   // passes the crumb check, has no command
      {{{"cmd", "chadd"}}, false, 0, false},   // crumb refused: no output
      {{{"cmd", "chdel"}}, false, 0, false},
      {{{"cmd", "addpanel"}}, false, 0, false},  // changes need the crumb
  };
  for (const auto& c : cases) {
    const CgiResponse r = get(c.fields, c.crumb);
    EXPECT_EQ(r.exit_status(), c.status) << r.process.out;
    EXPECT_EQ(r.body.find("Command not found!") != std::string::npos, c.command_not_found) << r.process.out;
    if (!c.crumb) {
      EXPECT_TRUE(r.process.out.empty()) << r.process.out;
    }
  }
  // The refused change made none; no command read the profile.
  EXPECT_FALSE(root_.exists(home_ + "/.portal"));
}

TEST_F(Deskview, ShowCreatesTheProfileFromTheDefault) {
  const CgiResponse r = get({{"cmd", "show"}}, false);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_NE(r.body.find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_EQ(portal(), root_.read("etc/def_portal"));
}

TEST_F(Deskview, AddUpdateDeletePanels) {
  set_portal(record(0, "Layout", "0"));
  ASSERT_EQ(get({{"cmd", "addpanel"}}).exit_status(), 0);
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  const std::string id = l[1].substr(0, l[1].find('\t'));
  EXPECT_EQ(l[1], id + "\t\t\t0\t0\t0\t0" + std::string(33, '\t'));

  ASSERT_EQ(get({{"cmd", "updpanel"}, {"lmid", id}, {"type", "RSS_LISTER"}, {"order", "3"}, {"x", "1"},
                 {"y", "2"}, {"width", "30"}, {"height", "40x"}})
                .exit_status(),
            0);
  EXPECT_EQ(lines()[1].substr(0, lines()[1].find("\t\t")), id + "\tRSS_LISTER\t3\t1\t2\t30\t40");
  ASSERT_EQ(get({{"cmd", "updpanel"}, {"lmid", id}}).exit_status(), 0);  // no type: module emptied
  EXPECT_EQ(lines()[1].substr(0, id.size() + 3), id + "\t\t\t");

  for (const char* bad : {"0", "-3", ""}) {
    ASSERT_EQ(get({{"cmd", "delpanel"}, {"lmid", bad}}).exit_status(), 0);
    EXPECT_EQ(lines().size(), 2u) << bad;
  }
  ASSERT_EQ(get({{"cmd", "delpanel"}, {"lmid", id}}).exit_status(), 0);
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].substr(0, 8), "0\tLayout");
}

TEST_F(Deskview, SetconfStoresTheRequestVariablesAsParameters) {
  set_portal(record(0, "Layout", "0") + record(5, "RSS_LISTER", "0"));
  ASSERT_EQ(post({{"cmd", "setconf"}, {"lmid", "5"}, {"rss_link", "a"}, {"m", "1"}}).exit_status(), 0);
  auto l = lines();
  EXPECT_EQ(l[1], "5\tRSS_LISTER\t0\t0\t0\t0\t0" + std::string(13, '\t') + "\trss_link=a" + std::string(19, '\t'));

  // No panel 9: a record with empty module is appended. No lmid: the layout record.
  ASSERT_EQ(post({{"cmd", "setconf"}, {"lmid", "9"}, {"k", "v"}}).exit_status(), 0);
  ASSERT_EQ(post({{"cmd", "setconf"}, {"layoutopt", "1"}}).exit_status(), 0);
  l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2].substr(0, 5), "9\t\t\t0");
  EXPECT_NE(l[2].find("\tk=v"), std::string::npos);
  EXPECT_NE(l[0].find("\tlayoutopt=1"), std::string::npos);

  // More than twenty variables: twenty are kept; long values are cut to 255.
  EnvList many = {{"cmd", "setconf"}, {"lmid", "5"}};
  for (int i = 0; i < 25; ++i) many.emplace_back("p" + std::to_string(i), std::string(300, 'z'));
  ASSERT_EQ(post(many).exit_status(), 0);
  const std::string rec = lines()[1];
  EXPECT_EQ(std::count(rec.begin(), rec.end(), '\t'), 39);
  EXPECT_LE(rec.size() + 1, 2047u);
  EXPECT_NE(rec.find("\tp0=zz"), std::string::npos);  // every setting keeps a part
  EXPECT_NE(rec.find("\tp19=zz"), std::string::npos);
  EXPECT_EQ(rec.find("p20="), std::string::npos);
}

TEST_F(Deskview, SetconfValuesCannotInjectRecords) {
  set_portal(record(0, "Layout", "0") + record(5, "RSS_LISTER", "0"));
  ASSERT_EQ(post({{"cmd", "setconf"}, {"lmid", "5"}, {"rss_link", "x\n7\tUSER_LOG\t0\t0\t0\t0\t0\tz"}}).exit_status(), 0);
  const auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[1].find("rss_link=x 7 USER_LOG 0 0 0 0 0 z"), std::string::npos);
}

TEST_F(Deskview, GetconfDumpsParametersInFileOrder) {
  set_portal(record(0, "Layout", "0") + "7\tRSS_LISTER\t0\t0\t0\t0\t0" + std::string(13, '\t') + "\tp=7\n" +
             record(8, "X", "0") + "9\tRSS_LISTER\t0\t0\t0\t0\t0" + std::string(13, '\t') + "\tp=9\tq=9\n");
  CgiResponse r = get({{"cmd", "getconf"}, {"lmid", "9"}, {"lmid", "7"}}, false);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.header("Pragma").value_or(""), "no-cache");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=UTF-8");
  EXPECT_EQ(r.body, "7\tp=7" + std::string(19, '\t') + "\n9\tp=9\tq=9" + std::string(18, '\t') + "\n");
  r = get({{"cmd", "getconf"}, {"showall", "1"}}, false);
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 4);
  EXPECT_EQ(r.body.substr(0, 2), "0\t");
}

TEST_F(Deskview, GetconfAnswersStoredMarkupAsPlainText) {
  // Settings are whatever the user posted; a page of another site can post
  // them into an account it signs the victim in to.
  const std::string script = "<script>alert(document.cookie)</script><b onmouseover=x>&amp;";
  set_portal(record(0, "Layout", "0") + record(5, "RSS_LISTER", "0"));
  ASSERT_EQ(post({{"cmd", "setconf"}, {"lmid", "5"}, {"rss_link", script}}).exit_status(), 0);
  for (const char* charset : {"UTF-8", "Shift_JIS"}) {
    ASSERT_TRUE(root_.set_pref("ann", "charset", charset));
    const CgiResponse r = get({{"cmd", "getconf"}, {"lmid", "5"}}, false);
    EXPECT_EQ(r.exit_status(), 0);
    EXPECT_EQ(r.header("Content-Type").value_or(""), std::string("text/plain; charset=") + charset);
    EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(r.header("Pragma").value_or(""), "no-cache");
    EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-cache");
    EXPECT_EQ(r.body, "5\trss_link=" + script + std::string(19, '\t') + "\n");  // byte for byte
  }
}

TEST_F(Deskview, SetlayoutStoresLayoutAndPositions) {
  set_portal(record(0, "Layout", "0") + "7\tA\t5\t1\t1\t1\t1\tspare\n" + record(9, "B", "6"));
  ASSERT_EQ(post({{"cmd", "setlayout"}, {"layout", "ThreeColLayout"}, {"lmid", "7"}, {"lmid", "9"},
                  {"lmid", "4"}, {"order", "2"}})
                .exit_status(),
            0);
  const auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].substr(0, 16), "0\tThreeColLayout");
  EXPECT_EQ(l[1].substr(0, 20), "7\tA\t2\t0\t0\t0\t0\tspare\t");
  EXPECT_EQ(l[2].substr(0, 13), "9\tB\t\t0\t0\t0\t0\t");
}

TEST_F(Deskview, PanelsAreDealtIntoTheLayoutColumns) {
  use_test_templates();
  struct Case {
    std::string layout;
    std::string expected;
  } cases[] = {
      {"TwoColLayout", "TwoColLayout[c0:10(),19(),12(),14(),|c1:11(),13(),]"},
      {"ThreeColLayout", "ThreeColLayout[c0:10(),13(),|c1:11(),14(),|c2:12(),]"},
      {"Layout", "Layout[c0:10(),19(),11(),12(),13(),14(),]"},
      {"NoSuchLayout", "NoSuchLayout[c0:10(),19(),11(),12(),13(),14(),]"},
  };
  for (const auto& c : cases) {
    std::string text = record(0, c.layout, "0");
    for (int i = 4; i >= 0; --i) text += record(10 + i, "", std::to_string(i));
    // After the others in the file: equal orders keep their file order.
    text += record(19, "", c.layout == "ThreeColLayout" ? "-1" : "abc");  // -1: no column of three
    set_portal(text);
    const CgiResponse r = get({{"cmd", "show"}}, false);
    EXPECT_EQ(r.body, c.expected + "\n") << c.layout;
  }
}

TEST_F(Deskview, ConfigurationStateAndPrivilegeFilter) {
  use_test_templates();
  set_portal(record(0, "Layout", "0") + record(5, "RSS_LISTER", "1") + record(6, "VIRUS_STATISTIC", "2") +
             "7\tRSS_LISTER\t3\t0\t0\t0\t0" + std::string(13, '\t') + "\trss_link=u\n");
  CgiResponse r = get({{"cmd", "showconfpanel"}, {"lmid", "7"}}, false);
  EXPECT_EQ(r.body, "Layout[c0:5c(rss:),6(virus),7*c(rss:u),]\n");
  r = get({{"cmd", "show"}, {"lmid", "7"}}, false);
  EXPECT_EQ(r.body, "Layout[c0:5c(rss:),6(virus),7c(rss:u),]\n");

  // Level 1 has no RSS privilege; without on-line services no virus panel.
  ASSERT_TRUE(root_.write("etc/level.conf", "DEFAULT_LEVEL_PRIVS=0x38000\nLEVEL_1=0x0\n"));
  ASSERT_TRUE(root_.add_user("bob", "", 1));
  auto bob = root_.open_session("bob");
  const std::string bob_home = root_.home("bob");
  ASSERT_TRUE(root_.write(bob_home + "/.portal", portal()));
  std::string conf = root_.read("etc/qmxapp.conf").value_or("");
  conf += "\nFEATURE_ONLINE=0\n";
  ASSERT_TRUE(root_.write("etc/qmxapp.conf", conf));
  CgiRequest req = root_.request("deskview", &bob);
  req.query = "cmd=show";
  r = run_cgi(req);
  EXPECT_EQ(r.body, "Layout[c0:]\n");
  req.query = "cmd=showadd";
  r = run_cgi(req);
  EXPECT_EQ(r.body.find("RSS_LISTER"), std::string::npos);
  EXPECT_EQ(r.body.find("VIRUS_STATISTIC"), std::string::npos);
}

TEST_F(Deskview, AddPanelPageOffersSingleModulesOnlyOnce) {
  set_portal(record(0, "Layout", "0") + record(5, "RSS_LISTER", "1") + record(6, "VIRUS_STATISTIC", "2"));
  const CgiResponse r = get({{"cmd", "showadd"}}, false);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_NE(r.body.find("value=\"RSS_LISTER\""), std::string::npos);
  EXPECT_EQ(r.body.find("value=\"VIRUS_STATISTIC\""), std::string::npos);
  set_portal(record(0, "Layout", "0"));
  EXPECT_NE(get({{"cmd", "showadd"}}, false).body.find("value=\"VIRUS_STATISTIC\""), std::string::npos);
}

TEST_F(Deskview, MissingTemplates) {
  const std::string dir = root_.user_info("ann", "templates");
  use_test_templates();
  set_portal(record(0, "Layout", "0") + record(5, "RSS_LISTER", "1") + record(6, "", "2"));
  // A renderer without its template ends the request with status -1.
  std::filesystem::remove(dir + "/portal_rsslist_xml.dat");
  CgiResponse r = get({{"cmd", "show"}}, false);
  EXPECT_EQ(r.exit_status(), 255);
  EXPECT_NE(r.body.find("Layout[c0:5c(Missing System File!\n"), std::string::npos) << r.body;
  // Without the frame each panel gets the message; without the page, the command still ends with 0.
  std::filesystem::remove(dir + "/portal_panel.dat");
  r = get({{"cmd", "show"}}, false);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.body, "Layout[c0:Missing System File!\nMissing System File!\n]\n");
  std::filesystem::remove(dir + "/portal.dat");
  r = get({{"cmd", "addpanel"}, {"type", "X"}});
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.body, "Missing System File!\n");
  EXPECT_EQ(lines().size(), 4u);  // the change before the drawing stays
}

namespace {

namespace fs = std::filesystem;

// The copies of damaged profiles kept in the home: name and content.
std::vector<std::pair<std::string, std::string>> damaged_copies(const TempRoot& root, const std::string& home) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".portal.damaged-", 0) == 0) out.emplace_back(name, root.read(e.path().string()).value_or(""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Files beside the profile whose names begin with ".portal." (left-over
// half-written files would show up here).
size_t files_beside_profile(const std::string& home) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(home)) n += e.path().filename().string().rfind(".portal.", 0) == 0;
  return n;
}

constexpr std::string_view kSaveError = "id=\"save-error\"";

}  // namespace

// A save that cannot be written whole (a file may not grow past 8 kB here,
// as on a full disk) leaves the old profile byte for byte, and the user and
// the log are told.
TEST_F(Deskview, FailedSaveKeepsTheOldProfileAndSaysSo) {
  // Four long panels: about 7 kB, which a longer setting of panel 5 takes
  // past 8 kB.
  std::string text = record(0, "Layout", "0") + record(5, "RSS_LISTER", "1");
  for (int id = 6; id < 10; ++id)
    text += std::to_string(id) + "\tRSS_LISTER\t2\t0\t0\t0\t0" + std::string(13, '\t') + "\trss_link=" +
            std::string(1700, 'a') + std::string(19, '\t') + "\n";
  ASSERT_LT(text.size(), 8192u);
  set_portal(text);
  EnvList grow = {{"cmd", "setconf"}, {"lmid", "5"}};
  for (int i = 0; i < 20; ++i) grow.emplace_back("p" + std::to_string(i), std::string(200, 'z'));
  grow.emplace_back("crumb", login_.crumb);
  CgiRequest req = root_.request("deskview", &login_);
  req.method = "POST";
  req.body = form_encode(grow);
  req.file_size_limit = 8192;
  const CgiResponse r = run_cgi(req);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_TRUE(portal() == text) << "now " << portal().size() << " bytes, was " << text.size();
  EXPECT_NE(r.body.find(kSaveError), std::string::npos) << r.body;
  EXPECT_NE(root_.read("log/error.log").value_or("").find("setconf for ann could not be saved"), std::string::npos);
  EXPECT_EQ(files_beside_profile(home_), 0u);  // nothing half written is left

  // Without the limit the same change is stored.
  req.file_size_limit.reset();
  EXPECT_EQ(run_cgi(req).body.find(kSaveError), std::string::npos);
  EXPECT_NE(lines()[1].find("\tp19=zz"), std::string::npos);
}

// A profile with lines that cannot be read is kept aside before a change
// replaces it, and the records that still read are kept in the new one.
TEST_F(Deskview, DamagedProfileIsKeptAsideAndItsGoodRecordsStay) {
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> kept;  // leading texts of the records kept, in order
    bool damaged;
  } cases[] = {
      {"a zero byte first", nul + "junk\n" + record(0, "Layout", "0") + record(5, "RSS_LISTER", "1"),
       {"0\tLayout\t", "5\tRSS_LISTER\t1\t"}, true},
      {"a zero byte inside a record",
       record(0, "Layout", "0") + "5\tRSS_LISTER\t1\t0\t0\t0\t0\tsp" + nul + "x\ty\n" + record(6, "X", "2"),
       {"0\tLayout\t", "5\tRSS_LISTER\t1\t0\t0\t0\t0\tsp\t", "6\tX\t2\t"}, true},
      {"a record whose tabs became spaces", record(0, "Layout", "0") + "5 RSS_LISTER 1 0 0 0 0\n" + record(6, "X", "2"),
       {"0\tLayout\t", "6\tX\t2\t"}, true},
      {"blank lines between records", record(0, "Layout", "0") + "\n\n" + record(6, "X", "2"), {"0\tLayout\t", "6\tX\t2\t"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, content] : damaged_copies(root_, home_)) fs::remove(home_ + "/" + name);
    fs::remove(root_.file("log/error.log"));
    set_portal(c.text);
    const CgiResponse r = get({{"cmd", "addpanel"}, {"type", "VIRUS_STATISTIC"}});
    EXPECT_EQ(r.exit_status(), 0);
    EXPECT_EQ(r.body.find(kSaveError), std::string::npos);
    const auto l = lines();
    ASSERT_EQ(l.size(), c.kept.size() + 1);
    for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(l[i].rfind(c.kept[i], 0), 0u) << l[i];
    EXPECT_NE(l.back().find("\tVIRUS_STATISTIC\t"), std::string::npos);
    const auto copies = damaged_copies(root_, home_);
    const std::string log = root_.read("log/error.log").value_or("");
    if (!c.damaged) {
      EXPECT_TRUE(copies.empty());
      EXPECT_EQ(log.find("kept as"), std::string::npos);
      continue;
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].first.size(), std::string(".portal.damaged-YYYYmmddHHMMSS").size()) << copies[0].first;
    EXPECT_EQ(copies[0].second, c.text);
    EXPECT_NE(log.find("kept as " + home_ + "/" + copies[0].first), std::string::npos) << log;
  }

  // Damage found again, in the same second or not, never replaces an
  // earlier copy.
  for (const auto& [name, content] : damaged_copies(root_, home_)) fs::remove(home_ + "/" + name);
  const std::string first = cases[0].text;
  const std::string second = cases[2].text;
  set_portal(first);
  ASSERT_EQ(get({{"cmd", "addpanel"}}).exit_status(), 0);
  set_portal(second);
  ASSERT_EQ(get({{"cmd", "addpanel"}}).exit_status(), 0);
  std::vector<std::string> kept;
  for (const auto& [name, content] : damaged_copies(root_, home_)) kept.push_back(content);
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> expected = {first, second};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
}

// A link or a FIFO in place of a file of the home is never followed nor
// waited on: the request answers, a change is refused and said so, and the
// file a link points at stays as it was.
TEST_F(Deskview, LinkOrFifoInTheHomeIsRefused) {
  const std::string outside = root_.file("tmp/outside");
  const std::string original = record(0, "Layout", "0") + record(5, "RSS_LISTER", "1");
  ASSERT_TRUE(root_.write(outside, original));
  const std::string profile = home_ + "/.portal";
  struct Case {
    const char* what;
    std::string path;      // replaced by the odd file
    bool link;             // a link to `outside`, else a FIFO
    bool profile_refused;  // the profile itself: changes cannot be saved
  } cases[] = {
      {"a link at .portal", profile, true, true},
      {"a FIFO at .portal", profile, false, true},
      {"a FIFO at .folders", home_ + "/.folders", false, false},
      {"a FIFO at the inbox index", home_ + "/@.DIR/.index", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(profile);
    fs::remove(root_.file("log/error.log"));
    if (!c.profile_refused)
      set_portal(record(0, "Layout", "0") + "7\tMSG_LISTER\t1\t0\t0\t0\t0" + std::string(13, '\t') + "\tmbox=@\n");
    fs::remove(c.path);
    fs::create_directories(fs::path(c.path).parent_path());
    if (c.link) fs::create_symlink(outside, c.path);
    else ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    for (const EnvList& fields : std::vector<EnvList>{{{"cmd", "show"}},
                                                      {{"cmd", "addpanel"}, {"type", "RSS_LISTER"}},
                                                      {{"cmd", "setconf"}, {"lmid", "5"}, {"rss_link", "x"}},
                                                      {{"cmd", "delpanel"}, {"lmid", "5"}}}) {
      SCOPED_TRACE(fields[0].second);
      EnvList all = fields;
      all.emplace_back("crumb", login_.crumb);
      CgiRequest req = root_.request("deskview", &login_);
      req.query = form_encode(all);
      req.timeout = std::chrono::seconds(20);
      const CgiResponse r = run_cgi(req);
      ASSERT_FALSE(r.process.timed_out);
      EXPECT_EQ(r.exit_status(), 0);
      EXPECT_NE(r.body.find("<!DOCTYPE html>"), std::string::npos);
      const bool change = fields[0].second != "show";
      EXPECT_EQ(r.body.find(kSaveError) != std::string::npos, change && c.profile_refused);
    }
    EXPECT_EQ(root_.read(outside), original);
    EXPECT_EQ(c.link ? fs::is_symlink(c.path) : fs::is_fifo(c.path), true);
    EXPECT_NE(root_.read("log/error.log").value_or("").find("file refused: " + c.path), std::string::npos);
    fs::remove(c.path);
  }
}

constexpr std::string_view kBrowser = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

TEST_F(Deskview, ChangesSendBrowsersToThePageAndTellScriptsTheOutcome) {
  struct Case {
    EnvList fields;
    std::string fragment;  // of the redirect
  } cases[] = {
      {{{"cmd", "addpanel"}, {"type", "USER_LOG"}, {"order", "0"}}, "#panel-"},  // the new id follows
      {{{"cmd", "setconf"}, {"lmid", "5"}, {"rss_link", "u"}}, "#panel-5"},
      {{{"cmd", "updpanel"}, {"lmid", "5"}, {"type", "RSS_LISTER"}, {"order", "3"}}, "#panel-5"},
      {{{"cmd", "setlayout"}, {"layout", "ThreeColLayout"}, {"lmid", "5"}, {"order", "2"}}, ""},
      {{{"cmd", "delpanel"}, {"lmid", "5"}}, ""},
      {{{"cmd", "delpanel"}}, ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.fields[0].second + " " + std::to_string(c.fields.size());
    for (const bool browser : {true, false}) {
      set_portal(record(0, "Layout", "0") + record(5, "RSS_LISTER", "1"));
      const std::string before = portal();
      const CgiResponse r = post(c.fields, browser ? kBrowser : "text/plain");
      EXPECT_EQ(r.exit_status(), 0) << what;
      EXPECT_EQ(r.body, "") << what;
      if (c.fields.size() > 1) {
        EXPECT_NE(portal(), before) << what;  // the change is stored either way
      }
      if (!browser) {
        EXPECT_EQ(r.http_status(), 204) << what;
        continue;
      }
      EXPECT_EQ(r.http_status(), 303) << what;
      const std::string location = r.header("Location").value_or("");
      const std::string page = "/cgi-bin/deskview?cmd=show";
      EXPECT_EQ(location.substr(0, page.size() + c.fragment.size()), page + c.fragment) << what;
      if (c.fragment == "#panel-") {  // the panel added
        const std::string id = location.substr(location.rfind('-') + 1);
        EXPECT_NE(portal().find("\n" + id + "\tUSER_LOG\t0\t"), std::string::npos) << location;
      } else {
        EXPECT_EQ(location.size(), page.size() + c.fragment.size()) << location;
      }
    }
  }
}

TEST_F(Deskview, ChangesThatCannotBeStoredAreReportedToEveryClient) {
  // A directory where the profile should be: the locked open fails.
  std::filesystem::create_directory(home_ + "/.portal");
  const EnvList add = {{"cmd", "addpanel"}, {"type", "USER_LOG"}};
  CgiResponse r = post(add, kBrowser);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.http_status(), 303);
  EXPECT_EQ(r.header("Location").value_or(""), "/cgi-bin/deskview?cmd=show&saveerror=1");
  r = post(add, "text/plain");
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.http_status(), 500);
  EXPECT_EQ(r.body, "Your change could not be saved.\n");
  r = post(add);  // a program reading the page
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.http_status(), 200);
  EXPECT_NE(r.body.find("id=\"save-error\""), std::string::npos);

  // The page the browser is sent to shows the notice, on every reload.
  std::filesystem::remove(home_ + "/.portal");
  EXPECT_NE(fetch("GET", "cmd=show&saveerror=1", kBrowser).body.find("id=\"save-error\""), std::string::npos);
  EXPECT_EQ(fetch("GET", "cmd=show", kBrowser).body.find("id=\"save-error\""), std::string::npos);
}

TEST_F(Deskview, BareAddressAndErrorsInABrowser) {
  // A browser at the program's bare address is sent to the page.
  CgiResponse r = fetch("GET", "", kBrowser);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.http_status(), 303);
  EXPECT_EQ(r.header("Location").value_or(""), "/cgi-bin/deskview?cmd=show");

  // Everything else without a command, or with an unknown one, is an error:
  // bare for programs, inside a styled page for browsers; status -1 both.
  struct Case {
    std::string method;
    std::string query;
    std::string accept;
    bool styled;
  } cases[] = {
      {"GET", "", "*/*", false},
      {"GET", "", "", false},
      {"POST", "", std::string(kBrowser), true},
      {"GET", "cmd=nope", std::string(kBrowser), true},
      {"GET", "cmd=nope", "text/plain", false},
  };
  for (const auto& c : cases) {
    r = fetch(c.method, c.query, c.accept);
    const std::string what = c.method + " " + c.query + " " + c.accept;
    EXPECT_EQ(r.exit_status(), 255) << what;
    EXPECT_EQ(r.http_status(), 200) << what;
    if (c.styled) {
      EXPECT_NE(r.body.find("<link rel=\"stylesheet\" href=\"/static/style.css\">"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("\nCommand not found!\n"), std::string::npos) << r.body;  // on a line of its own
    } else {
      EXPECT_EQ(r.body, "Command not found!\n") << what;
    }
  }

  // A missing page template: styled for a browser. A renderer's error in the
  // middle of a page stays the bare line inside the page being drawn.
  const std::string dir = root_.user_info("ann", "templates");
  use_test_templates();
  set_portal(record(0, "Layout", "0") + record(5, "RSS_LISTER", "1"));
  std::filesystem::remove(dir + "/portal_rsslist_xml.dat");
  r = fetch("GET", "cmd=show", kBrowser);
  EXPECT_EQ(r.exit_status(), 255);
  EXPECT_EQ(r.body, "Layout[c0:5c(Missing System File!\n");
  std::filesystem::remove(dir + "/portal.dat");
  r = fetch("GET", "cmd=show", kBrowser);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_NE(r.body.find("<title>Error · "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\nMissing System File!\n"), std::string::npos) << r.body;
}

TEST_F(Deskview, AddPanelPagePutsNewPanelsAtTheTopOfTheFirstColumn) {
  struct Case {
    std::string orders;
    std::string sent;  // the order the add forms send
  } cases[] = {
      {"", "0"}, {"0 1 2", "-6"}, {"7 8", "6"}, {"6 13", "0"}, {"-6 4", "-12"}, {"abc -1", "-6"},
  };
  for (const auto& c : cases) {
    std::string text = record(0, "Layout", "0");
    int id = 10;
    for (size_t at = 0; at < c.orders.size();) {
      const size_t end = std::min(c.orders.find(' ', at), c.orders.size());
      text += record(id++, "CAPACITY", c.orders.substr(at, end - at));
      at = end + 1;
    }
    set_portal(text);
    const CgiResponse r = get({{"cmd", "showadd"}}, false);
    EXPECT_NE(r.body.find("name=\"order\" value=\"" + c.sent + "\""), std::string::npos) << c.orders;
  }
  // Such an order puts the panel first in the first column of every layout.
  use_test_templates();
  for (const std::string layout : {"Layout", "TwoColLayout", "ThreeColLayout"}) {
    set_portal(record(0, layout, "0") + record(10, "", "0") + record(11, "", "1") + record(12, "", "-6"));
    EXPECT_EQ(get({{"cmd", "show"}}, false).body.substr(0, layout.size() + 8), layout + "[c0:12()") << layout;
  }
}
