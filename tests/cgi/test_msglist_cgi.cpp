// The message list panel and deskfeed's msg_list, run as CGI programs over
// mail delivered by webmail-deliver; and the delivery agent's exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cgi_runner.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

using testsupport::CgiRequest;
using testsupport::CgiResponse;
using testsupport::EnvList;
using testsupport::form_encode;
using testsupport::run_cgi;
using testsupport::TempRoot;

// Shows every variable of the panel in one line each.
constexpr std::string_view kCompactTemplate =
    "P{{$ifParam}} C{{$ifConfiguration}} F{{$ifFolder}} M{{$nModuleID}} T[{{$szFdrTitle}}] D[{{$szFdrID}}]\n"
    "folders:{{loop $lpFolder}}{{$szID}}={{$szTitle}}{{if $ifSetFdr}}*{{/if}};{{/loop}}\n"
    "marked:{{loop $lpNumber}}{{if $ifNumber}}{{$nNumber}}{{/if}}{{/loop}}\n"
    "msgs:{{loop $lpMsg}}{{$szTitle}};{{/loop}}\n"
    "empty:{{$ifNoEntry}}\n";

// A .portal line: id, module, order, geometry, 13 spare texts, 20 parameters.
std::string panel_line(int id, std::string_view order, const std::vector<std::string>& params) {
  // A panel line starts with the id, the module name MSG_LISTER, the order and four geometry
  // fields of 0: seven fields in all.
  std::string line = std::to_string(id) + "\tMSG_LISTER\t" + std::string(order) + "\t0\t0\t0\t0";
  // Each "\t" adds one field, empty here, for the 13 spare texts.
  for (int i = 0; i < 13; ++i) line += "\t";
  // Twenty parameter fields follow, with empty ones after the given params. For example,
  // panel_line(7, "1", {"num=2"}) has 7 + 13 + 20 = 40 fields, joined by 39 tabs.
  for (size_t i = 0; i < 20; ++i) line += "\t" + (i < params.size() ? params[i] : std::string());
  return line + "\n";
}

// Same layout as the mail pages' helper: the caller's headers must end in "\n".
std::string message(std::string_view headers, std::string_view body = "Hello.\n") {
  return "From: Bob <bob@example.org>\nTo: ann@example.org\n" + std::string(headers) + "\n" + std::string(body);
}

// Every test starts from a fresh root with ann signed in. home_ and templates_ are ann's home
// directory and template directory, used to write .portal and template files.
class MsgList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(root_.add_user("ann"));
    ASSERT_TRUE(root_.add_user("bob"));
    login_ = root_.open_session("ann");
    ASSERT_TRUE(login_.ok());
    home_ = root_.home("ann");
    templates_ = root_.user_info("ann", "templates");
  }

  // Returns the process result so a test can check exit statuses. An empty folder adds no
  // argument, which delivers to the inbox.
  testsupport::ProcessResult deliver(std::string_view user, std::string_view mail,
                                     std::string_view folder = {}) const {
    std::vector<std::string> argv = {testsupport::bin_dir() + "/webmail-deliver", std::string(user)};
    if (!folder.empty()) argv.emplace_back(folder);
    return testsupport::run_process(argv, testsupport::inherit_env({{"WEBMAIL_ROOT", root_.path()}}), mail);
  }
  void deliver_ok(std::string_view user, std::string_view mail, std::string_view folder = {}) const {
    const auto r = deliver(user, mail, folder);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  // The page template loops over the panels, each panel prints only its content, and the
  // message-list template becomes kCompactTemplate, one variable per output line.
  void use_compact_templates() const {
    ASSERT_TRUE(root_.write(templates_ + "/portal.dat", "{{loop $lpDIV}}{{call $fpDIV}}{{/loop}}"));
    ASSERT_TRUE(root_.write(templates_ + "/portal_panel.dat", "{{call $fpContent}}"));
    ASSERT_TRUE(root_.write(templates_ + "/portal_msglist_xml.dat", kCompactTemplate));
  }
  void set_panel(const std::vector<std::string>& params) const {
    // Writes a layout line with id 0 and a single message-list panel with id 7 and order "1". This
    // is why the head shows M7, and why lmid 7 names the panel.
    ASSERT_TRUE(root_.write(home_ + "/.portal", "0\tLayout\t0\t0\t0\t0\t0\n" + panel_line(7, "1", params)));
  }
  CgiResponse desk(const std::string& program, const EnvList& fields) const {
    CgiRequest req = root_.request(program, &login_);
    req.query = form_encode(fields);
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
};

}  // namespace

TEST_F(MsgList, SubjectsInEveryCharsetShowInPanelAndFeed) {
  // The folder's title is passed as UTF-8 on the command line, and the folder is given the big5
  // charset.
  ASSERT_TRUE(root_.admin_ok({"folder", "add", "ann", "@.intl", "國際", "--charset", "big5"}));
  // The subjects cover encoded words in several charsets, raw 8-bit bytes whose charset comes only
  // from Content-Type, no subject, vertical tabs, and markup.
  const std::string mails[] = {
      message("Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgTcO8bmNoZW4=?=\n"),
      message("Subject: =?Big5?B?tPq41bZspfM=?=\n"),
      message("Subject: =?gb2312?B?suLK1NPKvP4=?=\n"),
      message("Subject: =?ISO-2022-JP?B?GyRCRnxLXDhsJE43b0w+GyhC?=\n"),
      message("Subject: =?iso-8859-1?q?caf=E9_cr=E8me?=\n"),
      message("Subject: raw Gr\xc3\xbc\xc3\x9f" "e\n"),
      message("Subject: \xb4\xfa\xb8\xd5 raw\nContent-Type: text/plain; charset=big5\n"),
      message("Subject: \xb2\xe2\xca\xd4 raw\nContent-Type: text/plain; charset=gb2312\n"),
      message("Subject: d\xe9j\xe0 vu\nContent-Type: text/plain; charset=iso-8859-1\n"),
      message("Subject: \x1b$B%F%9%H\x1b(B raw\nContent-Type: text/plain; charset=iso-2022-jp\n"),
      message(""),
      message("Subject: one\x0btwo\x0bthree\n"),
      message("Subject: <script>alert(1)</script>\n"),
  };
  for (const auto& m : mails) deliver_ok("ann", m, "@.intl");
  // The expected subjects are the mails in reverse delivery order. The last mail's markup comes
  // first, the vertical tabs become spaces, and the empty header list shows "(no subject)".
  const std::string expected[] = {
      "&lt;script&gt;alert(1)&lt;/script&gt;", "one two three", "(no subject)", "テスト raw", "déjà vu",
      "测试 raw", "測試 raw", "raw Grüße", "café crème", "日本語の件名", "测试邮件", "測試郵件",
      "Grüße aus München",
  };
  // num=20 is more than the 13 messages, so the panel lists every one.
  set_panel({"mbox=@.intl", "num=20"});
  const CgiResponse page = desk("deskview", {{"cmd", "show"}});
  const CgiResponse feed = desk("deskfeed", {{"cmd", "msg_list"}, {"mbox", "@.intl"}, {"num", "20"}});
  for (const CgiResponse* r : {&page, &feed}) {
    ASSERT_EQ(r->exit_status(), 0) << r->body;
    size_t pos = 0;
    // pos moves to each match, so every subject must appear after the previous one. This enforces
    // the order, not just the presence.
    for (const auto& subject : expected) {  // newest first
      const size_t at = r->body.find(">" + subject + "</a>", pos);
      ASSERT_NE(at, std::string::npos) << subject << "\n" << r->body;
      pos = at;
    }
    EXPECT_EQ(r->body.find("<script>"), std::string::npos);
    EXPECT_EQ(r->body.find('\x0b'), std::string::npos);
  }
  // The Big5 folder title is shown in the page's charset.
  EXPECT_NE(page.body.find("<p class=\"msglist-folder\"><a href=\"/cgi-bin/mailview?cmd=folder&amp;mbox=%40.intl\">國際</a></p>"),
            std::string::npos);
  EXPECT_NE(feed.body.find("<li data-folder=\"@.intl\">國際</li>"), std::string::npos);

  // A Big5 user sees Big5 text: stored Big5 as it is, UTF-8 converted.
  deliver_ok("ann", message("Subject: =?UTF-8?B?5Lit5paH?=\n"), "@.intl");  // "中文"
  ASSERT_TRUE(root_.set_pref("ann", "charset", "Big5"));
  const CgiResponse big5 = desk("deskfeed", {{"cmd", "msg_list"}, {"mbox", "@.intl"}, {"num", "20"}});
  // After one more delivery, both the new UTF-8 subject and an earlier stored Big5 subject must
  // come out as the exact bytes given here.
  EXPECT_NE(big5.body.find(">\xa4\xa4\xa4\xe5</a>"), std::string::npos);
  EXPECT_NE(big5.body.find(">\xb4\xfa\xb8\xd5\xb6\x6c\xa5\xf3</a>"), std::string::npos);
}

TEST_F(MsgList, PanelSettings) {
  ASSERT_TRUE(root_.admin_ok({"folder", "add", "ann", "@.work", "Work"}));
  for (int i = 1; i <= 8; ++i) deliver_ok("ann", message("Subject: in" + std::to_string(i) + "\n"));
  for (int i = 1; i <= 3; ++i) deliver_ok("ann", message("Subject: w" + std::to_string(i) + "\n"), "@.work");
  // Bob's message is there to show that no panel setting reaches another user's mail.
  deliver_ok("bob", message("Subject: bob's own\n"));
  use_compact_templates();
  const struct {
    std::vector<std::string> params;
    std::string head;
    std::string msgs;
    std::string marked;
    std::string empty;
  } cases[] = {
      {{}, "P2 C2 F1 M7 T[Inbox] D[@]", "in8;in7;in6;in5;in4;in3;", "6", "2"},
      {{"num=0"}, "P2 C2 F1 M7 T[Inbox] D[@]", "", "6", "1"},
      {{"num=25"}, "P2 C2 F1 M7 T[Inbox] D[@]", "in8;in7;in6;in5;in4;in3;in2;in1;", "6", "2"},
      {{"num=-3"}, "P2 C2 F1 M7 T[Inbox] D[@]", "in8;in7;in6;in5;in4;in3;", "6", "2"},
      {{"num=2"}, "P2 C2 F1 M7 T[Inbox] D[@]", "in8;in7;", "2", "2"},
      {{"num=20", "mbox=@.work"}, "P1 C2 F1 M7 T[Work] D[@.work]", "w3;w2;w1;", "20", "2"},
      {{"mbox="}, "P2 C2 F1 M7 T[Inbox] D[@]", "in8;in7;in6;in5;in4;in3;", "6", "2"},
      {{"mbox=@.spam"}, "P1 C2 F1 M7 T[Spam] D[@.spam]", "", "6", "1"},
      {{"mbox=@.nope"}, "P1 C2 F1 M7 T[] D[@.nope]", "", "6", "1"},
      // Another user's inbox is out of reach, however it is named.
      {{"mbox=../bob/@"}, "P1 C2 F1 M7 T[] D[../bob/@]", "", "6", "1"},
      {{"mbox=@/../../bob/@"}, "P1 C2 F1 M7 T[] D[@/../../bob/@]", "", "6", "1"},
  };
  for (const auto& c : cases) {
    set_panel(c.params);
    const CgiResponse r = desk("deskview", {{"cmd", "show"}});
    const std::string what = c.params.empty() ? "(none)" : c.params[0];
    ASSERT_EQ(r.exit_status(), 0) << what;
    EXPECT_EQ(r.body.substr(0, r.body.find('\n')), c.head) << what;
    EXPECT_EQ(field(r.body, "msgs"), c.msgs) << what;
    EXPECT_EQ(field(r.body, "marked"), c.marked) << what;
    EXPECT_EQ(field(r.body, "empty"), c.empty) << what;
  }
  // The folder list shows every folder as id=title, and '*' marks the one the panel uses.
  set_panel({"mbox=@.work"});
  EXPECT_EQ(field(desk("deskview", {{"cmd", "show"}}).body, "folders"),
            "@=Inbox;@.sent=Sent;@.draft=Drafts;@.trash=Trash;@.spam=Spam;@.work=Work*;");
  // Configuration state and the folder part.
  EXPECT_EQ(desk("deskview", {{"cmd", "showconfpanel"}, {"lmid", "7"}}).body.substr(0, 6), "P1 C1 ");
  EXPECT_EQ(desk("deskview", {{"cmd", "showconfpanel"}, {"lmid", "8"}}).body.substr(0, 6), "P1 C2 ");
  EXPECT_EQ(desk("deskview", {{"cmd", "showconfpanel"}}).body.substr(0, 6), "P1 C2 ");
  // bfolder=0 turns the folder part off (F2), while the default and bfolder=1 keep it on (F1).
  EXPECT_EQ(desk("deskview", {{"cmd", "show"}, {"bfolder", "0"}}).body.substr(0, 9), "P1 C2 F2 ");
  EXPECT_EQ(desk("deskview", {{"cmd", "show"}, {"bfolder", "1"}}).body.substr(0, 9), "P1 C2 F1 ");
}

TEST_F(MsgList, SettingsSavedWithSetconfChooseTheList) {
  ASSERT_TRUE(root_.admin_ok({"folder", "add", "ann", "@.work", "Work"}));
  for (int i = 1; i <= 4; ++i) deliver_ok("ann", message("Subject: w" + std::to_string(i) + "\n"), "@.work");
  set_panel({});
  // The configuration form offers the folders and counts.
  const CgiResponse conf = desk("deskview", {{"cmd", "showconfpanel"}, {"lmid", "7"}});
  EXPECT_NE(conf.body.find("<option value=\"@.work\">Work</option>"), std::string::npos) << conf.body;
  // A new panel lists 6 messages, and its settings say so.
  EXPECT_NE(conf.body.find("<option value=\"6\" selected>6</option>"), std::string::npos);

  // setconf is sent as a POST with the crumb and stores mbox and num for panel 7. The next show
  // then lists the newest 3 of the 4 messages, w4 to w2.
  CgiRequest req = root_.request("deskview", &login_);
  req.method = "POST";
  req.body = form_encode({{"cmd", "setconf"}, {"lmid", "7"}, {"mbox", "@.work"}, {"num", "3"}, {"crumb", login_.crumb}});
  ASSERT_EQ(run_cgi(req).exit_status(), 0);
  const CgiResponse page = desk("deskview", {{"cmd", "show"}});
  EXPECT_NE(page.body.find(">w4</a>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(">w2</a>"), std::string::npos);
  EXPECT_EQ(page.body.find(">w1</a>"), std::string::npos);
}

TEST_F(MsgList, FeedTakesFormVariables) {
  for (int i = 1; i <= 3; ++i) deliver_ok("ann", message("Subject: in" + std::to_string(i) + "\n"));
  use_compact_templates();
  // Without mbox, or with an empty one, the feed exits with 255 and prints the one error line.
  const CgiResponse none = desk("deskfeed", {{"cmd", "msg_list"}});
  EXPECT_EQ(none.exit_status(), 255);
  EXPECT_EQ(none.body, "No mbox parameter!\n");
  EXPECT_EQ(desk("deskfeed", {{"cmd", "msg_list"}, {"mbox", ""}}).body, "No mbox parameter!\n");

  const CgiResponse two = desk("deskfeed", {{"cmd", "msg_list"}, {"mbox", "@"}, {"num", "2"}});
  EXPECT_EQ(two.exit_status(), 0);
  // Only the feed's variables are declared: the rest print nothing.
  EXPECT_EQ(two.body.substr(0, two.body.find('\n')), "P C F1 M T[] D[]");
  EXPECT_EQ(field(two.body, "msgs"), "in3;in2;");
  // The feed has no "marked" choice, and no folder in its list carries the '*' mark.
  EXPECT_EQ(field(two.body, "marked"), "");
  EXPECT_EQ(field(two.body, "folders"), "@=Inbox;@.sent=Sent;@.draft=Drafts;@.trash=Trash;@.spam=Spam;");
  EXPECT_EQ(field(desk("deskfeed", {{"cmd", "msg_list"}, {"mbox", "@"}}).body, "msgs"), "in3;in2;in1;");
  // An mbox written with traversal lists nothing, even though it names ann's own inbox.
  EXPECT_EQ(field(desk("deskfeed", {{"cmd", "msg_list"}, {"mbox", "../ann/@"}}).body, "msgs"), "");
  EXPECT_EQ(desk("deskfeed", {{"cmd", "msg_list"}, {"mbox", "@"}, {"bfolder", "0"}}).body.substr(0, 7), "P C F2 ");
}

TEST_F(MsgList, DeliveryAgentStatuses) {
  const std::string mail = message("Subject: hi\n");
  // The exit statuses follow sysexits.h. No user argument is 64 (usage), an unknown user is 67 (no
  // user), and a folder written with traversal is 64.
  EXPECT_EQ(testsupport::run_process({testsupport::bin_dir() + "/webmail-deliver"},
                                     testsupport::inherit_env({{"WEBMAIL_ROOT", root_.path()}}), mail)
                .exit_status,
            64);
  EXPECT_EQ(deliver("nobody", mail).exit_status, 67);
  EXPECT_EQ(deliver("ann", mail, "../bob/@").exit_status, 64);
  // A folder that does not exist is not an error: the mail goes to the inbox, and delivery exits
  // 0.
  EXPECT_EQ(deliver("ann", mail, "@.missing").exit_status, 0);  // into the inbox
  const std::string inbox = home_ + "/@.DIR";
  ASSERT_EQ(std::distance(fs::directory_iterator(inbox + "/new"), fs::directory_iterator()), 1);
  // The inbox's new directory holds exactly one file, and its content is the input byte for byte.
  EXPECT_EQ(root_.read(fs::directory_iterator(inbox + "/new")->path().string()), mail);  // byte for byte

  // Too large for the host's limit: refused for good, nothing kept.
  const std::string conf = root_.read("etc/qmxapp.conf").value_or("");
  ASSERT_TRUE(root_.write("etc/qmxapp.conf", conf + "\nMAX_MESSAGE_SIZE=100\n"));
  EXPECT_EQ(deliver("ann", message("Subject: big\n", std::string(200, 'x'))).exit_status, 65);
  ASSERT_TRUE(root_.write("etc/qmxapp.conf", conf));

  // A damaged index: a temporary failure, and the message is not left behind.
  ASSERT_TRUE(root_.write(inbox + "/.index", "garbage that is not an index at all, longer than a header....."));
  const auto r = deliver("ann", mail);
  EXPECT_EQ(r.exit_status, 75);
  EXPECT_NE(r.err.find("webmail-deliver:"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox + "/new"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox + "/tmp"), fs::directory_iterator()), 0);
}

TEST_F(MsgList, AdminFolderCommands) {
  ASSERT_TRUE(root_.admin_ok({"folder", "add", "ann", "@.gb", "中文", "--charset", "gb2312", "--exclude"}));
  deliver_ok("ann", message("Subject: x\n", std::string(4000, 'y')), "@.gb");
  std::string out;
  ASSERT_TRUE(root_.admin_ok({"folder", "list", "ann"}, {}, &out));
  // Each line holds the id, three numbers and the title. Empty folders show 0 0 0, while the one
  // 4000-byte message in @.gb shows 1 1 4.
  EXPECT_EQ(out,
            "@\t0\t0\t0\tInbox\n@.sent\t0\t0\t0\tSent\n@.draft\t0\t0\t0\tDrafts\n@.trash\t0\t0\t0\tTrash\n"
            "@.spam\t0\t0\t0\tSpam\n@.gb\t1\t1\t4\t中文\n");
  // Each bad command exits 1: a duplicate id, traversal in the id, a 42-character title, an
  // unknown charset and an unknown user. bad[3] is the folder id in the failure text.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"folder", "add", "ann", "@.gb", "Again"},
        {"folder", "add", "ann", "../x", "X"},
        {"folder", "add", "ann", "@.long", std::string(42, 'x')},
        {"folder", "add", "ann", "@.cs", "X", "--charset", "nonsense"},
        {"folder", "add", "nobody", "@.x", "X"}})
    EXPECT_EQ(root_.admin(bad).exit_status, 1) << bad[3];
}

TEST_F(MsgList, DamagedIndexIsReportedNotShownAsEmpty) {
  for (int i = 1; i <= 3; ++i) deliver_ok("ann", message("Subject: in" + std::to_string(i) + "\n"));
  const std::string index = home_ + "/@.DIR/.index";
  const std::string whole = root_.read(index).value_or("");
  // The index must be longer than 100 bytes, so cutting 100 leaves a truncated index rather than
  // an empty file.
  ASSERT_GT(whole.size(), 100u);
  const std::string kEmpty = "No messages in this folder.";
  const std::string kUnreadable = "This folder could not be read.";
  const struct {
    std::string mbox;
    bool damaged;
    bool listed;
    bool empty;  // the panel's "no messages" line (deskfeed has none)
  } cases[] = {
      {"@", false, true, false},
      {"@.spam", false, false, true},
      {"@.nope", false, false, true},  // no such folder: nothing to list, nothing failed
      {"@", true, false, false},
  };
  for (const auto& c : cases) {
    // Each case rewrites the index first, whole or truncated, so no case depends on the one
    // before.
    ASSERT_TRUE(root_.write(index, c.damaged ? whole.substr(0, whole.size() - 100) : whole));
    set_panel({"mbox=" + c.mbox});
    const CgiResponse page = desk("deskview", {{"cmd", "show"}});
    const CgiResponse feed = desk("deskfeed", {{"cmd", "msg_list"}, {"mbox", c.mbox}});
    const std::string what = c.mbox + (c.damaged ? " damaged" : "");
    for (const CgiResponse* r : {&page, &feed}) {
      EXPECT_EQ(r->exit_status(), 0) << what;
      EXPECT_EQ(r->body.find(kUnreadable) != std::string::npos, c.damaged) << what << "\n" << r->body;
      EXPECT_EQ(r->body.find("class=\"msglist-item") != std::string::npos, c.listed) << what;
    }
    // Only the panel shows its "no messages" line, and only for a folder that is empty or missing,
    // never for a damaged one.
    EXPECT_EQ(page.body.find(kEmpty) != std::string::npos, c.empty) << what << "\n" << page.body;
    EXPECT_EQ(feed.body.find(kEmpty), std::string::npos) << what;
  }
  // $ifNoEntry keeps its meaning (no entries came back); the failure is a
  // variable of its own.
  ASSERT_TRUE(root_.write(templates_ + "/portal_panel.dat", "{{call $fpContent}}"));
  ASSERT_TRUE(root_.write(templates_ + "/portal.dat", "{{loop $lpDIV}}{{call $fpDIV}}{{/loop}}"));
  ASSERT_TRUE(root_.write(templates_ + "/portal_msglist_xml.dat",
                          "{{loop $lpMsg}}m{{/loop}}[{{$ifNoEntry}}{{$ifReadError}}]"));
  // The last case left the inbox index damaged, so the loop prints nothing and both flags are 1.
  // After the index is restored, three entries come back and both flags are 2.
  set_panel({});
  EXPECT_EQ(desk("deskview", {{"cmd", "show"}}).body, "[11]");
  ASSERT_TRUE(root_.write(index, whole));
  EXPECT_EQ(desk("deskview", {{"cmd", "show"}}).body, "mmm[22]");
}

TEST_F(MsgList, HeaderNamesTheCharsetThePageIsWrittenIn) {
  deliver_ok("ann", message("Subject: =?UTF-8?B?44OG44K544OI?=\n"));  // "テスト"
  set_panel({});
  const std::string utf8 = "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88";
  const std::string sjis = "\x83\x65\x83\x58\x83\x67";
  const struct {
    std::string preference;
    std::string charset;  // as the header and the page name it
    std::string subject;
  } cases[] = {
      {"Shift_JIS", "Shift_JIS", sjis},
      {"sjis", "Shift_JIS", sjis},
      {"utf8", "UTF-8", utf8},
      {"no-such-charset", "UTF-8", utf8},  // converted as UTF-8, so named so
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(root_.set_pref("ann", "charset", c.preference));
    const CgiResponse page = desk("deskview", {{"cmd", "show"}});
    const CgiResponse feed = desk("deskfeed", {{"cmd", "msg_list"}, {"mbox", "@"}});
    for (const CgiResponse* r : {&page, &feed}) {
      ASSERT_EQ(r->exit_status(), 0) << c.preference;
      EXPECT_EQ(r->header("Content-Type").value_or(""), "text/html; charset=" + c.charset) << c.preference;
      EXPECT_NE(r->body.find(">" + c.subject + "</a>"), std::string::npos) << c.preference << "\n" << r->body;
    }
    EXPECT_NE(page.body.find("<meta charset=\"" + c.charset + "\">"), std::string::npos) << c.preference;
    // Besides the subject, the page is plain ASCII: nothing in another
    // charset than the one named.
    std::string rest = page.body;
    // Removes one copy of the subject and then counts the bytes with the high bit set. Any such
    // byte left would be text in another charset than the one the page names.
    rest.erase(rest.find(c.subject), c.subject.size());
    EXPECT_EQ(std::count_if(rest.begin(), rest.end(), [](char ch) { return (ch & 0x80) != 0; }), 0)
        << c.preference;
  }
  // The error lines of the portal programs name it, too.
  EXPECT_EQ(desk("deskfeed", {{"cmd", "no_such_module"}}).header("Content-Type").value_or(""),
            "text/html; charset=UTF-8");
  ASSERT_TRUE(root_.set_pref("ann", "charset", "Shift_JIS"));
  const CgiResponse error = desk("deskfeed", {{"cmd", "no_such_module"}});
  EXPECT_EQ(error.body, "Command not found!\n");
  EXPECT_EQ(error.header("Content-Type").value_or(""), "text/html; charset=Shift_JIS");
}

// Each listed message links to its page on the mail pages, with its sender,
// arrival date and unread mark; the folder title links to the folder page.
// deskfeed's list links the same way, to the folder it was asked for.
TEST_F(MsgList, MessagesAndFolderLinkToTheMailPages) {
  // The '+' in the folder id checks that links percent-encode it as %2B, while '@' becomes %40 and
  // '.' stays as it is.
  ASSERT_TRUE(root_.admin_ok({"folder", "add", "ann", "@.a+b", "A and B"}));
  deliver_ok("ann", message("Subject: linked\n"), "@.a+b");
  set_panel({"mbox=@.a+b"});
  const CgiResponse page = desk("deskview", {{"cmd", "show"}});
  const CgiResponse feed = desk("deskfeed", {{"cmd", "msg_list"}, {"mbox", "@.a+b"}});
  for (const CgiResponse* r : {&page, &feed}) {
    const std::regex item(
        R"re(<li class="msglist-item unread" data-msgid="([0-9A-F]{16})"><a class="msglist-subject" href="/cgi-bin/mailview\?cmd=read&amp;mbox=%40.a%2Bb&amp;id=\1">linked</a>)re");
    EXPECT_TRUE(std::regex_search(r->body, item)) << r->body;
    EXPECT_NE(r->body.find("<span class=\"msglist-from\">bob@example.org</span>"), std::string::npos);
    // The arrival date is shown as YYYY-MM-DD HH:MM. Only the format is checked, not the value.
    EXPECT_TRUE(std::regex_search(r->body, std::regex(R"(<span class="msglist-date">\d{4}-\d\d-\d\d \d\d:\d\d</span>)")));
  }
  EXPECT_NE(page.body.find("<a href=\"/cgi-bin/mailview?cmd=folder&amp;mbox=%40.a%2Bb\">A and B</a>"), std::string::npos);
}
