// Panels kept with what they were drawn from: after each change to anything
// a panel shows, what is written (kept or drawn) is what is drawn from
// scratch, on the page and through deskfeed, and the panel is kept again.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "feed/feed.h"
#include "platform/config.h"
#include "platform/folder.h"
#include "platform/kept.h"
#include "platform/kept_output.h"
#include "platform/request.h"
#include "portal/commands.h"
#include "cgi_runner.h"
#include "temp_root.h"

namespace {

using platform::KeptOutputUse;
using testsupport::LoginSession;
using testsupport::TempRoot;

// Builds a GET request with the login's cookie, runs the handler inside this process and returns
// everything it wrote, headers included. The status check is EXPECT, not ASSERT, so a failed
// request still hands back its output and the comparisons that follow still run.
std::string serve(int (*handle)(platform::Request&), const LoginSession& login, const std::string& query) {
  platform::RequestEnv env;
  env.method = "GET";
  env.query = query;
  env.cookie = login.cookie;
  env.script_name = "/cgi-bin/test";
  env.remote_addr = "127.0.0.1";
  std::string out;
  EXPECT_EQ(platform::serve_in_process(handle, env, "", out), 0) << out;
  return out;
}

// One step made between drawings. When `shows` is false, the check that the fresh feed differs
// from the previous one is skipped, not reversed. An ASSERT inside `make` leaves only the lambda,
// not the test.
struct Change {
  const char* what;
  bool shows;  // whether the panel looks different after it
  std::function<void()> make;
};

// Ann and Bob get their own homes and sessions. Ann's home and template directory are read before
// activate(), and every test draws with kept output set to kAlways.
class KeptPanels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    for (const char* user : {"ann", "bob"}) ASSERT_TRUE(root_.add_user(user));
    ann_ = root_.open_session("ann");
    bob_ = root_.open_session("bob");
    home_ = root_.home("ann");
    templates_ = root_.user_info("ann", "templates");
    root_.activate();
    platform::set_kept_output_use(KeptOutputUse::kAlways);
  }
  // Puts the setting back to kOn, so other tests in the binary do not inherit kAlways.
  void TearDown() override { platform::set_kept_output_use(KeptOutputUse::kOn); }

  // The page and the feed as written now, and as drawn without anything kept.
  struct Views {
    std::string page, feed;
  };
  // Needs command_ to be set first (expect_follows does this). Otherwise deskfeed is asked for
  // "cmd=" with nothing after it.
  Views now(const LoginSession& who) {
    return {serve(deskview_main, who, "cmd=show"), serve(deskfeed_main, who, "cmd=" + command_)};
  }
  // Only these two requests run with kept output off, so their text is the reference drawn from
  // scratch. The setting returns to kAlways before the next drawing.
  Views drawn(const LoginSession& who) {
    platform::set_kept_output_use(KeptOutputUse::kOff);
    Views v = now(who);
    platform::set_kept_output_use(KeptOutputUse::kAlways);
    return v;
  }
  // The key is the name, the program's short name and Ann's home, joined by newlines, under the
  // given store. A failed stat gives 0, which the checks read as "not kept". The tests take an
  // unchanged inode to mean the kept file was not made again.
  ino_t kept_inode(const std::string& name, const char* store = "panels") const {
    struct stat st {};
    const std::string path = platform::kept_path(store, name + "\n" + program_invocation_short_name + "\n" + home_);
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // The whole page is kept in the "pages" store under the name "show", next to the per-panel
  // files.
  ino_t kept_page_inode() const { return kept_inode("show", "pages"); }
  // Stores counters for one of Ann's folders: the given message count, one unread message and 4096
  // bytes per message. For example, 7 messages give 28672 bytes.
  void count(std::string_view folder, uint32_t messages) const {
    platform::FolderCounters c;
    c.messages = messages;
    c.unread = 1;
    c.bytes = 4096ull * messages;
    ASSERT_EQ(platform::folder_counters_store("ann", folder, c), 0);
  }

  // Ann's page holds the one panel `module` (deskfeed's `command`). Its
  // first drawing is kept and then written from the kept files; after each
  // change it is what a drawing from scratch gives.
  void expect_follows(std::string_view module, std::string_view command, std::span<const Change> changes,
                      std::string page_name = {}, std::string feed_name = {}) {
    command_ = std::string(command);
    // With no names given, the kept files are named after the feed command. For example,
    // "allmboxinfo" gives "allmboxinfo:panel" and "allmboxinfo:feed".
    if (page_name.empty()) page_name = command_ + ":panel";
    if (feed_name.empty()) feed_name = command_ + ":feed";
    // The profile has two records: layout record 0 and panel 1, which shows the module. Each has
    // seven fields.
    ASSERT_TRUE(root_.write(home_ + "/.portal",
                            "0\tLayout\t0\t0\t0\t0\t0\n1\t" + std::string(module) + "\t1\t0\t0\t0\t0\n"));
    // The first drawing must leave three kept files: the panel's, the feed's and the whole page's.
    const Views first = now(ann_);
    const ino_t page_file = kept_inode(page_name);
    const ino_t feed_file = kept_inode(feed_name);
    const ino_t whole_page_file = kept_page_inode();
    ASSERT_NE(page_file, 0u);
    ASSERT_NE(feed_file, 0u);
    ASSERT_NE(whole_page_file, 0u);
    // A second drawing with nothing changed must give the same text. It must also leave all three
    // inodes as they were.
    const Views again = now(ann_);
    EXPECT_EQ(again.page, first.page);
    EXPECT_EQ(again.feed, first.feed);
    // Written from the kept files, which were not made again.
    EXPECT_EQ(kept_inode(page_name), page_file);
    EXPECT_EQ(kept_inode(feed_name), feed_file);
    EXPECT_EQ(kept_page_inode(), whole_page_file);

    // Holds the reference from the step before, which the `shows` check compares against.
    Views before = first;
    for (const Change& c : changes) {
      ::usleep(20000);  // a change gets other file times than the kept ones
      // Taken before the change. The drawing after the change must replace the kept page, so its
      // inode must differ.
      const ino_t page_before = kept_page_inode();
      c.make();
      const Views shown = now(ann_);
      const ino_t page_after = kept_page_inode();
      EXPECT_NE(page_after, page_before) << c.what << ": the page kept anew";
      // Drawn after `shown`, with kept output off, so the kept files that `shown` used have
      // already been written.
      const Views truth = drawn(ann_);
      EXPECT_EQ(shown.page, truth.page) << c.what;
      EXPECT_EQ(shown.feed, truth.feed) << c.what;
      if (c.shows) {
        EXPECT_NE(truth.feed, before.feed) << c.what << ": the change shows";
      }
      // A third drawing must repeat the reference from the kept files. The whole page's inode must
      // match the one made after the change.
      const Views again_now = now(ann_);
      EXPECT_EQ(again_now.feed, truth.feed) << c.what << ": kept again";
      EXPECT_EQ(again_now.page, truth.page) << c.what << ": kept again";
      EXPECT_EQ(kept_page_inode(), page_after) << c.what << ": written from the kept page";
      before = truth;
    }
    // Another user's panel is his own, kept or not.
    ASSERT_TRUE(root_.write(root_.home("bob") + "/.portal",
                            "0\tLayout\t0\t0\t0\t0\t0\n1\t" + std::string(module) + "\t1\t0\t0\t0\t0\n"));
    // Bob gets the same profile. His kept drawing must equal his own drawing from scratch, so
    // Ann's kept files, which are keyed by her home, never reach him.
    const Views bob = now(bob_);
    const Views bob_drawn = drawn(bob_);
    EXPECT_EQ(bob.page, bob_drawn.page);
    EXPECT_EQ(bob.feed, bob_drawn.feed);
  }

  TempRoot root_;
  LoginSession ann_, bob_;
  std::string home_, templates_, command_;
};

TEST_F(KeptPanels, MailboxSummary) {
  // The title is the id without its first two characters: "@.alpha" gives "alpha" and "@.beta"
  // gives "beta".
  for (const char* id : {"@.alpha", "@.beta"}) ASSERT_TRUE(root_.admin_ok({"folder", "add", "ann", id, id + 2}));
  // Only alpha is published before the first drawing, so publishing beta and taking alpha back are
  // both changes.
  ASSERT_TRUE(root_.admin_ok({"folder", "publish", "ann", "@.alpha", "on"}));
  const Change changes[] = {
      {"messages counted", true, [&] { count("@.beta", 7); }},
      {"a folder published", true, [&] { ASSERT_TRUE(root_.admin_ok({"folder", "publish", "ann", "@.beta", "on"})); }},
      {"a folder taken back", true, [&] { ASSERT_TRUE(root_.admin_ok({"folder", "publish", "ann", "@.alpha", "off"})); }},
      // Without cache records, the folders' own files decide, by their mode.
      {"the cache emptied", false, [&] { ASSERT_TRUE(root_.write(home_ + "/folder_pub/folder_pub_cache", "")); }},
      {"a folder's own file made private", true,
       [&] { ASSERT_EQ(::chmod((home_ + "/folder_pub/@.beta.mfp").c_str(), 0600), 0); }},
      {"a folder added and published", true,
       [&] {
         // Gamma is added and published in one step, and the next step removes its directory.
         ASSERT_TRUE(root_.admin_ok({"folder", "add", "ann", "@.gamma", "gamma"}));
         ASSERT_TRUE(root_.admin_ok({"folder", "publish", "ann", "@.gamma", "on"}));
       }},
      {"a published folder's directory gone", true, [&] { std::filesystem::remove_all(home_ + "/@.gamma.DIR"); }},
      {"the template edited", true,
       [&] {
         // The template is reduced to a loop over titles, so the new text comes only from the
         // edited file.
         ASSERT_TRUE(root_.write(templates_ + "/portal_allboxinfo_xml.dat", "{{loop $lpInfo}}[{{$szTitle}}]{{/loop}}"));
       }},
      {"the user's charset", true, [&] { ASSERT_TRUE(root_.set_pref("ann", "charset", "ISO-8859-1")); }},
  };
  // The module ALL_MBOX_INFO is fed by the allmboxinfo command, with the default kept names.
  expect_follows("ALL_MBOX_INFO", "allmboxinfo", changes);
}

TEST_F(KeptPanels, Capacity) {
  // A quota set before the first drawing, so that setting it to 200000 changes the text.
  ASSERT_TRUE(root_.admin_ok({"quota", "set", "ann", "100000"}));
  const Change changes[] = {
      {"the quota", true, [&] { ASSERT_TRUE(root_.admin_ok({"quota", "set", "ann", "200000"})); }},
      {"the documents", true, [&] { ASSERT_TRUE(root_.admin_ok({"docs", "used", "ann", "10240000"})); }},
      {"the mail", true, [&] { count("@", 50); }},
      {"the document record gone", true, [&] { ::unlink((home_ + "/dc/.quota").c_str()); }},
      {"the template edited", true,
       [&] { ASSERT_TRUE(root_.write(templates_ + "/portal_capacity_xml.dat", "{{$QuotaTotal}}|{{$QuotaLeft}}")); }},
  };
  // The CAPACITY module is fed by the capacity command, with the default kept names.
  expect_follows("CAPACITY", "capacity", changes);
}

TEST_F(KeptPanels, CalendarOfToday) {
  // Today in UTC, as "%Y-%m-%d". Its ten characters and the terminator fit in 16 bytes.
  char today[16];
  const time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  ::strftime(today, sizeof today, "%Y-%m-%d", &utc);
  // Adds an event for Ann that starts today at the given clock time and ends at 23:59 the same
  // day.
  const auto event = [&](const char* summary, const char* clock) {
    ASSERT_TRUE(root_.admin_ok({"calendar", "add", "ann", "--start", std::string(today) + " " + clock, "--end",
                                std::string(today) + " 23:59", "--summary", summary}));
  };
  // One event exists before the first drawing, so adding a second is a change.
  event("Breakfast", "08:00");
  const std::string messages = templates_ + "/messages/en.msg";
  const Change changes[] = {
      {"an event added", true, [&] { event("Lunch", "12:00"); }},
      {"the template edited", true,
       [&] {
         ASSERT_TRUE(root_.write(templates_ + "/portal_calendar_xml.dat",
                                 "{{loop $lpInfo}}<{{$summary}} {{$start_time}}>{{/loop}}"));
       }},
      {"the list's time format", true,
       [&] {
         // Appends a list time format to Ann's English messages file. The config cache is reset so
         // this process reads the file again.
         ASSERT_TRUE(root_.write(messages, root_.read(messages).value_or("") + "\nCAL_LIST_TIME_FMT=%d.%m. %H:%M\n"));
         platform::reset_config_cache_for_tests();  // read again, as a new process would
       }},
      {"a year file changed in place", true,
       [&] {
         // As a tool that writes in place would: the directory stays as it was.
         const std::string year = home_ + "/default/" + std::string(today, 4) + ".abc";
         // Opened for reading and writing without truncation. "Breakfast" and "Brunch!!!" are both
         // nine bytes, so the year file keeps its size and only its contents change.
         std::fstream f(year, std::ios::in | std::ios::out | std::ios::binary);
         const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
         const size_t at = text.find("Breakfast");
         ASSERT_NE(at, std::string::npos);
         f.seekp(static_cast<std::streamoff>(at));
         f.write("Brunch!!!", 9);
       }},
      {"the user's zone", false, [&] { ASSERT_TRUE(root_.set_pref("ann", "timezone", "JST")); }},
  };
  // The kept names are given explicitly because they do not follow the command name.
  expect_follows("CALENDAR_TODAY", "calendar_today", changes, "calendar:panel:1", "calendar_today:feed:0:1");
}

TEST_F(KeptPanels, MessageList) {
  const auto deliver = [&](const std::string& subject) {
    // Runs the deliver program for Ann against this root, with the message on standard input. Its
    // exit status must be 0.
    const auto r = testsupport::run_process({testsupport::bin_dir() + "/webmail-deliver", "ann"},
                                            testsupport::inherit_env({{"WEBMAIL_ROOT", root_.path()}}),
                                            "From: bob@example.com\nSubject: " + subject + "\n\nHello\n");
    ASSERT_EQ(r.exit_status, 0) << r.err;
  };
  deliver("first");
  const std::string messages = templates_ + "/messages/en.msg";
  const Change changes[] = {
      {"a message delivered", true, [&] { deliver("second"); }},
      {"a message without a subject", true, [&] { deliver(""); }},
      {"the text for no subject", true,
       [&] {
         // Sets the text shown for a message with no subject. The cache reset makes the new line
         // visible to this process.
         ASSERT_TRUE(root_.write(messages, root_.read(messages).value_or("") + "\nMSG_NOTITLE=(nothing)\n"));
         platform::reset_config_cache_for_tests();  // read again, as a new process would
       }},
      // Times move with the zone where the host has its file.
      {"the user's zone", ::access("/usr/share/zoneinfo/Asia/Tokyo", R_OK) == 0,
       [&] { ASSERT_TRUE(root_.set_pref("ann", "timezone", "Asia/Tokyo")); }},
      {"a folder added", true, [&] { ASSERT_TRUE(root_.admin_ok({"folder", "add", "ann", "@.new", "New"})); }},
      {"the template edited", true,
       [&] { ASSERT_TRUE(root_.write(templates_ + "/portal_msglist_xml.dat", "{{loop $lpMsg}}<{{$szTitle}}>{{/loop}}")); }},
  };
  // The command carries mbox=%40, the URL-encoded "@", which names Ann's inbox. The kept names are
  // given explicitly.
  expect_follows("MSG_LISTER", "msg_list&mbox=%40", changes, "msg_list:panel:1", "msg_list:feed:@:6:1");
}

TEST_F(KeptPanels, Forwarding) {
  // Forwarding starts with one address, so saving two is a change.
  ASSERT_TRUE(root_.write(home_ + "/.forward", "first@example.com\n"));
  const Change changes[] = {
      {"the list saved", true, [&] { ASSERT_TRUE(root_.write(home_ + "/.forward", "first@example.com\nsecond@example.com\n")); }},
      {"forwarding switched off", true,
       [&] { ASSERT_EQ(::rename((home_ + "/.forward").c_str(), (home_ + "/.forward.old").c_str()), 0); }},
      {"a filter rule that sends on", true,
       [&] { ASSERT_TRUE(root_.admin_ok({"filter", "add", "ann", "Y+__2\tTo the team\t1\tN\t\tOSCreport\tXRteam@example.org"})); }},
      {"the template edited", true,
       [&] { ASSERT_TRUE(root_.write(templates_ + "/portal_forward_xml.dat", "{{loop $lpForward}}<{{$szEmail}}>{{/loop}}")); }},
  };
  // The panel and the feed are both kept under the name "forward".
  expect_follows("FORWARD", "forward", changes, "forward", "forward");
}

TEST_F(KeptPanels, LoginLog) {
  const auto sign_in = [&](const char* addr, int time) {
    // Records a type-64 sign-in for Ann from the given address at the given time.
    ASSERT_TRUE(root_.admin_ok({"login", "record", "ann", "--type", "64", "--addr", addr, "--time", std::to_string(time)}));
  };
  // Ten sign-ins from one address at consecutive seconds from 1700000000. A later sign-in from
  // another network then stands out against them.
  for (int i = 0; i < 10; ++i) sign_in("10.1.2.3", 1700000000 + i);
  // The original configuration text is saved, so the diagnosis line is appended to it rather than
  // to an earlier edit.
  const std::string conf = root_.read("etc/qmxapp.conf").value_or("");
  const Change changes[] = {
      {"a sign-in from a rare network", true, [&] { sign_in("192.168.7.9", 1700000100); }},
      {"the diagnosis switched on", true,
       [&] {
         ASSERT_TRUE(root_.write("etc/qmxapp.conf", conf + "\nSPS_LOGIN_LOG_DIAGNOSIS_UI=1\n"));
         platform::reset_config_cache_for_tests();  // read again, as a new process would
       }},
      {"no suspicious sign-ins listed", true,
       [&] {
         ASSERT_TRUE(root_.write("etc/login_statistic.conf", "MAX_NUM_SHOW_HEAVY_SUSPICION=0\n"));
         platform::reset_config_cache_for_tests();
       }},
      {"the user's zone", ::access("/usr/share/zoneinfo/Asia/Tokyo", R_OK) == 0,
       [&] { ASSERT_TRUE(root_.set_pref("ann", "timezone", "Asia/Tokyo")); }},
      {"the template edited", true,
       [&] { ASSERT_TRUE(root_.write(templates_ + "/portal_userlog_xml.dat", "{{loop $lpInfo}}<{{$addr1}}>{{/loop}}")); }},
  };
  // The USER_LOG module is fed by the alllogininfo command, with the default kept names.
  expect_follows("USER_LOG", "alllogininfo", changes);
}

// The page as a whole: kept once drawn, written from its kept file while
// nothing changes, and drawn anew after a change to the profile, the page's
// templates, the privileges or the request.
TEST_F(KeptPanels, WholePage) {
  // A privilege value in place before the first drawing, so that writing 0 later is a change. The
  // cache reset makes it take effect now.
  ASSERT_TRUE(root_.write("etc/level.conf", "DEFAULT_LEVEL_PRIVS=0x38000\n"));
  platform::reset_config_cache_for_tests();
  ASSERT_TRUE(root_.admin_ok({"quota", "set", "ann", "100000"}));
  // Four records: the layout, an RSS panel whose link is a later field, a capacity panel and a
  // message list for "@".
  const std::string profile =
      "0\tLayout\t0\t0\t0\t0\t0\n"
      "1\tRSS_LISTER\t1\t0\t0\t0\t0\t\t\t\t\t\t\t\t\t\t\t\t\t\t\trss_link=https://example.org/a.xml\n"
      "2\tCAPACITY\t2\t0\t0\t0\t0\n"
      "3\tMSG_LISTER\t3\t0\t0\t0\t0\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tmbox=@\n";
  ASSERT_TRUE(root_.write(home_ + "/.portal", profile));
  const auto page = [&](const std::string& query) { return serve(deskview_main, ann_, query); };
  // Like drawn() above, but for the page alone and with any query.
  const auto truth = [&](const std::string& query) {
    platform::set_kept_output_use(KeptOutputUse::kOff);
    std::string out = page(query);
    platform::set_kept_output_use(KeptOutputUse::kAlways);
    return out;
  };
  // The first drawing must keep the page. A second drawing must give the same text from the same
  // kept file.
  const std::string first = page("cmd=show");
  const ino_t kept = kept_page_inode();
  ASSERT_NE(kept, 0u);
  EXPECT_EQ(page("cmd=show"), first);
  EXPECT_EQ(kept_page_inode(), kept);

  const Change changes[] = {
      {"a panel added", true,
       [&] { ASSERT_TRUE(root_.write(home_ + "/.portal", profile + "4\tFORWARD\t4\t0\t0\t0\t0\n")); }},
      {"the layout", true,
       [&] { ASSERT_TRUE(root_.write(home_ + "/.portal", "0\tTwoColLayout" + profile.substr(profile.find('\t', 2)))); }},
      {"the RSS link", true,
       [&] { ASSERT_TRUE(root_.write(home_ + "/.portal", std::string(profile).replace(profile.find("a.xml"), 1, "b"))); }},
      {"the level's privileges", true,
       [&] {
         ASSERT_TRUE(root_.write("etc/level.conf", "DEFAULT_LEVEL_PRIVS=0\n"));
         platform::reset_config_cache_for_tests();  // read again, as a new process would
       }},
      {"the page template edited", true,
       [&] { ASSERT_TRUE(root_.write(templates_ + "/portal.dat", "<page>{{loop $lpDIV}}{{call $fpDIV}}{{/loop}}")); }},
      {"the frame template edited", true,
       [&] { ASSERT_TRUE(root_.write(templates_ + "/portal_panel.dat", "[{{$szModule}}:{{call $fpContent}}]")); }},
  };
  // The same loop as in expect_follows, except that every change here must show on the page.
  std::string before = first;
  for (const Change& c : changes) {
    ::usleep(20000);  // a change gets other file times than the kept ones
    c.make();
    const std::string shown = page("cmd=show");
    const std::string drawn = truth("cmd=show");
    EXPECT_EQ(shown, drawn) << c.what;
    EXPECT_NE(drawn, before) << c.what << ": the change shows";
    const ino_t again = kept_page_inode();
    EXPECT_EQ(page("cmd=show"), drawn) << c.what << ": kept again";
    EXPECT_EQ(kept_page_inode(), again) << c.what << ": written from the kept page";
    before = drawn;
  }

  // Another query is another page: the configuration state of a panel, a
  // page that tells of a failed save. Each is what drawing gives.
  for (const std::string query : {"cmd=show&bfolder=0", "cmd=showconfpanel&lmid=1", "cmd=show&saveerror=1", "cmd=show"}) {
    // Each query is drawn twice. The second time may be served from what the first kept, and it
    // must still match a drawing from scratch.
    EXPECT_EQ(page(query), truth(query)) << query;
    EXPECT_EQ(page(query), truth(query)) << query << ", again";
  }

  // A panel that cannot name its files (a list of a folder that is not
  // there) is drawn every time, and the page with it is not kept.
  ASSERT_TRUE(root_.write(home_ + "/.portal", profile + "5\tMSG_LISTER\t5\t0\t0\t0\t0\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tmbox=@.later\n"));
  // Removes the kept page, so a zero inode afterwards proves the next drawing did not keep one.
  std::filesystem::remove(platform::kept_path("pages", "show\n" + std::string(program_invocation_short_name) + "\n" + home_));
  EXPECT_EQ(page("cmd=show"), truth("cmd=show"));
  EXPECT_EQ(kept_page_inode(), 0u);
  // Once the folder exists, the panel can name its files, and the page is kept again.
  ASSERT_TRUE(root_.admin_ok({"folder", "add", "ann", "@.later", "Later"}));
  EXPECT_EQ(page("cmd=show"), truth("cmd=show"));
  EXPECT_NE(kept_page_inode(), 0u);
}

}  // namespace
