// userlogin.log: the record layout in the file's bytes, both halves, a full
// half, files of the wrong size and writers taking turns.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/login_record.h"
#include "scoped_root.h"

namespace {

using platform::LoginRecord;
// Every record takes 16 bytes, so a 3200-byte file holds 200 records.
constexpr size_t kSize = 16;
constexpr std::string_view kHome = "/webmail/usr/ann";

// Gives the raw bytes at a record index, for example index 199 at bytes 3184 to 3199.
std::string record_at(const std::string& data, size_t position) { return data.substr(position * kSize, kSize); }

std::string bytes_of(const LoginRecord& r) {
  const auto raw = platform::login_record_encode(r);
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// Builds a record with a nonzero type by default, because the tests treat type 0 as an empty slot
// that append refuses.
LoginRecord login(int32_t time, uint32_t first, uint32_t second = 0, int8_t type = platform::kWebLogin) {
  LoginRecord r;
  r.type = type;
  r.time = time;
  r.first = first;
  r.second = second;
  return r;
}

class LoginLog : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_.path("usr/ann")); }
  std::string file() const { return root_.read("usr/ann/userlogin.log"); }
  void write_file(const std::string& data) const { root_.write("usr/ann/userlogin.log", data); }
  ScopedRoot root_;
};

TEST_F(LoginLog, EachHalfFillsFromItsEndInTheFileLayout) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "failed sign-ins" : "web sign-ins");
    std::filesystem::remove(root_.path("usr/ann/userlogin.log"));
    // Web sign-ins use positions 0 to 99 and failed ones use 100 to 199. The test runs once for
    // each half and checks that the other half stays zero.
    const size_t base = failed ? 100 : 0;
    const size_t other = failed ? 0 : 100;
    ASSERT_EQ(platform::login_record_append(kHome, login(0x65000001, 0x0A010203), failed), 0);
    ASSERT_EQ(platform::login_record_append(kHome, login(0x65000002, 0x0A090807, 0xAC100005), failed), 0);

    const std::string data = file();
    // A file made by a single append already has the full 3200 bytes, with both halves present and
    // zero-filled.
    ASSERT_EQ(data.size(), 3200u);
    // Type at 0, big-endian time at 4, addresses in network order at 8 and 12.
    EXPECT_EQ(record_at(data, base + 99), std::string("\x40\0\0\0\x65\0\0\x02\x0a\x09\x08\x07\xac\x10\0\x05", 16));
    // The newer record sits at base+99 and the older one just below it. With base 100, these are
    // positions 199 and 198.
    EXPECT_EQ(record_at(data, base + 98), std::string("\x40\0\0\0\x65\0\0\x01\x0a\x01\x02\x03\0\0\0\0", 16));
    // The 98 slots below the two written records stay all zero.
    EXPECT_EQ(data.substr(base * kSize, 98 * kSize), std::string(98 * kSize, '\0'));
    EXPECT_EQ(data.substr(other * kSize, 100 * kSize), std::string(100 * kSize, '\0'));

    std::vector<LoginRecord> records;
    ASSERT_EQ(platform::login_record_read(kHome, records), 0);
    ASSERT_EQ(records.size(), 200u);
    EXPECT_EQ(records[base + 99], login(0x65000002, 0x0A090807, 0xAC100005));
    EXPECT_EQ(records[base + 98], login(0x65000001, 0x0A010203));
    EXPECT_EQ(records[base + 97], LoginRecord{});
    EXPECT_EQ(records[other + 99], LoginRecord{});
  }
}

TEST_F(LoginLog, FullHalfMovesDownAndDropsItsOldestOtherHalfStays) {
  // Every position taken, bytes 1 to 3 (not named by the layout) set too:
  // records move as they are.
  std::string full;
  for (size_t p = 0; p < 200; ++p) {
    std::string r = bytes_of(login(static_cast<int32_t>(1000 + p), 0x0A000000U + static_cast<uint32_t>(p)));
    r[1] = static_cast<char>(p);
    r[3] = 'x';
    full += r;
  }
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "failed sign-ins" : "web sign-ins");
    write_file(full);
    const size_t base = failed ? 100 : 0;
    const size_t other = failed ? 0 : 100;
    ASSERT_EQ(platform::login_record_append(kHome, login(5000, 0xC0A80709), failed), 0);
    const std::string data = file();
    ASSERT_EQ(data.size(), 3200u);
    // In the full half, the record at position p+1 moves to p for p from 0 to 98. The record that
    // was at base is dropped, and the new one takes base+99.
    for (size_t p = 0; p < 99; ++p) EXPECT_EQ(record_at(data, base + p), record_at(full, base + p + 1)) << p;
    EXPECT_EQ(data.substr(other * kSize, 100 * kSize), full.substr(other * kSize, 100 * kSize));

    std::vector<LoginRecord> records;
    ASSERT_EQ(platform::login_record_read(kHome, records), 0);
    ASSERT_EQ(records.size(), 200u);
    EXPECT_EQ(records[base + 99], login(5000, 0xC0A80709));
    EXPECT_EQ(records[base].time, static_cast<int32_t>(1000 + base + 1));  // the oldest is gone
  }
}

// A file of another size is read for its whole records and written back at
// 3200 bytes: what it lacks (a cut record too) is empty, what it has beyond
// is dropped.
TEST_F(LoginLog, ShortDamagedAndLongFiles) {
  const LoginRecord kept = login(777, 0x7F000001, 0, -56);  // type byte 0xC8 is signed
  struct Case {
    std::string name;
    std::string content;
    size_t whole;  // records a reader sees
  };
  // Whole records: 98 + 1 + 0 gives 99, because the 9 trailing bytes are not a record. 98 + 1 +
  // 100 gives 199. 99 + 1 + 100 gives 200, and the 40 extra bytes are ignored.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"cut inside a record", std::string(98 * kSize, '\0') + bytes_of(kept) + std::string(9, 'z'), 99},
      {"one record short", std::string(98 * kSize, '\0') + bytes_of(kept) + std::string(100 * kSize, '\0'), 199},
      {"longer", std::string(99 * kSize, '\0') + bytes_of(kept) + std::string(100 * kSize + 40, 'z'), 200},
  };
  const LoginRecord added = login(888, 0x0A000001);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.content);
    std::vector<LoginRecord> before;
    ASSERT_EQ(platform::login_record_read(kHome, before), 0);
    ASSERT_EQ(before.size(), c.whole);
    if (c.whole > 98) {
      // The kept record is at index 99 only in the long file and at 98 in the two shorter ones.
      EXPECT_EQ(before[c.whole == 200 ? 99 : 98], kept);
    }
    // Padding with empty records makes before match what append writes back for a file shorter
    // than 3200 bytes.
    before.resize(200);

    ASSERT_EQ(platform::login_record_append(kHome, added, false), 0);
    const std::string data = file();
    ASSERT_EQ(data.size(), 3200u);
    std::vector<LoginRecord> after;
    ASSERT_EQ(platform::login_record_read(kHome, after), 0);
    ASSERT_EQ(after.size(), 200u);
    // The web half shifts down by one, so the kept record moves from 98 to 97 or from 99 to 98.
    for (size_t p = 0; p < 99; ++p) EXPECT_EQ(after[p], before[p + 1]) << p;
    EXPECT_EQ(after[99], added);
    for (size_t p = 100; p < 200; ++p) EXPECT_EQ(after[p], before[p]) << p;
    if (c.whole > 98) {
      EXPECT_EQ(after[c.whole == 200 ? 98 : 97], kept);
    }
    // The failed half, from byte 1600 on, is carried over from a file of at least 3200 bytes and
    // is otherwise all zero.
    EXPECT_EQ(data.substr(1600), c.content.size() >= 3200 ? c.content.substr(1600, 1600) : std::string(1600, '\0'));
  }
}

TEST_F(LoginLog, RefusedArgumentsAndMissingFiles) {
  std::vector<LoginRecord> records = {LoginRecord{}};
  // A missing file counts as no records: the result is 0 and the vector is cleared.
  EXPECT_EQ(platform::login_record_read(kHome, records), 0);  // nothing recorded yet
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(platform::login_record_read("", records), -1);
  EXPECT_EQ(platform::login_record_append("", login(1, 1), false), -1);
  EXPECT_EQ(platform::login_record_append(kHome, login(1, 1, 0, 0), false), -1);  // type 0 is an empty slot
  // Neither refused append created the file.
  EXPECT_FALSE(std::filesystem::exists(root_.path("usr/ann/userlogin.log")));
  // A home directory that does not exist gives -4, which differs from the -1 returned for refused
  // arguments.
  EXPECT_EQ(platform::login_record_append("/webmail/usr/nobody", login(1, 1), false), -4);
  // Times are signed 32-bit values.
  const auto raw = platform::login_record_encode(login(-1, 0));
  EXPECT_EQ(platform::login_record_decode(raw).time, -1);
  // Byte 4 is the first byte of the big-endian time, so -1 encodes as 0xff there.
  EXPECT_EQ(raw[4], 0xff);
}

// The odd writers, 1 and 3, write failed sign-ins, so each half receives 2 × 20 = 40 records.
TEST_F(LoginLog, ConcurrentWritersLoseNoRecord) {
  constexpr int kWriters = 4;
  constexpr int kEach = 20;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i)
        failures += platform::login_record_append(kHome, login(w * 1000 + i + 1, 0x0A000001), w % 2 == 1) != 0;
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::vector<LoginRecord> records;
  ASSERT_EQ(platform::login_record_read(kHome, records), 0);
  ASSERT_EQ(records.size(), 200u);
  for (const size_t base : {size_t{0}, size_t{100}}) {
    // Two writers per half: the last 40 positions hold their 40 records, each
    // writer's in the order written.
    std::set<int32_t> times;
    int32_t last_of[kWriters] = {};
    for (size_t p = base; p < base + 100; ++p) {
      const LoginRecord& r = records[p];
      // Only the last 40 positions are filled, so positions base to base+59 must be empty.
      if (p < base + 100 - 2 * kEach) {
        EXPECT_EQ(r, LoginRecord{}) << p;
        continue;
      }
      ASSERT_NE(r.type, 0) << p;
      // Times are w*1000+i+1, so the thousands give the writer. For example, writer 2 in round 5
      // writes 2006.
      const int w = r.time / 1000;
      EXPECT_EQ(w % 2 == 1, base == 100) << p;
      // last_of starts at 0 and every time is at least 1, so a writer's first record always passes
      // and each later one must be newer.
      EXPECT_GT(r.time, last_of[w]) << p;
      last_of[w] = r.time;
      times.insert(r.time);
    }
    // Forty distinct times show that no record was overwritten or written twice.
    EXPECT_EQ(times.size(), static_cast<size_t>(2 * kEach));
  }
}

}  // namespace
