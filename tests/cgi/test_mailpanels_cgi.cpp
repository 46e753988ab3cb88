// The mailbox summary, capacity and login log panels through the programs
// (deskview's page, deskfeed's commands), over data written by the operator
// tool and the sign-in program; the worked figures of each panel as tables.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cgi_runner.h"
#include "maildata/folder_pub.h"
#include "platform/folder.h"
#include "platform/login_record.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

using testsupport::CgiResponse;
using testsupport::EnvList;
using testsupport::TempRoot;

// Packs four octets into one 32-bit address with the first octet in the top byte, so ip(10, 1, 2,
// 3) is 0x0A010203; the login record's address fields take this value.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// Every variable of each panel, one line per group.
constexpr std::string_view kMboxTemplate =
    "{{loop $lpInfo}}{{$szMBox}}|{{$szTitle}}|{{$nNum}}/{{$nUnRd}}/{{$nSize}}|{{$fmsSize}}|"
    "n{{$ifNum}}u{{$ifUnRd}}s{{$ifSpam}}t{{$ifTrash}}|b{{$bBlog}}{{$ifBlog}}\n{{/loop}}"
    "T{{$nTtlNum}}/{{$nTtlUnRd}}/{{$nTtlSize}}|{{$fmsTtlSize}}|{{$ifTtlNum}}{{$ifTtlUnRd}}\n"
    "{{loop $lpInfoAgain}}.{{/loop}}\n"
    "T{{$nTtlNum}}/{{$nTtlUnRd}}/{{$nTtlSize}}|{{$fmsTtlSize}}|{{$ifTtlNum}}{{$ifTtlUnRd}}\n"
    "U{{$szUID}}\n";
// Five fixed lines (percentages, raw numbers, formatted sizes, bar lengths, flags), so the
// capacity test can compare each group by its line index and require exactly five lines.
constexpr std::string_view kCapacityTemplate =
    "pct {{$QuotaPercent}}|{{$DocPercent}}|{{$MailPercent}}|{{$LeftPercent}}\n"
    "num {{$QuotaTotal}}|{{$QuotaLeft}}|{{$DocFilesSize}}|{{$MailFilesSize}}\n"
    "fms {{$fmsQuotaTotal}}|{{$fmsQuotaLeft}}|{{$fmsDocFilesSize}}|{{$fmsMailFilesSize}}\n"
    "len {{$LenDC}}|{{$LenMail}}|{{$LenLeft}}\n"
    "if {{$ifDC}}{{$ifMail}}{{$ifLeft}} cap {{$swLeftCap}}{{$swRightCap}}\n";
constexpr std::string_view kUserLogTemplate =
    "diag{{$ifShowDiagnosis}}\n"
    "{{loop $lpInfo}}I {{$type}}/{{$swtype}} {{$time}} {{$addr1}} [{{$addr2}}] h{{$ifHeavySuspicion}}\n{{/loop}}"
    "{{loop $lpSuspicion}}S {{$type}} {{$addr1}} f{{$ifFirstSuspiciousLog}} h{{$ifHeavySuspicion}}\n{{/loop}}";

// The lines of a text; an empty last line (the page's own line end) is left out.
std::vector<std::string> lines_of(const std::string& text) {
  // Splits at every '\n'; a text with no final newline keeps its last piece whole. Trailing empty
  // lines are then dropped, so "a\n\n" gives just {"a"}, while an empty line in the middle stays.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Copies the encoded record into a std::string so records can be joined into a log file's
// contents; the tests treat each record as one 16-byte slot.
std::string bytes_of(const platform::LoginRecord& r) {
  const auto raw = platform::login_record_encode(r);
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// Defaults give a type-64 sign-in at time 1700000000 with no second address; for ann that time is
// shown on the page as 2023/11/14 22:13:20.
platform::LoginRecord login(uint32_t first, int8_t type = 64, int32_t time = 1700000000, uint32_t second = 0) {
  platform::LoginRecord r;
  r.type = type;
  r.time = time;
  r.first = first;
  r.second = second;
  return r;
}

// Each test gets a fresh TempRoot holding user ann and an open session for her. SetUp keeps her
// home, her templates directory and the original config text so that the helpers below can build
// on them.
class MailPanels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(root_.add_user("ann"));
    login_ = root_.open_session("ann");
    ASSERT_TRUE(login_.ok());
    home_ = root_.home("ann");
    templates_ = root_.user_info("ann", "templates");
    // A missing config file gives an empty base, so set_conf still writes a well-formed file.
    conf_ = root_.read("etc/qmxapp.conf").value_or("");
  }

  // The user's page holds the panels of `modules`, each drawn alone by its
  // fragment.
  void use_page(const std::vector<std::string>& modules, const std::string& user = "ann") const {
    // Row 0 is the layout row; module i becomes row i+1 with i as its third field, so the panels
    // keep the order of `modules`.
    std::string portal = "0\tLayout\t0\t0\t0\t0\t0\n";
    for (size_t i = 0; i < modules.size(); ++i)
      portal += std::to_string(i + 1) + "\t" + modules[i] + "\t" + std::to_string(i) + "\t0\t0\t0\t0\n";
    ASSERT_TRUE(root_.write(root_.home(user) + "/.portal", portal));
    // The page template only loops over the panels and the panel template only calls the content,
    // so the body is nothing but each panel's fragment output; that is why whole bodies can be
    // compared line by line.
    ASSERT_TRUE(root_.write(templates_ + "/portal.dat", "{{loop $lpDIV}}{{call $fpDIV}}{{/loop}}"));
    ASSERT_TRUE(root_.write(templates_ + "/portal_panel.dat", "{{call $fpContent}}"));
  }
  // Puts a fragment into the user's templates directory, over the shipped one of the same name.
  void use_template(std::string_view name, std::string_view text) const {
    ASSERT_TRUE(root_.write(templates_ + "/" + std::string(name), text));
  }
  // Runs a program with the given query string as ann, unless another session is passed in.
  CgiResponse get(const std::string& program, const std::string& query,
                  const testsupport::LoginSession* who = nullptr) const {
    auto req = root_.request(program, who ? who : &login_);
    req.query = query;
    return testsupport::run_cgi(req);
  }
  CgiResponse page() const { return get("deskview", "cmd=show"); }
  // A folder's counters as its index would report them.
  void set_folder(std::string_view folder, uint32_t messages, uint32_t unread, uint64_t kb) const {
    // activate() is called before folder_counters_store, which the test process calls directly
    // rather than through a program.
    root_.activate();
    platform::FolderCounters c;
    c.messages = messages;
    c.unread = unread;
    // Callers pass KB, and the store gets bytes: 1536 KB becomes 1572864 bytes. The summary later
    // shows that folder's size as " 1.54", that is 1536 / 1000 to two places.
    c.bytes = kb * 1024;
    ASSERT_EQ(platform::folder_counters_store("ann", folder, c), 0) << folder;
  }
  // Always appends to the config kept in SetUp, not to the current file, so each call replaces the
  // previous extra setting instead of piling them up.
  void set_conf(std::string_view extra) const { ASSERT_TRUE(root_.write("etc/qmxapp.conf", conf_ + "\n" + std::string(extra) + "\n")); }

  TempRoot root_;
  testsupport::LoginSession login_;
  std::string home_;
  std::string templates_;
  std::string conf_;
};

// ---------------------------------------------------------------- capacity

TEST_F(MailPanels, CapacityFiguresLengthsAndCaps) {
  // A folder left out of the mail size holds 30000 KB in every case.
  ASSERT_TRUE(root_.admin_ok({"folder", "add", "ann", "@.archive", "Archive", "--exclude"}));
  // The archive is added with --exclude and holds 30000 KB, yet every expected MailFilesSize below
  // equals the inbox's mail_kb alone, so the excluded folder must not be counted.
  set_folder("@.archive", 9, 0, 30000);
  use_page({"CAPACITY"});
  use_template("portal_capacity_xml.dat", kCapacityTemplate);
  // One capacity scenario: quota and inbox size in KB, document usage in bytes, and the five
  // expected lines.
  struct Case {
    std::string name;
    long quota_kb;
    long mail_kb;
    long doc_bytes;  // -1: the usage file cannot be read
    std::vector<std::string> lines;  // "" is not compared
  };
  // Worked first case: 10240000 bytes is 10000 KB, which is 10.00 % of the 100000 KB quota; mail
  // is 50.00 %. Used is 60.00 %, and 40000 KB (40.00 %) is left. When mail is 120000 KB, its
  // percentage shows 120.00 while the quota percentage stops at 100.00 and the amount left at 0.
  // In the 40 GB case, 30000000 / 40000000 gives 75.00.
  const std::vector<Case> cases = {
      {"10 % documents, 50 % mail", 100000, 50000, 10240000,
       {"pct 60.00|10.00|50.00|40.00", "num 100000|40000|10240000|50000", "fms 100.00|40.00|10.24|50.00",
        "len 10.00|50.00|40.00", "if 111 cap 20"}},
      {"mail beyond the quota", 100000, 120000, 0,
       {"pct 100.00| 0.00|120.00| 0.00", "num 100000|0|0|120000", "fms 100.00| 0.00| 0.00|120.00",
        "len  0.00|100.00| 0.00", "if 212 cap 11"}},
      {"mail and documents 60 % each", 100000, 60000, 61440000,
       {"pct 100.00|60.00|60.00| 0.00", "num 100000|0|61440000|60000", "fms 100.00| 0.00|61.44|60.00",
        "len 60.00|60.00| 0.00", "if 112 cap 21"}},
      {"no quota", 0, 500, 0,
       {"pct 0|0|100|0", "num 0|0|0|500", "fms  0.00| 0.00| 0.00| 0.50", "", "if 212 cap 11"}},
      // 100 times 30000000 KB does not fit 32 bits.
      {"quota of 40 GB", 40000000, 30000000, 0,
       {"pct 75.00| 0.00|75.00|25.00", "num 40000000|10000000|0|30000000", "fms 40000.00|10000.00| 0.00|30000.00",
        "len  0.00|75.00|25.00", "if 211 cap 10"}},
      {"unreadable document usage", 100000, 0, -1,
       {"pct  0.00|-0.00| 0.00|100.00", "num 100000|100000|-1|0", "fms 100.00|100.00|-0.00| 0.00",
        "len -0.00| 0.00|100.00", "if 221 cap 00"}},
  };
  // Each case sets the inbox, quota and document usage anew, so no case depends on the one before
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_folder("@", 1, 0, static_cast<uint64_t>(c.mail_kb));
    ASSERT_TRUE(root_.admin_ok({"quota", "set", "ann", std::to_string(c.quota_kb)}));
    // Removes the last case's usage file, or the directory put in its place, before the new usage
    // is written.
    fs::remove_all(home_ + "/dc/.quota");
    if (c.doc_bytes >= 0) {
      ASSERT_TRUE(root_.admin_ok({"docs", "used", "ann", std::to_string(c.doc_bytes)}));
    } else {
      // A directory at the usage file's path makes it unreadable; the page then reports -1 bytes
      // of documents, with "-0.00" figures.
      fs::create_directories(home_ + "/dc/.quota");
    }
    const CgiResponse r = page();
    ASSERT_EQ(r.exit_status(), 0) << r.process.err;
    const auto got = lines_of(r.body);
    // Checking for exactly five lines first keeps the indexing below within bounds.
    ASSERT_EQ(got.size(), 5u) << r.body;
    for (size_t i = 0; i < 5; ++i) {
      // An empty expected line is skipped; the no-quota case leaves its lengths unchecked.
      if (!c.lines[i].empty()) {
        EXPECT_EQ(got[i], c.lines[i]);
      }
    }
  }
  // deskfeed: the numbers and percentages only.
  set_folder("@", 1, 0, 50000);
  // Repeats the first case for deskfeed. There the formatted sizes, lengths and flags come out
  // empty, and only the pct and num lines carry values.
  ASSERT_TRUE(root_.admin_ok({"quota", "set", "ann", "100000"}));
  fs::remove_all(home_ + "/dc/.quota");
  ASSERT_TRUE(root_.admin_ok({"docs", "used", "ann", "10240000"}));
  const CgiResponse feed = get("deskfeed", "cmd=capacity");
  ASSERT_EQ(feed.exit_status(), 0) << feed.process.err;
  EXPECT_EQ(lines_of(feed.body), (std::vector<std::string>{"pct 60.00|10.00|50.00|40.00", "num 100000|40000|10240000|50000",
                                                           "fms |||", "len ||", "if  cap "}));
}

// ---------------------------------------------------------------- mailbox summary

TEST_F(MailPanels, FolderRowsMarksAndTotals) {
  // substr(2) removes "@." so each title is the id's tail; the last id has 17 characters after the
  // "@.".
  for (const char* id : {"@.blog", "@.cachewins", "@.mode600", "@.fileonly", "@.abcdefghijklmnopq"})
    ASSERT_TRUE(root_.admin_ok({"folder", "add", "ann", id, std::string(id).substr(2)}));
  // Totals expected later: 12+10+1 = 23 messages, 2+3 = 5 unread, 1536+123456+1 = 124993 KB, shown
  // as 124.99.
  set_folder("@", 12, 2, 1536);
  set_folder("@.spam", 10, 3, 123456);
  set_folder("@.blog", 1, 0, 1);
  ASSERT_TRUE(root_.admin_ok({"folder", "publish", "ann", "@.blog", "on"}));
  // Written beside the tool: a cache record that says no while the folder's
  // file says yes, records for the inbox and for the first 15 characters of a
  // long id, and 24 bytes that are no record.
  const std::string pub = home_ + "/folder_pub/";
  // Builds one raw cache record: the folder id and the published flag are written with the
  // platform::be helpers at the fields that CacheRecord names, then returned as bytes.
  auto record = [](std::string_view folder, uint32_t flag) {
    MFP_CacheRecord r;
    platform::be::put_text<maildata::folderpub::CacheRecord::Folder>(r.raw, folder);
    platform::be::put<maildata::folderpub::CacheRecord::Published>(r.raw, flag);
    return std::string(reinterpret_cast<const char*>(r.raw.data()), r.raw.size());
  };
  // Dereferences the read result, so this relies on the publish command above having written the
  // cache file.
  std::string cache = *root_.read(pub + "folder_pub_cache");
  // The expected rows show the outcome: @.cachewins stays b02 even though its .mfp file exists,
  // and the 15-character record "@.abcdefghijklm" marks the 17-character folder b11. The inbox
  // stays b02 despite its flag of 1, and the trailing 24 bytes change no row.
  cache += record("@.cachewins", 0) + record("@", 1) + record("@.abcdefghijklm", 1) + std::string(24, 'x');
  ASSERT_TRUE(root_.write(pub + "folder_pub_cache", cache));
  // Four bytes 0,0,0,1 followed by 1020 zero bytes, 1024 bytes in all, used as the content of
  // every .mfp file below.
  const std::string published_header = std::string("\0\0\0\1", 4) + std::string(1020, '\0');
  // Only the mode differs between @.mode600 (0600, shown b02) and @.fileonly (0700, shown b11),
  // both with no cache record.
  for (const auto& [name, mode] : std::map<std::string, mode_t>{
           {"@.cachewins", 0700}, {"@.mode600", 0600}, {"@.fileonly", 0700}, {"@", 0700}}) {
    ASSERT_TRUE(root_.write(pub + name + ".mfp", published_header));
    ASSERT_EQ(::chmod((pub + name + ".mfp").c_str(), mode), 0);
  }
  use_page({"ALL_MBOX_INFO"});
  use_template("portal_allboxinfo_xml.dat", kMboxTemplate);

  // Rows follow the folder order: the built-in folders first, then the added ones in the order
  // they were added. A folder with messages shows n1 and an empty one n2; only Spam has s1 and
  // only Trash has t1.
  const std::vector<std::string> rows = {
      "@|Inbox|12/2/1536| 1.54|n1u1s2t2|b02",
      "@.sent|Sent|0/0/0| 0.00|n2u2s2t2|b02",
      "@.draft|Drafts|0/0/0| 0.00|n2u2s2t2|b02",
      "@.trash|Trash|0/0/0| 0.00|n2u2s2t1|b02",
      "@.spam|Spam|10/3/123456|123.46|n1u1s1t2|b02",
      "@.blog|blog|1/0/1| 0.00|n1u2s2t2|b11",
      "@.cachewins|cachewins|0/0/0| 0.00|n2u2s2t2|b02",
      "@.mode600|mode600|0/0/0| 0.00|n2u2s2t2|b02",
      "@.fileonly|fileonly|0/0/0| 0.00|n2u2s2t2|b11",
      "@.abcdefghijklmnopq|abcdefghijklmnopq|0/0/0| 0.00|n2u2s2t2|b11",
  };
  const CgiResponse r = page();
  ASSERT_EQ(r.exit_status(), 0) << r.process.err;
  std::vector<std::string> expected = rows;
  // Each stop at the loop has the totals of its own rows, not a running sum.
  for (const char* tail : {"T23/5/124993|124.99|11", "..........", "T23/5/124993|124.99|11", "Uann"})
    expected.emplace_back(tail);
  EXPECT_EQ(lines_of(r.body), expected);

  // deskfeed: the rows' counts, sizes and published marks only.
  const CgiResponse feed = get("deskfeed", "cmd=allmboxinfo");
  // deskfeed gives the same line count as the page, but the formatted size and the n/u/s/t flags
  // are empty and the published mark is a single digit.
  ASSERT_EQ(feed.exit_status(), 0) << feed.process.err;
  const auto got = lines_of(feed.body);
  ASSERT_EQ(got.size(), rows.size() + 4);
  EXPECT_EQ(got[0], "@|Inbox|12/2/1536||nust|b0");
  EXPECT_EQ(got[5], "@.blog|blog|1/0/1||nust|b1");
  EXPECT_EQ(got[9], "@.abcdefghijklmnopq|abcdefghijklmnopq|0/0/0||nust|b1");
  EXPECT_EQ(got[10], "T//||");
}

// Once the files it is drawn from have settled, the summary is kept and then
// sent from its kept file by the program itself, until one of them changes.
TEST_F(MailPanels, SummaryAndPageSentFromTheirKeptFilesUntilTheirFilesChange) {
  // id + 2 skips "@.", so the titles are "a" and "b".
  for (const char* id : {"@.a", "@.b"}) ASSERT_TRUE(root_.admin_ok({"folder", "add", "ann", id, id + 2}));
  ASSERT_TRUE(root_.admin_ok({"folder", "publish", "ann", "@.a", "on"}));
  use_template("portal_allboxinfo_xml.dat", kMboxTemplate);
  // Only the summary fragment is replaced here; the page and panel templates are the shipped ones.
  ASSERT_TRUE(root_.write(home_ + "/.portal", "0\tLayout\t0\t0\t0\t0\t0\n1\tALL_MBOX_INFO\t1\t0\t0\t0\t0\n"));
  ::sleep(3);  // longer than platform::kSettleSeconds
  // Lists the inode of every entry in tmp/<store>. The same list after a later request means that
  // no kept file was replaced. The error_code overload gives an empty list when the directory is
  // missing, rather than throwing.
  const auto kept_files = [&](const char* store) {
    std::vector<ino_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.path() + "/tmp/" + store, ec)) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0) out.push_back(st.st_ino);
    }
    return out;
  };
  const CgiResponse first = get("deskfeed", "cmd=allmboxinfo");
  ASSERT_EQ(first.exit_status(), 0) << first.process.err;
  // The first request must leave exactly one kept summary.
  const std::vector<ino_t> kept = kept_files("panels");
  ASSERT_EQ(kept.size(), 1u);
  const CgiResponse second = get("deskfeed", "cmd=allmboxinfo");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(kept_files("panels"), kept) << "sent from the kept file, not drawn and kept again";
  const auto rows = lines_of(second.body);
  ASSERT_GE(rows.size(), 2u);
  // Only @.a was published, so it shows b1 and @.b shows b0.
  EXPECT_NE(std::find(rows.begin(), rows.end(), "@.a|a|0/0/0||nust|b1"), rows.end()) << second.body;
  EXPECT_NE(std::find(rows.begin(), rows.end(), "@.b|b|0/0/0||nust|b0"), rows.end()) << second.body;

  // The page: drawn and kept whole, then sent from its kept file with the
  // same header.
  const CgiResponse drawn = page();
  ASSERT_EQ(drawn.exit_status(), 0) << drawn.process.err;
  // Drawing the page keeps exactly one file in the pages store.
  const std::vector<ino_t> kept_page = kept_files("pages");
  ASSERT_EQ(kept_page.size(), 1u);
  const CgiResponse sent = page();
  EXPECT_EQ(sent.exit_status(), 0);
  // Compares the whole process output, headers included, not just the body.
  EXPECT_EQ(sent.process.out, drawn.process.out);
  EXPECT_EQ(kept_files("pages"), kept_page) << "sent from the kept page, not drawn and kept again";
  EXPECT_NE(sent.body.find("@.a|a|0/0/0| 0.00|n2u2s2t2|b11"), std::string::npos) << sent.body;
  EXPECT_NE(sent.header("Content-Type").value_or("").find("text/html"), std::string::npos);

  // Publishing @.b changes what the summary is drawn from; both the feed and the page are then
  // expected to show @.b as b1.
  ASSERT_TRUE(root_.admin_ok({"folder", "publish", "ann", "@.b", "on"}));
  const auto changed = lines_of(get("deskfeed", "cmd=allmboxinfo").body);
  EXPECT_NE(std::find(changed.begin(), changed.end(), "@.b|b|0/0/0||nust|b1"), changed.end());
  EXPECT_NE(page().body.find("@.b|b|0/0/0| 0.00|n2u2s2t2|b11"), std::string::npos);
}

// No fragment is replaced, so the shipped templates draw all three panels.
TEST_F(MailPanels, ShippedTemplatesEscapeAndMark) {
  ASSERT_TRUE(root_.admin_ok({"folder", "add", "ann", "@.rd", "R&D <b>"}));
  ASSERT_TRUE(root_.admin_ok({"folder", "publish", "ann", "@.rd", "on"}));
  ASSERT_TRUE(root_.admin_ok({"quota", "set", "ann", "100000"}));
  ASSERT_TRUE(root_.admin_ok({"docs", "used", "ann", "10240000"}));
  set_folder("@", 3, 1, 50000);
  ASSERT_TRUE(root_.admin_ok({"login", "record", "ann", "--type", "64", "--addr", "198.51.100.7", "--time", "1700000000"}));
  ASSERT_TRUE(root_.write(home_ + "/.portal", "0\tLayout\t0\t0\t0\t0\t0\n1\tALL_MBOX_INFO\t1\t0\t0\t0\t0\n"
                                              "2\tCAPACITY\t2\t0\t0\t0\t0\n3\tUSER_LOG\t3\t0\t0\t0\t0\n"));
  const CgiResponse r = page();
  ASSERT_EQ(r.exit_status(), 0) << r.process.err;
  // The folder title must come out escaped and be followed by the public badge, and a raw "<b>"
  // must appear nowhere in the body.
  EXPECT_NE(r.body.find("R&amp;D &lt;b&gt; <span class=\"badge badge-public\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("<b>"), std::string::npos);
  // 10240000 bytes against a 100000 KB quota gives the 10.00 doc segment.
  EXPECT_NE(r.body.find("class=\"capacity-seg seg-doc\" data-length=\"10.00\" style=\"width: 10.00%\""),
            std::string::npos);
  EXPECT_NE(r.body.find("<td><time>2023/11/14 22:13:20</time></td>"), std::string::npos);
  EXPECT_NE(r.body.find("<td>Web sign-in</td>"), std::string::npos);
  EXPECT_EQ(r.body.find("userlog-diagnosis"), std::string::npos);  // off unless the host switches it on
  // Each deskfeed command must succeed with an HTML body of more than 200 bytes.
  for (const char* cmd : {"allmboxinfo", "capacity", "alllogininfo"}) {
    const CgiResponse feed = get("deskfeed", std::string("cmd=") + cmd);
    EXPECT_EQ(feed.exit_status(), 0) << cmd << feed.body;
    EXPECT_NE(feed.header("Content-Type").value_or("").find("text/html"), std::string::npos) << cmd;
    EXPECT_GT(feed.body.size(), 200u) << cmd;
  }
}

// ---------------------------------------------------------------- login log

TEST_F(MailPanels, RareNetworkAtBothTypeLevels) {
  ASSERT_TRUE(root_.add_user("bob"));
  const auto bob = root_.open_session("bob");
  // Bob's zone puts his times one hour after ann's: 22:15:00 becomes 23:15:00.
  ASSERT_TRUE(root_.set_pref("bob", "timezone", "Europe/Berlin"));
  // Ten sign-ins from one network and one from another: web sign-ins (64)
  // for ann, sign-ins of type 1 for bob.
  for (const auto& [user, type] : {std::pair<std::string, std::string>{"ann", "64"}, {"bob", "1"}}) {
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(root_.admin_ok({"login", "record", user, "--type", type, "--addr", "10.1.2.3", "--time",
                                  std::to_string(1700000000 + i)}));
    ASSERT_TRUE(root_.admin_ok({"login", "record", user, "--type", type, "--addr", "192.168.7.9", "--addr2",
                                "172.16.0.5", "--time", "1700000100"}));
  }
  set_conf("SPS_LOGIN_LOG_DIAGNOSIS_UI=1");
  use_page({"USER_LOG"});
  use_page({"USER_LOG"}, "bob");
  use_template("portal_userlog_xml.dat", kUserLogTemplate);
  // Only the newest record of each network is listed, newest first: 1700000100 is 22:15:00 and
  // 1700000009 is 22:13:29. Only the rare network gets an S line.
  EXPECT_EQ(lines_of(page().body), (std::vector<std::string>{
                                       "diag1",
                                       "I 64/64 2023/11/14 22:15:00 192.168.7.9 [172.16.0.5] h2",
                                       "I 64/64 2023/11/14 22:13:29 10.1.2.3 [] h2",
                                       "S 64 192.168.7.9 f1 h1",
                                   }));
  // Types below 64 are never diagnosed; bob's times are in his own zone.
  EXPECT_EQ(lines_of(get("deskview", "cmd=show", &bob).body),
            (std::vector<std::string>{"diag1", "I 1/1 2023/11/14 23:15:00 192.168.7.9 [172.16.0.5] h2",
                                      "I 1/1 2023/11/14 23:13:29 10.1.2.3 [] h2"}));
  // deskfeed has no $swtype.
  EXPECT_EQ(lines_of(get("deskfeed", "cmd=alllogininfo").body)[1],
            "I 64/ 2023/11/14 22:15:00 192.168.7.9 [172.16.0.5] h2");
}

TEST_F(MailPanels, FullFileShortFilesAndOddTypes) {
  use_page({"USER_LOG"});
  use_template("portal_userlog_xml.dat", kUserLogTemplate);
  set_conf("SPS_LOGIN_LOG_DIAGNOSIS_UI=1");
  std::string full;
  for (int p = 0; p < 200; ++p) full += bytes_of(login(ip(10, 1, 0, 1), p < 100 ? 64 : 65, 1700000000 + p));
  // Overwrites the 16-byte slot p with the given record.
  auto put = [&full](int p, const platform::LoginRecord& r) { full.replace(static_cast<size_t>(p) * 16, 16, bytes_of(r)); };
  put(98, {});                                                  // an empty slot among the latest
  put(199, login(ip(192, 168, 7, 9), -56, 1700000199));          // type byte 0xC8: shown, never diagnosed
  put(150, login(ip(192, 168, 1, 1), 65, 1700000150));           // a failed sign-in from a rare network
  // Extra bytes after the 200 slots do not change the result. Slot 99 (1700000099, 22:14:59) is
  // the newest type 64 because slot 98 is empty. Slot 198 (22:16:38) is the newest type 65 from
  // 10.1.0.1.
  ASSERT_TRUE(root_.write(home_ + "/userlogin.log", full + "trailing bytes"));
  EXPECT_EQ(lines_of(page().body), (std::vector<std::string>{
                                       "diag1",
                                       "I 64/64 2023/11/14 22:14:59 10.1.0.1 [] h2",
                                       "I -56/-56 2023/11/14 22:16:39 192.168.7.9 [] h2",
                                       "I 65/65 2023/11/14 22:16:38 10.1.0.1 [] h2",
                                       "S 65 192.168.1.1 f1 h1",
                                   }));
  // 98 records: none of the four positions; 99: only position 98.
  ASSERT_TRUE(root_.write(home_ + "/userlogin.log", full.substr(0, 98 * 16)));
  EXPECT_EQ(lines_of(page().body), (std::vector<std::string>{"diag1"}));
  ASSERT_TRUE(root_.write(home_ + "/userlogin.log", full.substr(0, 97 * 16) + bytes_of(login(ip(10, 1, 0, 1))) +
                                                        bytes_of(login(ip(10, 1, 0, 2), 64, 1700000098))));
  EXPECT_EQ(lines_of(page().body), (std::vector<std::string>{"diag1", "I 64/64 2023/11/14 22:14:58 10.1.0.2 [] h2"}));
}

TEST_F(MailPanels, SuspicionListSettings) {
  use_page({"USER_LOG"});
  // A one-line template: the diag flag, then each suspicious network with its first mark.
  use_template("portal_userlog_xml.dat", "diag{{$ifShowDiagnosis}}{{loop $lpSuspicion}} {{$addr1}}/{{$ifFirstSuspiciousLog}}{{/loop}}\n");
  // Ten from a usual network, then five from five rare ones, the newest at
  // position 99.
  std::string data(85 * 16, '\0');
  // 85 zero slots come first, so the ten usual records take slots 85 to 94 and the five rare ones
  // (192.n.0.9) take slots 95 to 99.
  for (int i = 0; i < 10; ++i) data += bytes_of(login(ip(10, 1, 2, 3)));
  for (uint32_t n = 1; n <= 5; ++n) data += bytes_of(login(ip(192, n, 0, 9)));
  ASSERT_TRUE(root_.write(home_ + "/userlogin.log", data));
  // The three newest rare networks, newest first; only the first is marked 1.
  const std::string all3 = " 192.5.0.9/1 192.4.0.9/2 192.3.0.9/2";
  // A limit that is absent, empty or negative shows three; 0 shows none; 9 shows all five there
  // are. Diagnosis 2 or absent prints diag2 but still lists three.
  const struct {
    std::string diagnosis;  // SPS_LOGIN_LOG_DIAGNOSIS_UI, "-" for absent
    std::string limit;      // MAX_NUM_SHOW_HEAVY_SUSPICION, "-" for absent
    std::string shown;
  } cases[] = {
      {"1", "-", "diag1" + all3},
      {"1", "", "diag1" + all3},
      {"1", "-5", "diag1" + all3},
      {"1", "0", "diag1"},
      {"1", "2", "diag1 192.5.0.9/1 192.4.0.9/2"},
      {"1", "9", "diag1" + all3 + " 192.2.0.9/2 192.1.0.9/2"},
      {"2", "-", "diag2" + all3},
      {"-", "-", "diag2" + all3},
  };
  // Both config files are rewritten for every case, so no setting is carried over from the case
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnosis + " / " + c.limit);
    set_conf(c.diagnosis == "-" ? "" : "SPS_LOGIN_LOG_DIAGNOSIS_UI=" + c.diagnosis);
    ASSERT_TRUE(root_.write("etc/login_statistic.conf",
                            c.limit == "-" ? "" : "MAX_NUM_SHOW_HEAVY_SUSPICION=" + c.limit + "\n"));
    EXPECT_EQ(lines_of(page().body), std::vector<std::string>{c.shown});
  }
}

// A user with 200 folders of the large account: every counter comes from the
// one read of the folder list, and no folder costs a look at its own files
// unless the cache or an existing .mfp file may mark it published.
TEST_F(MailPanels, TwoHundredFoldersWithOneReadOfTheFolderList) {
  // The test needs strace to count the program's file calls; without it the test is skipped.
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ASSERT_TRUE(root_.admin_ok({"demo-seed", "big", "--large", "--messages", "20", "--folders", "200"}));
  const auto big = root_.open_session("big");
  const std::string trace = root_.path() + "/trace.txt";
  const std::string wrapper = root_.path() + "/deskfeed-traced";
  // The wrapper runs deskfeed under strace, following forks, and records only open- and
  // stat-family calls into trace.txt.
  ASSERT_TRUE(root_.write(wrapper, "#!/bin/sh\nexec /usr/bin/strace -f -qq -o " + trace +
                                       " -e trace=open,openat,stat,lstat,newfstatat,statx,access,faccessat " +
                                       testsupport::bin_dir() + "/deskfeed\n"));
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  auto req = root_.request(wrapper, &big);
  req.query = "cmd=allmboxinfo";
  req.extra_env = {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}};  // no leak check under ptrace
  const CgiResponse r = testsupport::run_cgi(req);
  const std::string calls = root_.read(trace).value_or("");
  // A trace with neither execve nor any /usr/ path means strace recorded nothing here, so the test
  // is skipped rather than failed.
  if (calls.find("execve") == std::string::npos && calls.find("/usr/") == std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << r.process.err;
  ASSERT_EQ(r.exit_status(), 0) << r.process.err;
  // At least 205 lines are expected for the 200 folder rows plus the rest of the panel.
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n') >= 205, true);
  // The search restarts one character after each match, so overlapping matches are counted too.
  auto count = [&calls](std::string_view what) {
    int n = 0;
    for (size_t at = calls.find(what); at != std::string::npos; at = calls.find(what, at + 1)) ++n;
    return n;
  };
  // One open of the list (the safe open's identity check looks at the path
  // once more, without opening it).
  EXPECT_EQ(count("/.folders\", O_"), 1) << calls;
  // Eight folders are published (every 25th): only they are looked at.
  EXPECT_EQ(count(".DIR\""), 8);
  EXPECT_EQ(count(".mfp\""), 0);  // all of them are in the cache
  // Folder k holds k % 13 messages; every 25th is published.
  for (const auto& [folder, cells] : std::map<std::string, std::string>{
           {"@.f025", "<span class=\"badge badge-public\" title=\"Published as a public page\">Public</span></th><td class=\"num\">12</td>"},
           {"@.f024", "Projects 24</th><td class=\"num\">11</td>"}}) {
    // Finds the folder's row by its data-folder attribute and searches only up to the next </tr>.
    // For example, 25 % 13 = 12 messages with the badge, and 24 % 13 = 11.
    const size_t row = r.body.find("data-folder=\"" + folder + "\"");
    ASSERT_NE(row, std::string::npos) << folder;
    EXPECT_NE(r.body.substr(row, r.body.find("</tr>", row) - row).find(cells), std::string::npos) << folder;
  }
}

// ---------------------------------------------------------------- operator tool

TEST_F(MailPanels, OperatorCommandsRefuseWhatTheyCannotRecord) {
  // Expected exit status: 2 for the missing --type and for "yes" as the switch value, 1 for every
  // other refused value, user or folder.
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"login", "record", "ann", "--type", "0", "--addr", "10.1.2.3"}, 1},
      {{"login", "record", "ann", "--type", "256", "--addr", "10.1.2.3"}, 1},
      {{"login", "record", "ann", "--type", "64", "--addr", "10.1.2"}, 1},
      {{"login", "record", "ann", "--type", "64", "--addr", "10.1.2.3", "--addr2", "::1"}, 1},
      {{"login", "record", "ann", "--type", "64", "--addr", "10.1.2.3", "--time", "4294967296"}, 1},
      {{"login", "record", "nobody", "--type", "64", "--addr", "10.1.2.3"}, 1},
      {{"login", "record", "ann", "--addr", "10.1.2.3"}, 2},
      {{"quota", "set", "ann", "-1"}, 1},
      {{"quota", "set", "ann", "2147483648"}, 1},
      {{"quota", "set", "nobody", "10"}, 1},
      {{"docs", "used", "ann", "12abc"}, 1},
      {{"docs", "used", "../ann", "12"}, 1},
      {{"folder", "publish", "ann", "@.trash", "on"}, 1},
      {{"folder", "publish", "ann", "@.missing", "on"}, 1},
      {{"folder", "publish", "ann", "../../etc", "on"}, 1},
      {{"folder", "publish", "ann", "@", "yes"}, 2},
  };
  for (const auto& c : cases) {
    const auto r = root_.admin(c.args);
    // The failure message names the first and last argument and adds the tool's stderr.
    EXPECT_EQ(r.exit_status, c.status) << c.args[0] << " " << c.args[c.args.size() - 1] << r.err;
  }
  // None of the refused commands may leave a file behind.
  EXPECT_FALSE(root_.exists(home_ + "/userlogin.log"));
  EXPECT_FALSE(root_.exists(home_ + "/.quota"));
  EXPECT_FALSE(root_.exists(home_ + "/dc"));
  EXPECT_FALSE(root_.exists(home_ + "/folder_pub/folder_pub_cache"));
  // Type 200 is the signed byte -56.
  ASSERT_TRUE(root_.admin_ok({"login", "record", "ann", "--type", "200", "--addr", "10.1.2.3", "--failed"}));
  // 200 stored as a byte is 0xC8; the test expects it at the start of slot 199, the last of the
  // 200 16-byte slots.
  EXPECT_EQ(static_cast<unsigned char>(root_.read(home_ + "/userlogin.log")->at(199 * 16)), 0xC8);
}

}  // namespace
