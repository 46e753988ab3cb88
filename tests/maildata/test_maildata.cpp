// The mail data library: sign-in statistics and suspicion levels, document
// usage files by owner, and the published-folder readers and writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cgi_runner.h"
#include "maildata/doc_quota.h"
#include "maildata/folder_pub.h"
#include "maildata/login_stat.h"
#include "platform/charset.h"
#include "platform/folder.h"
#include "platform/users.h"
#include "scoped_root.h"

namespace {

using platform::LoginRecord;
namespace fp = maildata::folderpub;
namespace be = platform::be;

// Packs four octets into one 32-bit address, first octet highest: ip(10, 1, 2, 3) is 0x0A010203,
// and ip(10, 1, 0, 0) is the B-class key of that address.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// Builds a login record with a fixed time. Type defaults to 64, and a type of 0 is refused by
// LSTAT_Add as an empty slot; second defaults to 0, meaning no second address.
LoginRecord rec(uint32_t first, int8_t type = 64, uint32_t second = 0) {
  LoginRecord r;
  r.type = type;
  r.time = 1700000000;
  r.first = first;
  r.second = second;
  return r;
}

// ---------------------------------------------------------------- statistics

TEST(LoginStatistic, TenFromOneNetworkAndOneFromAnother) {
  // 11 records in all, so the integer shares come out as 10/11 = 90 and 1/11 = 9.
  std::vector<LoginRecord> records(10, rec(ip(10, 1, 2, 3)));
  records.push_back(rec(ip(192, 168, 7, 9)));
  LoginStatistic s;
  ASSERT_EQ(LSTAT_Build(&s, records), 0);
  EXPECT_EQ(s.total, 11);
  ASSERT_EQ(s.b_class.size(), 2u);
  EXPECT_EQ(s.b_class[0].key, ip(10, 1, 0, 0));
  EXPECT_EQ(s.b_class[0].count, 10);
  EXPECT_EQ(s.c_class[1].key, ip(192, 168, 7, 0));
  EXPECT_TRUE(s.country.empty());
  EXPECT_EQ(LSTAT_Diagnose(&s, ip(10, 1, 2, 3), 64), 0);          // share 90
  EXPECT_EQ(LSTAT_Diagnose(&s, ip(192, 168, 7, 9), 64), 7);       // share 9, heavy rule
  EXPECT_EQ(LSTAT_Diagnose(&s, ip(192, 168, 7, 9), 1), 6);        // share 9, graded
  EXPECT_EQ(LSTAT_Diagnose(&s, ip(192, 168, 200, 1), 64), 7);     // same B-class network
  EXPECT_EQ(LSTAT_Diagnose(&s, ip(172, 16, 0, 1), 64), 0);        // a network never seen
  EXPECT_EQ(LSTAT_Diagnose(&s, 0, 64), 0);
  EXPECT_EQ(LSTAT_Free(&s), 0);
  EXPECT_TRUE(s.b_class.empty());
}

// Each step of five points below 35 raises the graded level by one, from 0 at 35 or more up to 7
// at 1 to 4. With type 64, any share under 30 goes straight to 7.
TEST(LoginStatistic, LevelsByShare) {
  const struct {
    int share;
    int level;
  } cases[] = {{100, 0}, {35, 0}, {34, 1}, {30, 1}, {29, 2}, {25, 2}, {24, 3}, {20, 3},
               {19, 4},  {15, 4}, {14, 5}, {10, 5}, {9, 6},  {5, 6},  {4, 7},  {1, 7}};
  for (const auto& c : cases) {
    // share records from 1.1.x.x are padded to exactly 100 with records from 2.2.x.x, so each
    // count equals its percentage.
    std::vector<LoginRecord> records(static_cast<size_t>(c.share), rec(ip(1, 1, 0, 1)));
    records.resize(100, rec(ip(2, 2, 0, 1)));
    LoginStatistic s;
    ASSERT_EQ(LSTAT_Build(&s, records), 0);
    EXPECT_EQ(LSTAT_Diagnose(&s, ip(1, 1, 9, 9), 1), c.level) << c.share;
    EXPECT_EQ(LSTAT_Diagnose(&s, ip(1, 1, 9, 9), 64), c.share < 30 ? 7 : c.level) << c.share;
  }
}

TEST(LoginStatistic, WhatIsCounted) {
  LoginStatistic s;
  // Building from an empty list leaves total at 0, and later adds go onto that.
  ASSERT_EQ(LSTAT_Build(&s, {}), 0);
  EXPECT_EQ(LSTAT_Add(&s, rec(ip(10, 1, 2, 3), 0)), -2);   // an empty slot
  EXPECT_EQ(LSTAT_Add(&s, rec(0)), -2);                    // no first address
  EXPECT_EQ(s.total, 0);
  // A record with a second address counts once in total but adds both networks, so 172.16 alone
  // has a share of 100 and gets level 0.
  EXPECT_EQ(LSTAT_Add(&s, rec(ip(10, 1, 2, 3), 64, ip(172, 16, 0, 5))), 0);
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.b_class.size(), 2u);  // both addresses; shares add up to 200
  EXPECT_EQ(LSTAT_Diagnose(&s, ip(172, 16, 0, 5), 64), 0);
  // Each list holds 400 networks; a further one is not counted there.
  for (uint32_t n = 0; n < 450; ++n) LSTAT_Add(&s, rec(ip(100 + n / 256, n % 256, 1, 1)));
  EXPECT_EQ(s.b_class.size(), LSTAT_CAPACITY);
  // total keeps growing after the list is full: 1 + 450 = 451, with no limit on the record count.
  EXPECT_EQ(s.total, 451);
  // n = 449 gives ip(100 + 1, 193, 1, 1), the last network tried.
  EXPECT_EQ(LSTAT_Diagnose(&s, ip(101, 193, 1, 1), 64), 0);  // the 450th network: not counted
  EXPECT_EQ(LSTAT_Build(nullptr, {}), -1);
  EXPECT_EQ(LSTAT_Add(nullptr, rec(1)), -1);
  EXPECT_EQ(LSTAT_Diagnose(nullptr, 1, 64), -1);
  EXPECT_EQ(LSTAT_Free(nullptr), -1);
  // A network counted without a record behind it: no share to take.
  LoginStatistic only;
  // LSTAT_Count adds a network without touching total, so Diagnose has a total of 0 and answers 0.
  ASSERT_EQ(LSTAT_Count(only, ip(10, 1, 2, 3), LSTAT_B_CLASS), 0);
  EXPECT_EQ(LSTAT_Diagnose(&only, ip(10, 1, 2, 3), 64), 0);
  // Counting into the country list of this statistic is refused with -1.
  EXPECT_EQ(LSTAT_Count(only, ip(10, 1, 2, 3), LSTAT_COUNTRY), -1);
}

// ---------------------------------------------------------------- files

class MailData : public ::testing::Test {
 protected:
  // Each test starts with user ann and two folders. The second folder's name is 19 characters
  // long, so tests can see it cut to 15.
  void SetUp() override {
    root_.write("usr/ann/.account", "level=0\n");
    for (const char* id : {"@.blog", "@.abcdefghijklmnopq"})
      ASSERT_EQ(platform::folder_add("ann", id, "t", MLC_UTF8, 0), 0);
    home_ = user_home("ann");
  }
  std::string pub(const std::string& name) const { return home_ + "/folder_pub/" + name; }
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    // Only the permission bits are returned, and a path that cannot be stat'ed reads as 0.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  ScopedRoot root_;
  std::string home_;
};

// Plain and "*"-prefixed owners map to the user's home. "@" maps to the public tree and "@domain"
// to that domain's public tree. A leading slash, "..", or an empty owner gives an empty path.
TEST_F(MailData, DocumentFilesByOwner) {
  const std::string r = root_.dir().string();
  const struct {
    std::string owner, used, limit;
  } cases[] = {
      {"ann", home_ + "/dc/.quota", home_ + "/dc.limit"},
      {"*ann", home_ + "/dc/.quota", home_ + "/dc.limit"},
      {"@", r + "/public/dc/.quota", r + "/public/dc.limit"},
      {"@example.org", r + "/domains/example.org/public/dc/.quota", r + "/domains/example.org/public/dc.limit"},
      {"/etc", "", ""},
      {"../ann", "", ""},
      {"@../x", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DC_QuotaPath(c.owner), c.used) << c.owner;
    EXPECT_EQ(DC_LimitPath(c.owner), c.limit) << c.owner;
  }
  const struct {
    std::string content;
    int64_t used;
  } reads[] = {{"1048576\n", 1048576}, {"", 0}, {"  -12abc", -12}, {"x9", 0}, {"99999999999", 99999999999}};
  for (const auto& c : reads) {
    root_.write("usr/ann/dc/.quota", c.content);
    EXPECT_EQ(DC_ReadUsed("ann"), c.used) << c.content;
  }
  std::filesystem::remove(root_.path("usr/ann/dc/.quota"));
  // A missing file and an owner with no path both read as 0, not as an error.
  EXPECT_EQ(DC_ReadUsed("ann"), 0);
  EXPECT_EQ(DC_ReadUsed("/x"), 0);
  // A directory in the file's place exists but cannot be read, and that gives -1.
  std::filesystem::create_directories(root_.path("usr/ann/dc/.quota"));  // cannot be read
  EXPECT_EQ(DC_ReadUsed("ann"), -1);
  std::filesystem::remove(root_.path("usr/ann/dc/.quota"));
  // A pipe or a link in its place is refused at once, not waited on or followed.
  root_.write("tmp/outside", "77\n");
  for (const bool link : {false, true}) {
    const std::string at = root_.path("usr/ann/dc/.quota");
    if (link) std::filesystem::create_symlink(root_.path("tmp/outside"), at);
    else ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    // call_within gives nullopt when the call has not returned within five seconds, so a blocking
    // open on the pipe shows up as a failure rather than a hung test.
    const std::optional<bool> refused =
        testsupport::call_within(std::chrono::seconds(5), [] { return DC_ReadUsed("ann") == -1; });
    EXPECT_EQ(refused, std::optional<bool>(true)) << (link ? "link" : "pipe") << " (nullopt: the read waited)";
    std::filesystem::remove(at);
  }
  // The "*" form reaches ann's file, and the value is written with a trailing newline.
  ASSERT_TRUE(DC_WriteUsed("*ann", 4096).ok());
  EXPECT_EQ(root_.read("usr/ann/dc/.quota"), "4096\n");
  EXPECT_FALSE(DC_WriteUsed("/x", 1).ok());
  root_.write("usr/ann/dc.limit", "2048");
  EXPECT_EQ(DC_ReadLimit("ann"), 2048);
}

TEST_F(MailData, FolderHandles) {
  const MFP_Session self{"ann", "localhost"};
  MFP_Handle h;
  // Each bad argument fails before any lookup: null handle, empty user, unknown user, empty
  // folder, a system folder, a missing folder, or a path that climbs out.
  EXPECT_EQ(MFP_InitHandle(nullptr, self, "ann", "@.blog"), fp::kMissingArgument);
  EXPECT_EQ(MFP_InitHandle(&h, self, "", "@.blog"), fp::kMissingArgument);
  EXPECT_EQ(MFP_InitHandle(&h, self, "nobody", "@.blog"), fp::kNoUser);
  EXPECT_EQ(MFP_InitHandle(&h, self, "ann", ""), fp::kNoFolder);
  for (const char* system : {"@", "@.sent", "@.draft", "@.trash", "@.spam"})
    EXPECT_EQ(MFP_InitHandle(&h, self, "ann", system), fp::kExcluded) << system;
  EXPECT_EQ(MFP_InitHandle(&h, self, "ann", "@.missing"), fp::kNoFolder);
  EXPECT_EQ(MFP_InitHandle(&h, self, "ann", "@.blog/../../bob"), fp::kNoFolder);
  EXPECT_FALSE(h.valid);
  std::string path;
  EXPECT_EQ(MFP_GetMFPPath(&h, path), fp::kMissingArgument);

  // The fifth argument selects a message, and here it yields uid 2.
  ASSERT_EQ(MFP_InitHandle(&h, self, "ann", "@.abcdefghijklmnopq", "0000000100000002"), fp::kOk);
  EXPECT_TRUE(h.valid);
  EXPECT_EQ(h.user, "ann");
  EXPECT_EQ(h.folder, "@.abcdefghijklm");  // 15 characters
  ASSERT_TRUE(h.message);
  EXPECT_EQ(h.message->uid, 2u);
  // Access depends on the session: 4 when the session user owns the folder, 1 for another
  // signed-in user, and 0 for an empty session.
  EXPECT_EQ(h.access, 4);
  ASSERT_EQ(MFP_GetMFPPath(&h, path), fp::kOk);
  EXPECT_EQ(path, home_ + "/folder_pub/@.abcdefghijklm.mfp");
  MFP_Header header{};
  // The handle is valid, but no .mfp file has been published yet, so opening the header fails.
  EXPECT_EQ(MFP_GetHeader(&h, header), fp::kOpenFailed);
  ASSERT_EQ(MFP_InitHandle(&h, {"bob", "localhost"}, "ann", "@.blog"), fp::kOk);
  EXPECT_EQ(h.access, 1);
  ASSERT_EQ(MFP_InitHandle(&h, {"", ""}, "ann", "@.blog"), fp::kOk);
  EXPECT_EQ(h.access, 0);
  // Clearing valid by hand is enough to make the path and header calls refuse the handle.
  // MFP_IsBlog answers 0 for such a handle and for null.
  h.valid = false;
  EXPECT_EQ(MFP_GetMFPPath(&h, path), fp::kInvalidHandle);
  EXPECT_EQ(MFP_GetHeader(&h, header), fp::kInvalidHandle);
  EXPECT_EQ(MFP_IsBlog(&h, {}), 0);
  EXPECT_EQ(MFP_IsBlog(nullptr, {}), 0);
}

TEST_F(MailData, PublishWritesCacheHeaderAndMode) {
  std::vector<MFP_CacheRecord> cache;
  // Before any publish there is no cache file, which reads as an open failure rather than as an
  // empty list.
  EXPECT_EQ(MFP_GetFolderCache("ann", cache), fp::kOpenFailed);  // none yet
  EXPECT_EQ(MFP_GetFolderCache("nobody", cache), fp::kNoUser);
  EXPECT_EQ(MFP_GetFolderCache("", cache), fp::kMissingArgument);

  ASSERT_TRUE(maildata::folder_publish("ann", "@.blog", true).ok());
  // A published folder's file is made 0700 and holds just the header.
  EXPECT_EQ(mode_of(pub("@.blog.mfp")), 0700u);
  EXPECT_EQ(std::filesystem::file_size(pub("@.blog.mfp")), fp::Header::kSize);
  ASSERT_EQ(MFP_GetFolderCache("ann", cache), fp::kOk);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].folder(), "@.blog");
  EXPECT_EQ(cache[0].published(), 1u);

  // Taken back: the record and the header say so, the mode follows; a second
  // folder gets a record of its own, cut to 15 characters.
  ASSERT_TRUE(maildata::folder_publish("ann", "@.blog", false).ok());
  ASSERT_TRUE(maildata::folder_publish("ann", "@.abcdefghijklmnopq", true).ok());
  // Withdrawing keeps the file but sets it to 0600.
  EXPECT_EQ(mode_of(pub("@.blog.mfp")), 0600u);
  EXPECT_EQ(mode_of(pub("@.abcdefghijklm.mfp")), 0700u);
  ASSERT_EQ(MFP_GetFolderCache("ann", cache), fp::kOk);
  ASSERT_EQ(cache.size(), 2u);
  // Records keep their first order, so the blog stays at index 0 after being withdrawn.
  EXPECT_EQ(cache[0].published(), 0u);
  EXPECT_EQ(cache[1].folder(), "@.abcdefghijklm");

  EXPECT_EQ(maildata::folder_publish("ann", "@.trash", true).code(), fp::kExcluded);
  EXPECT_EQ(maildata::folder_publish("ann", "@.missing", true).code(), fp::kNoFolder);
  EXPECT_EQ(maildata::folder_publish("ann", "../x", true).code(), fp::kNoFolder);
  EXPECT_EQ(maildata::folder_publish("nobody", "@.blog", true).code(), fp::kNoUser);
}

TEST_F(MailData, CacheFileOfWholeRecordsOnly) {
  // 300 bytes is one 276-byte record plus 24 stray bytes.
  std::string data(300, '\0');  // one record and 24 bytes
  data.replace(0, 6, "@.blog");
  // Setting byte 19 is what makes published() read 1 for this record.
  data[19] = 1;
  root_.write("usr/ann/folder_pub/folder_pub_cache", data);
  std::vector<MFP_CacheRecord> cache;
  ASSERT_EQ(MFP_GetFolderCache("ann", cache), fp::kOk);
  // The trailing 24 bytes are ignored rather than read as a second, partial record.
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].folder(), "@.blog");
  EXPECT_EQ(cache[0].published(), 1u);
  MFP_Handle h;
  ASSERT_EQ(MFP_InitHandle(&h, {"ann", "localhost"}, "ann", "@.blog"), fp::kOk);
  // The handle's folder matches a published record in the cache, so MFP_IsBlog reports 1.
  EXPECT_EQ(MFP_IsBlog(&h, cache), 1);
}

}  // namespace
