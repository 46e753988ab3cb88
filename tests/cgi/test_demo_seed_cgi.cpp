// webmail-admin demo-seed: the seeded account as the portal programs show
// it, the bulk-written mailbox as the mailbox calls and a later delivery see
// it, and repeated runs that add nothing twice.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cgi_runner.h"
#include "temp_root.h"

namespace {

using testsupport::CgiResponse;
using testsupport::EnvList;

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The listed message subjects of a page, in page order.
std::vector<std::string> subjects(const std::string& body) {
  std::vector<std::string> out;
  static const std::regex item(R"re(class="msglist-item[^"]*" data-msgid="[0-9A-F]{16}"><a class="msglist-subject" href="[^"]*">([^<]*)</a>)re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), item); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

class DemoSeed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }

  CgiResponse get(std::string_view user, const std::string& program, const EnvList& fields) const {
    const auto login = root_.open_session(user);
    auto req = root_.request(program, &login);
    req.query = testsupport::form_encode(fields);
    return testsupport::run_cgi(req);
  }
  std::string seed(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"demo-seed"};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    EXPECT_TRUE(root_.admin_ok(all, {}, &out));
    return out;
  }
  std::string folders(std::string_view user) const {
    std::string out;
    EXPECT_TRUE(root_.admin_ok({"folder", "list", std::string(user)}, {}, &out));
    return out;
  }

  testsupport::TempRoot root_;
};

TEST_F(DemoSeed, LivedInPageWithMailAndSecondRunChangesNothing) {
  // The demo script makes the account with a password first.
  ASSERT_TRUE(root_.add_user("demo", "demo"));
  seed({});
  const auto page = get("demo", "deskview", {{"cmd", "show"}});
  ASSERT_EQ(page.exit_status(), 0) << page.process.err;
  EXPECT_EQ(count(page.body, "data-module=\"MSG_LISTER\""), 2);
  EXPECT_EQ(count(page.body, "data-module=\"RSS_LISTER\""), 1);
  EXPECT_EQ(count(page.body, "data-module=\"VIRUS_STATISTIC\""), 1);
  EXPECT_EQ(count(page.body, "data-module=\"CALENDAR_BOOKED\""), 1);
  EXPECT_GE(count(page.body, "class=\"calendar-item\""), 7);
  EXPECT_NE(page.body.find("data-feed=\"https://"), std::string::npos) << "the RSS panel has a feed address";
  // Inbox (8 of 15, newest first: the three to read, then the dozen) and
  // Work (all 5).
  const auto listed = subjects(page.body);
  ASSERT_EQ(listed.size(), 13u);
  EXPECT_EQ(listed[0], "\xe6\xb8\xac\xe8\xa9\xa6\xe9\x83\xb5\xe4\xbb\xb6");  // the Big5 note, shown in UTF-8
  EXPECT_EQ(listed[1], "Our spring newsletter");
  EXPECT_EQ(listed[2], "Caf\xc3\xa9 on Friday");
  EXPECT_NE(listed[3].find("#12"), std::string::npos);
  EXPECT_NE(listed[8].find("#105"), std::string::npos);
  EXPECT_NE(page.body.find(">Work</a></p>"), std::string::npos);
  const std::string portal = *root_.read(root_.home("demo") + "/.portal");
  EXPECT_EQ(portal.substr(0, 15), "0\tTwoColLayout\t");
  // The forwarding panel lists the two rules' addresses, not the own one.
  EXPECT_EQ(count(page.body, "data-module=\"FORWARD\""), 1);
  EXPECT_EQ(count(page.body, "class=\"forward-rule-address\""), 2);
  EXPECT_NE(page.body.find(">accounting@example.com</span>"), std::string::npos);
  EXPECT_NE(page.body.find(">assistant@example.net</span>"), std::string::npos);
  const std::string filter = *root_.read(root_.home("demo") + "/.filter");
  // A week of events (the stand-up every day), bookings made and made to the user.
  for (const char* module : {"CALENDAR_TODAY", "CALENDAR_BOOKS", "CALENDAR_BOOKED"})
    EXPECT_EQ(count(page.body, std::string("data-module=\"") + module + "\""), 1) << module;
  EXPECT_EQ(count(page.body, ">Team stand-up</span>"), 7);
  for (const char* booking : {"Meeting room Oak", "Projector", "Company car", "Design review", "Interview panel"})
    EXPECT_EQ(count(page.body, std::string(">") + booking + "</span>"), 1) << booking;

  const std::string list = folders("demo");
  const std::string rerun = seed({"--user", "demo"});
  EXPECT_NE(rerun.find("filter_rules_added=0\n"), std::string::npos) << rerun;
  EXPECT_NE(rerun.find("events_added=0\n"), std::string::npos) << rerun;
  EXPECT_EQ(*root_.read(root_.home("demo") + "/.portal"), portal);
  EXPECT_EQ(folders("demo"), list);
  EXPECT_EQ(*root_.read(root_.home("demo") + "/.filter"), filter);
}

TEST_F(DemoSeed, KeepsTheUsersChangesAndAddsOnlyMissingPanels) {
  seed({"ann"});  // makes the account
  const std::string home = root_.home("ann");
  // The user removes the virus panel and switches to three columns.
  std::string portal = *root_.read(home + "/.portal");
  const size_t virus = portal.find("\tVIRUS_STATISTIC\t");
  ASSERT_NE(virus, std::string::npos);
  const size_t line = portal.rfind('\n', virus) + 1;
  portal.erase(line, portal.find('\n', virus) + 1 - line);
  portal.replace(0, 15, "0\tThreeColLayout\t");
  ASSERT_TRUE(root_.write(home + "/.portal", portal));

  const std::string out = seed({"ann"});
  EXPECT_NE(out.find("panels_added=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("messages_added=0\n"), std::string::npos) << out;
  const std::string after = *root_.read(home + "/.portal");
  EXPECT_EQ(after.substr(0, portal.size()), portal) << "earlier panels stay as the user left them";
  EXPECT_EQ(count(after, "\tVIRUS_STATISTIC\t"), 1);
}

TEST_F(DemoSeed, LargeAccountIsWrittenInBulkAndReadsLikeDeliveredMail) {
  const std::string out = seed({"--user", "big", "--large", "--messages", "300", "--folders", "14"});
  EXPECT_NE(out.find("inbox=300\n"), std::string::npos) << out;
  const size_t events = out.find("events_added=");
  ASSERT_NE(events, std::string::npos) << out;
  EXPECT_GT(std::stol(out.substr(events + 13)), 500) << "two years of calendar";

  // Folder counters in the list match what was written: folder k holds k % 13.
  const std::string list = folders("big");
  EXPECT_NE(list.find("@\t300\t7\t"), std::string::npos) << list;
  EXPECT_NE(list.find("@.f012\t12\t0\t"), std::string::npos) << list;
  EXPECT_NE(list.find("@.f013\t0\t0\t"), std::string::npos) << list;
  EXPECT_NE(list.find("@.f014\t1\t0\t"), std::string::npos) << list;
  EXPECT_EQ(count(list, "\n@.f0"), 14);

  // The newest twenty, newest first, charsets converted.
  const auto feed = get("big", "deskfeed", {{"cmd", "msg_list"}, {"mbox", "@"}, {"num", "20"}, {"bfolder", "0"}});
  ASSERT_EQ(feed.exit_status(), 0) << feed.process.err;
  const auto listed = subjects(feed.body);
  ASSERT_EQ(listed.size(), 20u);
  EXPECT_NE(listed.front().find("#300"), std::string::npos) << listed.front();
  EXPECT_NE(listed.back().find("#281"), std::string::npos) << listed.back();
  EXPECT_EQ(feed.body.find("\xef\xbf\xbd"), std::string::npos) << "no replacement characters";

  // A delivery after the bulk write continues the index.
  const auto delivered = testsupport::run_process(
      {testsupport::bin_dir() + "/webmail-deliver", "big"},
      testsupport::inherit_env({{"WEBMAIL_ROOT", root_.path()}}),
      "From: <x@example.org>\nSubject: after the bulk write\n\nhi\n");
  ASSERT_EQ(delivered.exit_status, 0) << delivered.err;
  const auto again = get("big", "deskfeed", {{"cmd", "msg_list"}, {"mbox", "@"}, {"num", "2"}, {"bfolder", "0"}});
  EXPECT_EQ(subjects(again.body).front(), "after the bulk write");
  EXPECT_NE(again.body.find("000012D\""), std::string::npos) << "uid 301 follows the bulk-written 300";

  // Every built module is on the page; the lists several times.
  const auto page = get("big", "deskview", {{"cmd", "show"}});
  EXPECT_EQ(count(page.body, "data-module=\"MSG_LISTER\""), 4);
  EXPECT_EQ(count(page.body, "data-module=\"RSS_LISTER\""), 3);
  EXPECT_EQ(count(page.body, "data-module=\"VIRUS_STATISTIC\""), 1);
  EXPECT_EQ(count(page.body, "data-module=\"CALENDAR_BOOKED\""), 1);
  EXPECT_GE(count(page.body, "class=\"calendar-item\""), 7);

  // A forward list in force with a window, and the filter rules.
  const std::string home = root_.home("big");
  const std::string forward = *root_.read(home + "/.forward");
  EXPECT_EQ(forward.substr(0, 14), "@T:D1800\t0800\n") << forward;
  EXPECT_NE(out.find("filter_rules_added=12\n"), std::string::npos) << out;
  const auto panel = get("big", "deskfeed", {{"cmd", "forward"}});
  ASSERT_EQ(panel.exit_status(), 0) << panel.process.err;
  EXPECT_EQ(count(panel.body, "class=\"forward-address\""), 4) << panel.body;
  EXPECT_EQ(count(panel.body, "class=\"forward-rule-address\""), 14) << panel.body;
  // The own address is the list's kept copy; among the rules' addresses it is left out.
  EXPECT_EQ(count(panel.body, "\"forward-address\">big@"), 1);
  EXPECT_EQ(count(panel.body, "\"forward-rule-address\">big@"), 0);

  // The user changes the list; a second run keeps it.
  ASSERT_TRUE(root_.write(home + "/.forward", "bob@example.org\n"));
  const std::string filter = *root_.read(home + "/.filter");
  const std::string rerun = seed({"--user", "big", "--large", "--messages", "300", "--folders", "14"});
  EXPECT_NE(rerun.find("panels_added=0\nfolders_added=0\nmessages_added=0\ninbox=301\nevents_added=0\n"),
            std::string::npos)
      << rerun;
  EXPECT_NE(rerun.find("filter_rules_added=0\n"), std::string::npos) << rerun;
  EXPECT_EQ(*root_.read(home + "/.forward"), "bob@example.org\n");
  EXPECT_EQ(*root_.read(home + "/.filter"), filter);
}

TEST_F(DemoSeed, PanelsOfFoldersStorageAndSignInsAreFilledOnce) {
  seed({"ann"});
  const std::string home = root_.home("ann");
  const std::string conf = *root_.read("etc/qmxapp.conf");
  ASSERT_TRUE(root_.write("etc/qmxapp.conf", conf + "\nSPS_LOGIN_LOG_DIAGNOSIS_UI=1\n"));
  const auto page = get("ann", "deskview", {{"cmd", "show"}});
  ASSERT_EQ(page.exit_status(), 0) << page.process.err;
  // Work is published, 120 MB of documents in 500 MB, the rare network listed.
  EXPECT_NE(page.body.find(">Work <span class=\"badge badge-public\" title=\"Published as a public page\">Public</span>"
                           "</th><td class=\"num\">5</td><td class=\"num mboxinfo-unread\">5</td>"),
            std::string::npos);
  EXPECT_EQ(count(page.body, "badge-public"), 1);
  EXPECT_NE(page.body.find("data-quota-kb=\"512000\""), std::string::npos);
  EXPECT_NE(page.body.find("data-doc-bytes=\"125829120\""), std::string::npos);
  EXPECT_EQ(count(page.body, "class=\"userlog-row"), 3);  // two sign-ins, one failed attempt
  EXPECT_EQ(count(page.body, "<strong class=\"userlog-addr\">203.0.113.77</strong>"), 1);
  EXPECT_EQ(count(page.body, "class=\"userlog-suspect"), 1);

  // The user takes Work back and changes the quota: a second run leaves it so.
  ASSERT_TRUE(root_.admin_ok({"folder", "publish", "ann", "@.work", "off"}));
  ASSERT_TRUE(root_.admin_ok({"quota", "set", "ann", "700000"}));
  const std::string log = *root_.read(home + "/userlogin.log");
  const std::string out = seed({"ann"});
  EXPECT_NE(out.find("published_added=0\nsignins_added=0\n"), std::string::npos) << out;
  EXPECT_EQ(*root_.read(home + "/userlogin.log"), log);
  const auto again = get("ann", "deskview", {{"cmd", "show"}});
  EXPECT_EQ(count(again.body, "badge-public"), 0);
  EXPECT_NE(again.body.find("data-quota-kb=\"700000\""), std::string::npos);
}

TEST_F(DemoSeed, RefusesBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"demo-seed", "--messages", "10"},                 // sizes only with --large
      {"demo-seed", "--large", "--messages", "ten"},
      {"demo-seed", "--large", "--folders", "-1"},
      {"demo-seed", "--large", "--folders", "10001"},
      {"demo-seed", "../etc"},
      {"demo-seed", "a", "--user", "b"},
      {"demo-seed", "--colour"},
  };
  for (const auto& args : cases) {
    const auto r = root_.admin(args);
    EXPECT_NE(r.exit_status, 0) << args.back();
    EXPECT_FALSE(root_.exists("usr/a")) << args.back();
  }
}

}  // namespace
