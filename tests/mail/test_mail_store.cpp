// The folder list, the mailbox index and delivery into the Maildir store,
// against a scratch root; the byte layout is checked in the files themselves.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../unit/scoped_root.h"
#include "platform/charset.h"
#include "platform/folder.h"
#include "platform/mbx.h"

namespace fs = std::filesystem;

namespace {

class MailStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("usr/ann/.account", "level=0\n");
    root_.write("usr/bob/.account", "level=0\n");
  }
  static MBX_NewMessage msg(std::string_view subject, int charset = MLC_UTF8) {
    MBX_NewMessage m;
    m.subject = subject;
    m.subject_charset = charset;
    m.from = "bob@example.org";
    return m;
  }
  static std::vector<MBX_IdxEntry> list(std::string_view folder, long first, long last, int order,
                                        int* status = nullptr) {
    MBX_Handle h;
    std::vector<MBX_IdxEntry> out;
    int count = -1;
    const int rc = MBX_Open(h, "ann", folder, MBX_READ);
    if (status) *status = rc;
    if (rc == 0) {
      EXPECT_EQ(MBX_IdxListGet(h, first, last, order, out, count), 0);
      EXPECT_EQ(count, static_cast<int>(out.size()));
    }
    MBX_Close(h);
    return out;
  }
  static size_t files_in(const std::string& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  ScopedRoot root_;
};

}  // namespace

TEST_F(MailStore, FolderIds) {
  for (std::string_view ok : {"@", "@.sent", "@.a", "@.Work-2024_x+y.z", "@.a.b", "@.x."})
    EXPECT_TRUE(platform::valid_folder_id(ok)) << ok;
  for (std::string_view bad : {"", "@.", "@..", "@...x", "@.a..b", "@./x", "@.a/b", "../x", "x", "@x", ".@",
                               "@.a b", "@.é", "@.a\n", "@@", "#.a"})
    EXPECT_FALSE(platform::valid_folder_id(bad)) << bad;
  EXPECT_FALSE(platform::valid_folder_id("@." + std::string(62, 'a')));
  EXPECT_TRUE(platform::valid_folder_id("@." + std::string(61, 'a')));
}

// A record's counters: each at most INT32_MAX, the size in kilobytes rounded
// up, the same from folder_counts (the list's records) and count_mails2; a
// record without a valid id gives -1 there and leaves the counters alone.
TEST_F(MailStore, CountersOfARecord) {
  namespace fmt = platform::mailfmt;
  const struct {
    uint32_t count;
    uint64_t bytes;
    int want_count;
    int want_kb;
  } cases[] = {
      {0, 0, 0, 0}, {3, 1, 3, 1}, {7, 1024, 7, 1}, {7, 1025, 7, 2}, {UINT32_MAX, (uint64_t{1} << 41) + 1, INT32_MAX, INT32_MAX},
      // A byte count at the top of its range rounds up without wrapping.
      {1, UINT64_MAX, 1, INT32_MAX}, {1, UINT64_MAX - 1023, 1, INT32_MAX},
  };
  for (const auto& c : cases) {
    FolderRecord r;
    platform::be::put_text<fmt::Folder::Id>(r.raw, "@.x");
    platform::be::put<fmt::Folder::Messages>(r.raw, c.count);
    platform::be::put<fmt::Folder::Unread>(r.raw, c.count);
    platform::be::put<fmt::Folder::Fresh>(r.raw, c.count);
    platform::be::put<fmt::Folder::Bytes>(r.raw, c.bytes);
    int messages = -1, unread = -1, fresh = -1, kb = -1;
    ASSERT_EQ(count_mails2("ann", r, messages, unread, fresh, kb, 0), 0);
    EXPECT_EQ(std::vector<int>({messages, unread, fresh, kb}),
              std::vector<int>({c.want_count, c.want_count, c.want_count, c.want_kb}));
    const platform::FolderCounts f = platform::folder_counts(r);
    EXPECT_EQ(std::vector<int>({f.messages, f.unread, f.fresh, f.size_kb}),
              std::vector<int>({c.want_count, c.want_count, c.want_count, c.want_kb}));
  }
  int messages = -1, unread = -1, fresh = -1, kb = -1;
  EXPECT_EQ(count_mails2("ann", folder_get("ann", "../x"), messages, unread, fresh, kb, 0), -1);
  EXPECT_EQ(std::vector<int>({messages, unread, fresh, kb}), std::vector<int>({-1, -1, -1, -1}));
}

TEST_F(MailStore, SystemFoldersFirstThenOwnFoldersInFileLayout) {
  int count = 0;
  auto all = folder_load_all("ann", count, 0, 0, 0);
  ASSERT_EQ(count, 5);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(all[i].id(), kSystemFolders[i]);
  EXPECT_EQ(folder_get("ann", "@").title(), "Inbox");
  EXPECT_FALSE(fs::exists(root_.path("usr/ann/.folders")));  // reading writes nothing

  const std::string big5_title = "\xa4\xa4\xa4\xe5";
  EXPECT_EQ(platform::folder_add("ann", "@.work", big5_title, MLC_BIG5, 1), 0);
  EXPECT_TRUE(fs::is_directory(root_.path("usr/ann/@.work.DIR/new")));
  EXPECT_EQ(platform::folder_add("ann", "@.work", "Again", MLC_UTF8, 0), -2);
  EXPECT_EQ(platform::folder_add("ann", "@.trash", "Mine", MLC_UTF8, 0), -2);
  EXPECT_EQ(platform::folder_add("ann", "@.a/b", "x", MLC_UTF8, 0), -1);
  EXPECT_EQ(platform::folder_add("ann", "@.long", std::string(42, 'x'), MLC_UTF8, 0), -1);
  EXPECT_EQ(platform::folder_add("ann", "@.cs", "x", 99, 0), -1);
  EXPECT_EQ(platform::folder_add("nobody", "@.x", "x", MLC_UTF8, 0), -3);
  EXPECT_EQ(platform::folder_add("ann", "@.long", std::string(41, 'x'), MLC_UTF8, 0), 0);

  all = folder_load_all("ann", count, 0, 0, 0);
  ASSERT_EQ(count, 7);
  EXPECT_EQ(all[5].id(), "@.work");
  EXPECT_EQ(all[5].title(), big5_title);
  EXPECT_EQ(all[5].flag(), 1);
  EXPECT_EQ(all[5].title_charset(), MLC_BIG5);
  EXPECT_EQ(all[6].title(), std::string(41, 'x'));
  // The records as they lie in memory and in the file: 292-byte stride,
  // id at 0, title at 64, flag at 106, title charset at 233.
  const auto* base = reinterpret_cast<const unsigned char*>(all.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(base + 5 * 292 + 64)), big5_title);
  EXPECT_EQ(base[5 * 292 + 106], 1);
  EXPECT_EQ(base[5 * 292 + 233], MLC_BIG5);
  const std::string file = root_.read("usr/ann/.folders");
  ASSERT_EQ(file.size(), 32u + 7 * 292);
  EXPECT_EQ(file.substr(32 + 5 * 292, 7), std::string("@.work\0", 7));
  EXPECT_EQ(file.substr(32 + 5 * 292 + 64, 4), big5_title);
  EXPECT_EQ(static_cast<unsigned char>(file[32 + 5 * 292 + 233]), MLC_BIG5);

  // Unknown and invalid folders still give a record, without title.
  EXPECT_EQ(folder_get("ann", "@.none").id(), "@.none");
  EXPECT_EQ(folder_get("ann", "@.none").title(), "");
  EXPECT_EQ(folder_get("ann", "../x").id(), "");
  EXPECT_EQ(folder_load_all("nobody", count, 0, 0, 0).size(), 0u);
  EXPECT_EQ(count, 0);
}

// Lists as other writers may have left them: repeated ids, an invalid one,
// stored system records (the first of each wins, in the system folders'
// place), and a count that promises more than the file holds. A list that
// starts with the system folders in their order is settled where it lies,
// any other is rearranged; both give the same kind of list.
TEST_F(MailStore, StoredListKeepsEachFolderOnceAndStoredSystemRecordsWin) {
  ASSERT_EQ(platform::folder_add("ann", "@.a", "A", MLC_UTF8, 0), 0);
  ASSERT_EQ(platform::folder_add("ann", "@.b", "B", MLC_UTF8, 0), 0);
  const std::string file = root_.read("usr/ann/.folders");
  ASSERT_EQ(file.size(), 32u + 7 * 292);
  const auto rec = [&](size_t i, std::string_view title = {}) {
    std::string r = file.substr(32 + i * 292, 292);
    if (!title.empty()) r.replace(64, title.size() + 1, std::string(title) + '\0');
    return r;
  };
  std::string bad = rec(5);
  bad.replace(0, 5, std::string("../x\0", 5));
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* what;
    std::vector<std::string> stored;
    Rows want;
  } cases[] = {
      {"system folders after the others",
       {rec(6), bad, rec(5), rec(6, "B2"), rec(0, "Box"), rec(0, "Box2"), rec(5, "A2")},
       {{"@", "Box"}, {"@.sent", "Sent"}, {"@.draft", "Drafts"}, {"@.trash", "Trash"}, {"@.spam", "Spam"},
        {"@.b", "B"}, {"@.a", "A"}}},
      {"system folders first, in their order",
       {rec(0, "Box"), rec(1), rec(2), rec(3), rec(4), rec(5), bad, rec(6), rec(5, "A2"), rec(0, "Box2"),
        rec(3, "Bin")},
       {{"@", "Box"}, {"@.sent", "Sent"}, {"@.draft", "Drafts"}, {"@.trash", "Trash"}, {"@.spam", "Spam"},
        {"@.a", "A"}, {"@.b", "B"}}},
      {"one system folder added at the end",
       {rec(0, "Box"), rec(1), rec(2), rec(3), rec(5), rec(6), rec(4, "Junk"), rec(4, "Junk2")},
       {{"@", "Box"}, {"@.sent", "Sent"}, {"@.draft", "Drafts"}, {"@.trash", "Trash"}, {"@.spam", "Junk"},
        {"@.a", "A"}, {"@.b", "B"}}},
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].what);
    std::string changed = file.substr(0, 32);
    changed[15] = static_cast<char>(cases[c].stored.size() + 3);  // count beyond the records present
    for (const auto& r : cases[c].stored) changed += r;
    const std::string user = "u" + std::to_string(c);
    root_.write("usr/" + user + "/.account", "level=0\n");
    root_.write("usr/" + user + "/.folders", changed);

    std::vector<FolderRecord> parsed;
    ASSERT_EQ(platform::parse_folder_list(changed, parsed), 0);
    int count = 0;
    const std::vector<FolderRecord> all = folder_load_all(user, count, 0, 0, 0);
    for (const std::vector<FolderRecord>* list : std::array<const std::vector<FolderRecord>*, 2>{&parsed, &all}) {
      Rows got;
      for (size_t i = 0; i < list->size(); ++i) {
        const FolderRecord& r = (*list)[i];
        got.emplace_back(r.id(), r.title());
        EXPECT_EQ(r.raw[107], i < 5 ? 1 : 0) << r.id();  // system folder or the user's own
      }
      EXPECT_EQ(got, cases[c].want);
    }
    EXPECT_EQ(parsed[5].title_charset(), MLC_UTF8);
  }
  std::vector<FolderRecord> parsed;
  EXPECT_EQ(platform::parse_folder_list("WMFL", parsed), -1);
  EXPECT_EQ(parsed.size(), 5u);
}

// The mail size sums each listed folder once, the first stored record of
// an id, leaving out invalid ids and folders flagged not to count; read a
// few pages at a time, it must agree with the list the process keeps.
TEST_F(MailStore, MailSizeSumsEachListedFolderOnce) {
  namespace fmt = platform::mailfmt;
  const auto record = [](std::string_view id, uint64_t bytes, uint8_t flag = 0) {
    FolderRecord r;
    platform::be::put_text<fmt::Folder::Id>(r.raw, id);
    platform::be::put<fmt::Folder::Bytes>(r.raw, bytes);
    platform::be::put<fmt::Folder::Flag>(r.raw, flag);
    return std::string(reinterpret_cast<const char*>(r.raw.data()), r.raw.size());
  };
  // 70 folders of 1 KB each, spread over several pieces of the read; the
  // repeats and the invalid record lie in a later piece than the first ones.
  std::vector<std::string> stored;
  for (int i = 0; i < 70; ++i) stored.push_back(record("@.f" + std::to_string(i), 1000));
  stored.push_back(record("@.f3", 50 * 1024));      // a repeat: the first record counts
  stored.push_back(record("@.big", 7 * 1024 + 1));  // 8 KB
  stored.push_back(record("@.skip", 900 * 1024, 1));  // flagged not to count
  stored.push_back(record("../x", 900 * 1024));     // not a folder id
  stored.push_back(record("@", 3 * 1024));          // the inbox, stored after the others
  stored.push_back(record("@", 80 * 1024));         // and repeated
  const int64_t want = 70 + 8 + 3;

  platform::be::Bytes<fmt::FolderListHeader::kSize> h{};
  platform::be::put_raw<fmt::FolderListHeader::Magic>(h, fmt::FolderListHeader::kMagic);
  platform::be::put<fmt::FolderListHeader::Version>(h, fmt::FolderListHeader::kVersion);
  platform::be::put<fmt::FolderListHeader::RecordSize>(h, fmt::Folder::kSize);
  platform::be::put<fmt::FolderListHeader::Count>(h, static_cast<uint32_t>(stored.size()));
  std::string file(reinterpret_cast<const char*>(h.data()), h.size());
  for (const auto& r : stored) file += r;
  root_.write("usr/bob/.folders", file);

  const platform::MailHome bob = platform::mail_home("bob");
  EXPECT_EQ(platform::listed_mail_kb(bob), want);  // read in pieces
  int64_t kept = 0;
  for (const FolderRecord& r : platform::folder_list(bob))
    if (!(r.flag() & 1)) kept += platform::folder_counts(r).size_kb;
  EXPECT_EQ(kept, want);
  EXPECT_EQ(platform::listed_mail_kb(bob), want);  // from the kept list
  // No list, an unknown user, a list that is not one: nothing counted.
  EXPECT_EQ(platform::listed_mail_kb(platform::mail_home("ann")), 0);
  EXPECT_EQ(platform::listed_mail_kb(platform::mail_home("nobody")), 0);
  root_.write("usr/ann/.folders", "WMFL");
  EXPECT_EQ(platform::listed_mail_kb(platform::mail_home("ann")), 0);
}

TEST_F(MailStore, FolderListIsLookedAtOncePerRequestAndOwnChangesShow) {
  const auto ids = [] {
    std::vector<std::string> out;
    for (const FolderRecord& r : platform::folder_list("ann"))
      if (r.id().starts_with("@.x")) out.emplace_back(r.id());
    return out;
  };
  platform::begin_served_request();
  ASSERT_EQ(platform::folder_add("ann", "@.xa", "A", MLC_UTF8, 0), 0);
  EXPECT_EQ(ids(), std::vector<std::string>({"@.xa"}));
  const std::string before = root_.read("usr/ann/.folders");
  ASSERT_EQ(platform::folder_add("ann", "@.xb", "B", MLC_UTF8, 0), 0);
  EXPECT_EQ(ids(), std::vector<std::string>({"@.xa", "@.xb"})) << "the request's own change";
  root_.write("usr/ann/.folders", before);  // another process takes @.xb away
  EXPECT_EQ(ids(), std::vector<std::string>({"@.xa", "@.xb"})) << "one list within a request";
  platform::begin_served_request();
  EXPECT_EQ(ids(), std::vector<std::string>({"@.xa"})) << "the next request reads it again";
  platform::end_served_request();
}

TEST_F(MailStore, DeliveryWritesMaildirIndexAndCounters) {
  const std::string dir = root_.path("usr/ann/@.DIR");
  for (int i = 1; i <= 3; ++i) {
    const std::string body = "Subject: s" + std::to_string(i) + "\n\n" + std::string(600 * i, 'x') + "\n";
    MBX_IdxEntry stored;
    ASSERT_EQ(MBX_MsgAppend("ann", "@", body, msg("s" + std::to_string(i)), &stored), 0);
    EXPECT_EQ(stored.uid(), static_cast<uint32_t>(i));
    EXPECT_EQ(root_.read("usr/ann/@.DIR/new/" + std::string(stored.file_name())), body);
  }
  EXPECT_EQ(files_in(dir + "/new"), 3u);
  EXPECT_EQ(files_in(dir + "/tmp"), 0u);
  EXPECT_TRUE(fs::is_directory(dir + "/cur"));

  auto newest = list("@", 0, 5, 1);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0].subject(), "s3");
  EXPECT_EQ(newest[2].subject(), "s1");
  EXPECT_EQ(newest[0].from(), "bob@example.org");
  auto oldest = list("@", 1, 1, 0);
  ASSERT_EQ(oldest.size(), 1u);
  EXPECT_EQ(oldest[0].subject(), "s2");
  EXPECT_TRUE(list("@", 3, 10, 1).empty());
  EXPECT_TRUE(list("@", 0, -1, 1).empty());

  // Index layout: 64-byte header, 296-byte entries, charset at 12, subject at 180.
  const std::string index = root_.read("usr/ann/@.DIR/.index");
  ASSERT_EQ(index.size(), 64u + 3 * 296);
  EXPECT_EQ(index.substr(64 + 296 + 180, 3), std::string("s2\0", 3));
  EXPECT_EQ(static_cast<unsigned char>(index[64 + 296 + 12]), MLC_UTF8);

  int count = 0;
  const auto all = folder_load_all("ann", count, 0, 0, 0);
  int messages = -1, unread = -1, fresh = -1, kb = -1;
  ASSERT_EQ(count_mails2("ann", all[0], messages, unread, fresh, kb, getlast_login("ann")), 0);
  EXPECT_EQ(messages, 3);
  EXPECT_EQ(unread, 3);
  EXPECT_EQ(fresh, 3);
  const size_t bytes = 3 * (std::string("Subject: sN\n\n\n").size()) + 600 * 6;
  EXPECT_EQ(kb, static_cast<int>((bytes + 1023) / 1024));
  ASSERT_EQ(count_mails2("ann", all[1], messages, unread, fresh, kb, 0), 0);
  EXPECT_EQ(messages, 0);
  EXPECT_EQ(kb, 0);
}

TEST_F(MailStore, SubjectsAreCutOnCharacterBoundaries) {
  std::string utf8;
  for (int i = 0; i < 60; ++i) utf8 += "中";  // 180 bytes
  MBX_IdxEntry e;
  ASSERT_EQ(MBX_MsgAppend("ann", "@", "x", msg(utf8), &e), 0);
  EXPECT_EQ(e.subject(), utf8.substr(0, 114));  // 38 whole characters

  std::string jis = "\x1b$B";
  for (int i = 0; i < 80; ++i) jis += "%F";
  jis += "\x1b(B";
  ASSERT_EQ(MBX_MsgAppend("ann", "@", "x", msg(jis, MLC_ISO_2022_JP), &e), 0);
  EXPECT_LE(e.subject().size(), 115u);
  EXPECT_EQ(e.subject().substr(e.subject().size() - 3), "\x1b(B");
  EXPECT_EQ(e.subject_charset(), MLC_ISO_2022_JP);
}

TEST_F(MailStore, ForeignAndInvalidFoldersOpenNothing) {
  ASSERT_EQ(MBX_MsgAppend("bob", "@", "x", msg("bob's")), 0);
  int status = 0;
  for (std::string_view bad : {"../bob/@", "@/../../bob/@", "/etc", "@.."}) {
    EXPECT_TRUE(list(bad, 0, 5, 1, &status).empty()) << bad;
    EXPECT_EQ(status, -1) << bad;
    EXPECT_EQ(MBX_MsgAppend("ann", bad, "x", msg("x")), -1) << bad;
  }
  EXPECT_TRUE(list("@.nofolder", 0, 5, 1, &status).empty());
  EXPECT_EQ(status, -2);
  EXPECT_EQ(MBX_MsgAppend("ann", "@.nofolder", "x", msg("x")), -2);
  EXPECT_FALSE(fs::exists(root_.path("usr/ann/@.nofolder.DIR")));
  // An existing folder without mail opens empty.
  EXPECT_TRUE(list("@.spam", 0, 5, 1, &status).empty());
  EXPECT_EQ(status, 0);
}

TEST_F(MailStore, DamagedIndexIsRefusedAndLeavesNoMessageBehind) {
  ASSERT_EQ(MBX_MsgAppend("ann", "@", "one", msg("one")), 0);
  const std::string good = root_.read("usr/ann/@.DIR/.index");
  std::string too_many = good;
  too_many[19] = 2;  // the record count says two entries, the file holds one
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  for (const std::string& damaged : {too_many, bad_magic, good.substr(0, 40)}) {
    root_.write("usr/ann/@.DIR/.index", damaged);
    int status = 0;
    EXPECT_TRUE(list("@", 0, 5, 1, &status).empty());
    EXPECT_EQ(status, -3);
    EXPECT_EQ(MBX_MsgAppend("ann", "@", "two", msg("two")), -3);
    EXPECT_EQ(files_in(root_.path("usr/ann/@.DIR/new")), 1u);
    EXPECT_EQ(files_in(root_.path("usr/ann/@.DIR/tmp")), 0u);
    EXPECT_EQ(root_.read("usr/ann/@.DIR/.index"), damaged);  // left for the operator
  }
  // An entry past the record count (an interrupted delivery) is overwritten.
  root_.write("usr/ann/@.DIR/.index", good + std::string(296, 'z'));
  ASSERT_EQ(MBX_MsgAppend("ann", "@", "two", msg("two")), 0);
  const auto entries = list("@", 0, 5, 1);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].subject(), "two");
}

TEST_F(MailStore, ConcurrentDeliveriesKeepEveryMessage) {
  constexpr int kWriters = 4;
  constexpr int kEach = 20;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i)
        failures += MBX_MsgAppend("ann", w % 2 ? "@.spam" : "@", "body", msg("w" + std::to_string(w))) != 0;
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // Two writers per folder; each folder's copy of its counters in the
  // folder list survives the other folder's updates.
  constexpr int kPerFolder = kWriters / 2 * kEach;
  int count = 0;
  const auto folders = folder_load_all("ann", count, 0, 0, 0);
  for (const size_t k : {size_t{0}, size_t{4}}) {
    int messages = 0, unread = 0, fresh = 0, kb = 0;
    count_mails2("ann", folders[k], messages, unread, fresh, kb, 0);
    EXPECT_EQ(messages, kPerFolder) << folders[k].id();
    EXPECT_EQ(unread, kPerFolder) << folders[k].id();
  }
  EXPECT_EQ(list("@.spam", 0, 1000, 0).size(), static_cast<size_t>(kPerFolder));
  const auto entries = list("@", 0, 1000, 0);
  ASSERT_EQ(entries.size(), static_cast<size_t>(kPerFolder));
  std::set<uint32_t> uids;
  std::set<std::string> names;
  for (const auto& e : entries) {
    uids.insert(e.uid());
    names.insert(std::string(e.file_name()));
  }
  EXPECT_EQ(uids.size(), entries.size());
  EXPECT_EQ(*uids.rbegin(), static_cast<uint32_t>(entries.size()));
  EXPECT_EQ(names.size(), entries.size());
  EXPECT_EQ(files_in(root_.path("usr/ann/@.DIR/new")), entries.size());
}

TEST_F(MailStore, MessageIdsAndLastLogin) {
  MBX_IdxEntry e;
  ASSERT_EQ(MBX_MsgAppend("ann", "@", "x", msg("x"), &e), 0);
  std::array<char, 64> id{};
  ASSERT_EQ(MBX_MsgIDGen(e, id), 16);
  MBX_MsgRef ref;
  ASSERT_EQ(MBX_MsgIDParse(id.data(), 0, ref), 0);
  EXPECT_EQ(ref.uid, e.uid());
  EXPECT_EQ(ref.arrival, static_cast<uint32_t>(e.arrival()));
  std::array<char, 16> small{};
  EXPECT_EQ(MBX_MsgIDGen(e, small), -1);
  EXPECT_EQ(small[0], '\0');
  for (std::string_view bad : {"", "0000000000000000", "00000000000000001", "000000000000000G", "../../../../etc"})
    EXPECT_EQ(MBX_MsgIDParse(bad, 0, ref), -1) << bad;

  EXPECT_EQ(getlast_login("ann"), 0);
  std::string log(200 * 16, '\0');
  log[98 * 16] = 64;
  log[98 * 16 + 4] = 0x65;  // 0x65000001
  log[98 * 16 + 7] = 0x01;
  log[99 * 16] = 64;
  log[99 * 16 + 4] = 0x66;
  root_.write("usr/ann/userlogin.log", log);
  EXPECT_EQ(getlast_login("ann"), 0x65000001L);
}

// A batch longer than one run of entries, after a delivery: uids go on,
// every message has its file and its entry in the order made, and the
// counters count what was written.
TEST_F(MailStore, BatchAppendsInOrderAfterDeliveredMail) {
  ASSERT_EQ(MBX_MsgAppend("ann", "@", "first", msg("first")), 0);
  constexpr uint32_t kCount = 4096 + 5;
  const auto text = [](uint32_t i) { return "Subject: b" + std::to_string(i) + "\n\n" + std::string(i % 50, 'x'); };
  std::string body;
  std::string subject;
  MBX_IdxEntry last;
  const int rc = MBX_MsgAppendBatch(
      "ann", "@", kCount,
      [&](uint32_t i, MBX_BatchMessage& m) {
        body = text(i);
        subject = "b" + std::to_string(i);
        m.text = body;
        m.info = msg(subject, i % 3 == 0 ? MLC_BIG5 : MLC_UTF8);
        m.arrival = i == kCount - 1 ? 0 : 1'000'000 + i;  // 0: now
        m.seen = i % 2 == 1;
      },
      &last);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(last.uid(), kCount + 1);
  EXPECT_GE(last.arrival(), static_cast<uint64_t>(std::time(nullptr)) - 600);

  const auto entries = list("@", 0, kCount + 10, 0);
  ASSERT_EQ(entries.size(), kCount + 1);
  std::set<std::string> names;
  size_t bytes = std::string("first").size();
  for (uint32_t i = 0; i < kCount; ++i) {
    const MBX_IdxEntry& e = entries[i + 1];
    ASSERT_EQ(e.uid(), i + 2) << i;
    EXPECT_EQ(e.subject(), "b" + std::to_string(i)) << i;
    EXPECT_EQ(e.subject_charset(), i % 3 == 0 ? MLC_BIG5 : MLC_UTF8) << i;
    EXPECT_EQ(e.flags(), i % 2 == 1 ? 1u : 4u) << i;
    if (i != kCount - 1) {
      EXPECT_EQ(e.arrival(), 1'000'000u + i) << i;
    }
    EXPECT_EQ(root_.read("usr/ann/@.DIR/new/" + std::string(e.file_name())), text(i)) << i;
    names.insert(std::string(e.file_name()));
    bytes += text(i).size();
  }
  EXPECT_EQ(names.size(), kCount);
  EXPECT_EQ(files_in(root_.path("usr/ann/@.DIR/new")), kCount + 1);
  EXPECT_EQ(files_in(root_.path("usr/ann/@.DIR/tmp")), 0u);

  int count = 0;
  const auto all = folder_load_all("ann", count, 0, 0, 0);
  int messages = -1, unread = -1, fresh = -1, kb = -1;
  ASSERT_EQ(count_mails2("ann", all[0], messages, unread, fresh, kb, 0), 0);
  EXPECT_EQ(messages, static_cast<int>(kCount + 1));
  EXPECT_EQ(unread, static_cast<int>(1 + (kCount + 1) / 2));
  EXPECT_EQ(fresh, unread);
  EXPECT_EQ(kb, static_cast<int>((bytes + 1023) / 1024));

  // A delivery goes on after the batch.
  MBX_IdxEntry next;
  ASSERT_EQ(MBX_MsgAppend("ann", "@", "after", msg("after"), &next), 0);
  EXPECT_EQ(next.uid(), kCount + 2);
}

TEST_F(MailStore, BatchArgumentsAndEmptyBatch) {
  int calls = 0;
  const MBX_MakeMessage make = [&](uint32_t, MBX_BatchMessage& m) {
    ++calls;
    m.text = "x";
  };
  EXPECT_EQ(MBX_MsgAppendBatch("ann", "../bob/@", 2, make), -1);
  EXPECT_EQ(MBX_MsgAppendBatch("ann", "@.nofolder", 2, make), -2);
  EXPECT_EQ(MBX_MsgAppendBatch("ann", "@", 2, MBX_MakeMessage{}), -1);
  EXPECT_EQ(MBX_MsgAppendBatch("ann", "@", 2, make, nullptr, 7), -1);
  EXPECT_EQ(MBX_MsgAppendBatch("ann", "@", 0, make), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(fs::exists(root_.path("usr/ann/@.DIR/.index")));
  ASSERT_EQ(MBX_MsgAppendBatch("ann", "@", 2, make, nullptr, MBX_SYNC_INDEX), 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(list("@", 0, 5, 1).size(), 2u);
}

// A batch that fails, before or after the folder's lock, before or after a
// run of entries reached the index, leaves the folder as it was: no file in
// new/ or tmp/, the index and the folder list byte for byte.
TEST_F(MailStore, FailedBatchLeavesNothingBehind) {
  ASSERT_EQ(MBX_MsgAppend("ann", "@", "one", msg("one")), 0);
  const std::string good = root_.read("usr/ann/@.DIR/.index");
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string uids_used_up = good;
  for (size_t k = 40; k < 44; ++k) uids_used_up[k] = '\xff';  // next uid UINT32_MAX
  uids_used_up[43] = '\xf0';
  constexpr size_t kLimit = 4 << 20;  // file size limit: a larger message cannot be written
  struct Case {
    std::string name;
    std::string index;
    uint32_t count;
    uint32_t failing;  // the message that cannot be made or written (count: none)
    bool throws;       // making it throws, else it is too large for the limit
    int status;        // of the batch; 0 when it throws
  };
  const std::vector<Case> cases = {
      {"damaged index", bad_magic, 20, 20, false, -3},
      {"no uids left", uids_used_up, 30, 30, false, -4},
      {"file in the first run", good, 20, 3, false, -4},
      {"file after a run reached the index", good, 4096 + 20, 4096 + 10, false, -4},
      {"callback throws after a run reached the index", good, 4096 + 20, 4096 + 10, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_.write("usr/ann/@.DIR/.index", c.index);
    const std::string folders = root_.read("usr/ann/.folders");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {kLimit, kLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(100);
      std::string text;
      try {
        const int rc = MBX_MsgAppendBatch("ann", "@", c.count, [&](uint32_t i, MBX_BatchMessage& m) {
          if (i == c.failing && c.throws) throw std::runtime_error("cannot make the message");
          text = i == c.failing ? std::string(kLimit + 1, 'x') : "message " + std::to_string(i);
          m.text = text;
          m.info = msg("s");
        });
        ::_exit(-rc);
      } catch (const std::runtime_error&) {
        ::_exit(99);
      }
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.throws ? 99 : -c.status);
    EXPECT_EQ(files_in(root_.path("usr/ann/@.DIR/new")), 1u);
    EXPECT_EQ(files_in(root_.path("usr/ann/@.DIR/tmp")), 0u);
    EXPECT_EQ(root_.read("usr/ann/@.DIR/.index"), c.index);
    EXPECT_EQ(root_.read("usr/ann/.folders"), folders);
  }
}

namespace {

std::string id_of(const MBX_IdxEntry& e) {
  std::array<char, 64> id{};
  MBX_MsgIDGen(e, id);
  return id.data();
}

struct Counts {
  int messages = -1, unread = -1, fresh = -1, kb = -1;
  bool operator==(const Counts&) const = default;
};
// The folder's counters as the start page reads them (the folder list's copy).
Counts counts(std::string_view folder) {
  Counts c;
  EXPECT_EQ(count_mails2("ann", folder_get("ann", folder), c.messages, c.unread, c.fresh, c.kb, 0), 0);
  return c;
}

}  // namespace

// A message is found by its id with a few reads; anything but the id of a
// message of that folder finds nothing.
TEST_F(MailStore, FindsMessagesByIdAndNothingElse) {
  std::vector<MBX_IdxEntry> stored(5);
  for (size_t i = 0; i < stored.size(); ++i)
    ASSERT_EQ(MBX_MsgAppend("ann", "@", "m" + std::to_string(i), msg("m" + std::to_string(i)), &stored[i]), 0);
  MBX_Handle h;
  ASSERT_EQ(MBX_Open(h, "ann", "@", MBX_READ), 0);
  for (const auto& e : stored) {
    MBX_IdxEntry found;
    ASSERT_TRUE(platform::mbx_find(h, id_of(e), found).ok());
    EXPECT_EQ(found.subject(), e.subject());
    EXPECT_EQ(platform::mbx_message_path(h, found), root_.path("usr/ann/@.DIR/new/") + std::string(e.file_name()));
  }
  char other_arrival[17];
  std::snprintf(other_arrival, sizeof other_arrival, "%08X%08X", static_cast<unsigned>(stored[0].arrival() + 1), 1u);
  const struct {
    std::string id;
    int code;
  } cases[] = {
      {other_arrival, platform::kMbxNoMessage},                      // right uid, wrong time
      {id_of(stored[0]).substr(0, 8) + "00000009", platform::kMbxNoMessage},  // past the last uid
      {id_of(stored[0]).substr(0, 8) + "00000000", -1},              // uid 0 is no id
      {"../../etc/passwd", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    MBX_IdxEntry found;
    EXPECT_EQ(platform::mbx_find(h, c.id, found).code(), c.code) << c.id;
  }
  MBX_Close(h);
  // A folder that never had mail opens and finds nothing.
  ASSERT_EQ(MBX_Open(h, "ann", "@.sent", MBX_READ), 0);
  MBX_IdxEntry found;
  EXPECT_EQ(platform::mbx_find(h, id_of(stored[0]), found).code(), platform::kMbxNoMessage);
}

TEST_F(MailStore, SeenFlagUpdatesIndexAndFolderCounters) {
  MBX_IdxEntry a, b;
  ASSERT_EQ(MBX_MsgAppend("ann", "@", "a", msg("a"), &a), 0);
  ASSERT_EQ(MBX_MsgAppend("ann", "@", "b", msg("b"), &b), 0);
  ASSERT_EQ(counts("@"), (Counts{2, 2, 2, 1}));
  // Each step: the change, whether it changed anything, the counters after.
  const struct {
    const MBX_IdxEntry* e;
    bool seen;
    bool changed;
    Counts after;
    uint32_t flags;
  } steps[] = {
      {&a, true, true, {2, 1, 1, 1}, 1},    // read: neither unread nor fresh
      {&a, true, false, {2, 1, 1, 1}, 1},   // read again: nothing changes
      {&a, false, true, {2, 2, 1, 1}, 0},   // unread again, but no longer fresh
      {&a, false, false, {2, 2, 1, 1}, 0},
      {&b, true, true, {2, 1, 0, 1}, 1},
  };
  for (const auto& s : steps) {
    bool changed = !s.changed;
    ASSERT_TRUE(platform::mbx_set_seen("ann", "@", id_of(*s.e), s.seen, &changed).ok());
    EXPECT_EQ(changed, s.changed);
    EXPECT_EQ(counts("@"), s.after);
    MBX_Handle h;
    ASSERT_EQ(MBX_Open(h, "ann", "@", MBX_READ), 0);
    MBX_IdxEntry e;
    ASSERT_TRUE(platform::mbx_find(h, id_of(*s.e), e).ok());
    EXPECT_EQ(e.flags(), s.flags);
  }
  EXPECT_EQ(platform::mbx_set_seen("ann", "@", "0000000100000009", true).code(), platform::kMbxNoMessage);
  EXPECT_EQ(platform::mbx_set_seen("ann", "@.nofolder", id_of(a), true).code(), -2);
  EXPECT_EQ(platform::mbx_set_seen("ann", "../bob", id_of(a), true).code(), -1);
  EXPECT_EQ(platform::mbx_set_seen("ann", "@", "zz", true).code(), -1);
}

// Moving to Trash: the message is listed, counted and opened in Trash only,
// its file moved with it; listing around the removed entries keeps its
// positions, whatever window is asked for.
TEST_F(MailStore, MoveToTrashTakesTheMessageOutOfItsFolder) {
  constexpr uint32_t kCount = 1300;  // more than a walk's chunk past the holes
  std::vector<std::string> bodies(kCount);
  std::vector<std::string> subjects(kCount);
  ASSERT_EQ(MBX_MsgAppendBatch("ann", "@", kCount,
                               [&](uint32_t i, MBX_BatchMessage& m) {
                                 subjects[i] = std::to_string(i);
                                 bodies[i] = "Subject: " + subjects[i] + "\n\nbody " + subjects[i];
                                 m.text = bodies[i];
                                 m.info = msg(subjects[i]);
                                 m.seen = i % 2 == 0;
                               }),
            0);
  const auto all = list("@", 0, kCount, 0);
  ASSERT_EQ(all.size(), kCount);
  const Counts inbox = counts("@");
  // Newest, one in the middle, one past the first chunk, the oldest.
  const std::vector<uint32_t> gone = {kCount - 1, kCount - 2, 700, 3, 0};
  uint64_t moved_bytes = 0;
  for (const uint32_t i : gone) {
    MBX_IdxEntry moved;
    ASSERT_TRUE(platform::mbx_move_to_trash("ann", "@", id_of(all[i]), &moved).ok()) << i;
    EXPECT_EQ(root_.read("usr/ann/@.trash.DIR/new/" + std::string(moved.file_name())), bodies[i]);
    EXPECT_FALSE(fs::exists(root_.path("usr/ann/@.DIR/new/") + std::string(all[i].file_name())));
    EXPECT_EQ(moved.flags(), all[i].flags());
    moved_bytes += bodies[i].size();
    // Moved once: gone from the folder.
    EXPECT_EQ(platform::mbx_move_to_trash("ann", "@", id_of(all[i])).code(), platform::kMbxNoMessage);
    EXPECT_EQ(platform::mbx_set_seen("ann", "@", id_of(all[i]), true).code(), platform::kMbxNoMessage);
  }
  std::vector<MBX_IdxEntry> left;
  for (uint32_t i = kCount; i-- > 0;)
    if (std::find(gone.begin(), gone.end(), i) == gone.end()) left.push_back(all[i]);  // newest first
  // The removed records are listed beside the index, so that a page is read
  // where it lies; without a list that matches, listing walks past them. Both
  // give the same pages.
  const std::string removed_path = root_.path("usr/ann/@.DIR/.removed");
  std::vector<uint32_t> removed;
  ASSERT_TRUE(platform::parse_removed_list(root_.read("usr/ann/@.DIR/.removed"), kCount, 5, removed));
  EXPECT_EQ(removed, (std::vector<uint32_t>{0, 3, 700, kCount - 2, kCount - 1}));
  const struct {
    long first, last;
  } windows[] = {{0, 0}, {0, 49}, {1, 3}, {600, 700}, {1290, 1400}, {0, kCount}, {static_cast<long>(left.size()), 5000}};
  for (const char* list_file : {"kept", "damaged", "missing"}) {
    if (std::string_view(list_file) == "damaged") root_.write("usr/ann/@.DIR/.removed", std::string(20, '\xff'));
    if (std::string_view(list_file) == "missing") fs::remove(removed_path);
    for (const auto& w : windows) {
      const auto got = list("@", w.first, w.last, 1);
      const size_t from = std::min<size_t>(static_cast<size_t>(w.first), left.size());
      const size_t to = std::min<size_t>(static_cast<size_t>(w.last) + 1, left.size());
      ASSERT_EQ(got.size(), to - from) << list_file << " " << w.first;
      for (size_t k = 0; k < got.size(); ++k)
        EXPECT_EQ(got[k].uid(), left[from + k].uid()) << list_file << " " << w.first << " " << k;
    }
    const auto oldest = list("@", 0, 1, 0);
    ASSERT_EQ(oldest.size(), 2u) << list_file;
    EXPECT_EQ(oldest[0].uid(), all[1].uid());
    EXPECT_EQ(oldest[1].uid(), all[2].uid());
  }
  // The next move finds the list missing and makes it again from the entries.
  ASSERT_TRUE(platform::mbx_move_to_trash("ann", "@", id_of(all[10])).ok());
  ASSERT_TRUE(platform::parse_removed_list(root_.read("usr/ann/@.DIR/.removed"), kCount, 6, removed));
  EXPECT_EQ(removed, (std::vector<uint32_t>{0, 3, 10, 700, kCount - 2, kCount - 1}));
  left.erase(std::find_if(left.begin(), left.end(), [&](const MBX_IdxEntry& e) { return e.uid() == all[10].uid(); }));
  const auto deep = list("@", 1280, 1300, 1);
  ASSERT_EQ(deep.size(), left.size() - 1280);
  for (size_t k = 0; k < deep.size(); ++k) EXPECT_EQ(deep[k].uid(), left[1280 + k].uid()) << k;

  // Counters: what left the folder arrived in Trash (three of the five unread).
  moved_bytes += bodies[10].size();  // read (even), so not unread
  const Counts in = counts("@");
  EXPECT_EQ(in.messages, inbox.messages - 6);
  EXPECT_EQ(in.unread, inbox.unread - 2);
  const Counts trash = counts("@.trash");
  EXPECT_EQ(trash.messages, 6);
  EXPECT_EQ(trash.unread, 2);
  EXPECT_EQ(trash.kb, static_cast<int>((moved_bytes + 1023) / 1024));
  const auto in_trash = list("@.trash", 0, 9, 1);
  ASSERT_EQ(in_trash.size(), 6u);
  EXPECT_EQ(in_trash[0].subject(), "10");  // the last moved is the newest there
  EXPECT_EQ(platform::mbx_move_to_trash("ann", "@.trash", id_of(in_trash[0])).code(), -1);
  std::vector<MBX_IdxEntry> parsed;
  for (const std::string& list_file : {std::string(), root_.read("usr/ann/@.DIR/.removed")}) {
    ASSERT_EQ(platform::mbx_parse_index(root_.read("usr/ann/@.DIR/.index"), 3, parsed, list_file), 0);
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed[0].uid(), left[0].uid());
    EXPECT_EQ(parsed[2].uid(), left[2].uid());
  }
}

// A move that cannot be finished leaves both folders as they were.
TEST_F(MailStore, FailedMoveToTrashChangesNothing) {
  MBX_IdxEntry a;
  ASSERT_EQ(MBX_MsgAppend("ann", "@", "a", msg("a"), &a), 0);
  ASSERT_EQ(MBX_MsgAppend("ann", "@.trash", "t", msg("t")), 0);
  std::string trash_index = root_.read("usr/ann/@.trash.DIR/.index");
  trash_index[0] = 'X';
  root_.write("usr/ann/@.trash.DIR/.index", trash_index);
  const std::string index = root_.read("usr/ann/@.DIR/.index");
  EXPECT_EQ(platform::mbx_move_to_trash("ann", "@", id_of(a)).code(), -3);
  EXPECT_EQ(root_.read("usr/ann/@.DIR/.index"), index);
  EXPECT_EQ(root_.read("usr/ann/@.trash.DIR/.index"), trash_index);
  EXPECT_EQ(files_in(root_.path("usr/ann/@.DIR/new")), 1u);
  EXPECT_EQ(files_in(root_.path("usr/ann/@.trash.DIR/new")), 1u);
  // Another user's message is not found in one's own folder.
  EXPECT_EQ(platform::mbx_move_to_trash("bob", "@", id_of(a)).code(), platform::kMbxNoMessage);
}

// Deliveries into the inbox and into Trash, readers marking messages read
// and unread, and moves to Trash, all at once: every message ends in one
// folder, and each folder's counters agree with its entries.
TEST_F(MailStore, ConcurrentChangesKeepCountersTrue) {
  std::vector<MBX_IdxEntry> first(40);
  for (auto& e : first) ASSERT_EQ(MBX_MsgAppend("ann", "@", "first", msg("first"), &e), 0);
  constexpr int kWorkers = 4;
  std::vector<pid_t> children;
  for (int w = 0; w < kWorkers; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (size_t i = 0; i < first.size(); ++i) {
        const std::string id = id_of(first[i]);
        switch (w) {
          case 0: failures += i % 4 == 0 && MBX_MsgAppend("ann", "@", "late", msg("late")) != 0; break;
          case 1: failures += i % 4 == 0 && MBX_MsgAppend("ann", "@.trash", "t", msg("t")) != 0; break;
          case 2: {
            // Read, and a third of them unread again; a message moved
            // meanwhile is no longer there to mark.
            for (const bool seen : {true, i % 3 != 0}) {
              const int code = platform::mbx_set_seen("ann", "@", id, seen).code();
              failures += code != 0 && code != platform::kMbxNoMessage;
            }
            break;
          }
          default: failures += i % 2 == 1 && !platform::mbx_move_to_trash("ann", "@", id).ok(); break;
        }
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  size_t total = 0;
  for (const std::string_view folder : {"@", "@.trash"}) {
    const auto entries = list(folder, 0, 1000, 0);
    total += entries.size();
    int unread = 0;
    uint64_t bytes = 0;
    for (const auto& e : entries) {
      unread += (e.flags() & 1) == 0;
      bytes += e.size();
      EXPECT_EQ(root_.read("usr/ann/" + std::string(folder) + ".DIR/new/" + std::string(e.file_name())).size(), e.size());
    }
    const Counts c = counts(folder);
    EXPECT_EQ(c.messages, static_cast<int>(entries.size())) << folder;
    EXPECT_EQ(c.unread, unread) << folder;
    EXPECT_EQ(c.kb, static_cast<int>((bytes + 1023) / 1024)) << folder;
    EXPECT_EQ(files_in(root_.path("usr/ann/" + std::string(folder) + ".DIR/new")), entries.size()) << folder;
  }
  EXPECT_EQ(total, first.size() + 10 + 10);
  EXPECT_EQ(list("@.trash", 0, 1000, 0).size(), 10u + 20u);
}
