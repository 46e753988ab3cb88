/*
 * Tests reading an account's forward list with MDSAP_FwdGet and the raw file with MDSAP_FwdRead
 * under a scoped root. The get() helper wraps MDSAP_FwdGet: it seeds two stale entries and a count
 * of -1, so each call must clear them, then flattens the result into comparable Entry pairs. The
 * cases cover line parsing, which of the two files is read, account-name checks with their status
 * codes, multi-domain naming, and an unreadable file that is logged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "forward/forward_list.h"
#include "platform/session.h"
#include "scoped_root.h"

namespace {

// A plain address and comment pair; the defaulted == lets whole vectors be compared, and
// operator<< below lets gtest print them when a test fails.
struct Entry {
  std::string address;
  std::string comment;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << e.address << " | " << e.comment << "}";
}

std::vector<Entry> get(std::string_view account, int* status = nullptr,
                       std::string_view domain = "example.com") {
  std::vector<ForwardEntry> entries(2);  // cleared by the call
  int count = -1;
  const int rc = MDSAP_FwdGet(account, domain, entries, count);
  if (status != nullptr) *status = rc;
  // The count must match the entries, whatever status the call returns.
  EXPECT_EQ(static_cast<size_t>(count), entries.size());
  std::vector<Entry> out;
  for (const ForwardEntry& e : entries) out.push_back({e.address, e.comment});
  return out;
}

class ForwardList : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("etc/qmxapp.conf", "DEFAULT_DOMAIN=example.com\nMULTI_DOMAIN=0\n");
    root_.write("usr/alice/.account", "level=0\n");
  }
  ScopedRoot root_;
};

// Lines starting with @ or #, and blank or whitespace-only lines, are skipped. Surrounding blanks
// are trimmed, a comment after # is kept trimmed, and a CR ends the line. Addresses are cut to 127
// characters and trailing blanks are then dropped: 120 y, 20 spaces and z cut at 127 leave 120 y.
// The last line has no newline and is dropped.
TEST_F(ForwardList, ParsesAddressLinesAndSkipsTheRest) {
  const std::string long_target(140, 'x');
  const std::string cut_at_blanks = std::string(120, 'y') + std::string(20, ' ') + "z";
  root_.write("usr/alice/.forward",
              "@S:kept by another writer\n"
              "  \t bob@x.org \t #  a comment \t \r\n"
              "#only a comment\n"
              "@T:D2200\t0600\n"
              "\n"
              " \t\r\n"
              "carol@y.org\r\n"
              "dave@z.org#\n"
              "erin@w.org #   \n" +
                  long_target + "\n" + cut_at_blanks + "\n" +
                  "last@unterminated.org");
  int status = -1;
  const std::vector<Entry> got = get("alice", &status);
  EXPECT_EQ(status, 0);
  const std::vector<Entry> want = {
      {"bob@x.org", "a comment"}, {"carol@y.org", ""},         {"dave@z.org", ""},
      {"erin@w.org", ""},         {std::string(127, 'x'), ""},
      {std::string(120, 'y'), ""},
  };
  EXPECT_EQ(got, want);
}

TEST_F(ForwardList, ReadsTheFileInForce) {
  int status = -1;
  // Neither file: success without entries.
  EXPECT_TRUE(get("alice", &status).empty());
  EXPECT_EQ(status, 0);
  std::string text = "x";
  long length = -1;
  // With neither file, FwdRead succeeds, empties the text and reports a length of 0.
  EXPECT_EQ(MDSAP_FwdRead("alice", "example.com", text, length), 0);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(length, 0);

  // Forwarding off: only .forward.old, still read.
  root_.write("usr/alice/.forward.old", "old@x.org\n");
  EXPECT_EQ(get("alice"), (std::vector<Entry>{{"old@x.org", ""}}));
  // Forwarding on: .forward wins.
  root_.write("usr/alice/.forward", "new@x.org\n");
  EXPECT_EQ(get("alice"), (std::vector<Entry>{{"new@x.org", ""}}));
  EXPECT_EQ(MDSAP_FwdRead("alice", "example.com", text, length), 0);
  EXPECT_EQ(text, "new@x.org\n");
  // The length is the file's byte count: nine characters plus the newline.
  EXPECT_EQ(length, 10);
}

// An absent or empty account gives status 2. An unknown name, a name with a path step, or a
// 300-character name gives 5. In every case the vector size and the count agree.
TEST_F(ForwardList, AccountNamesAndStatuses) {
  root_.write("usr/alice/.forward", "bob@x.org\n");
  const std::string too_long(300, 'a');
  const struct {
    OptStr account;
    int status;
    size_t entries;
  } cases[] = {
      {std::nullopt, 2, 0},
      {"", 2, 0},
      {"alice", 0, 1},
      {"alice@example.com", 0, 1},  // single-domain host: the part before "@"
      {"nobody", 5, 0},
      {"../alice", 5, 0},
      {too_long, 5, 0},
  };
  for (const auto& c : cases) {
    std::vector<ForwardEntry> entries;
    int count = -1;
    EXPECT_EQ(MDSAP_FwdGet(c.account, "example.com", entries, count), c.status) << c.account.value_or("(none)");
    EXPECT_EQ(entries.size(), c.entries);
    EXPECT_EQ(count, static_cast<int>(c.entries));
  }
}

// host_account_name adds the given domain unless the name already has one, and the account's files
// then live under usr/<domain>/<name>. The same name under the default domain is unknown and gives
// 5.
TEST_F(ForwardList, MultiDomainAddsTheGivenDomain) {
  root_.write("etc/qmxapp.conf", "DEFAULT_DOMAIN=example.com\nMULTI_DOMAIN=1\n");
  root_.write("usr/other.org/bob/.account", "level=0\n");
  root_.write("usr/other.org/bob/.forward", "carol@y.org\n");
  EXPECT_EQ(forward::host_account_name("bob", "other.org"), "bob@other.org");
  EXPECT_EQ(forward::host_account_name("bob@other.org", "example.com"), "bob@other.org");
  EXPECT_EQ(get("bob", nullptr, "other.org"), (std::vector<Entry>{{"carol@y.org", ""}}));
  int status = -1;
  get("bob", &status, "example.com");
  EXPECT_EQ(status, 5);
}

TEST_F(ForwardList, UnreadableFileIsAnErrorAndLogged) {
  // A directory where .forward should be makes the open fail. FwdRead returns 2 and logs the path,
  // and FwdGet passes the 2 on with a log line of its own.
  std::filesystem::create_directories(root_.path("usr/alice/.forward"));
  std::string text;
  long length = 0;
  EXPECT_EQ(MDSAP_FwdRead("alice", "example.com", text, length), 2);
  int status = -1;
  EXPECT_TRUE(get("alice", &status).empty());
  EXPECT_EQ(status, 2);
  const std::string log = root_.read("log/error.log");
  EXPECT_NE(log.find("MDSAP_FwdRead()->open(" + root_.path("usr/alice/.forward") + ") error"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("MDSAP_FwdGet()->MDSAP_FwdRead(alice)=2"), std::string::npos) << log;
}

}  // namespace
