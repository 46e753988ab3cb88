// The operator tool run the way operators and scripts run it: many runs at
// once changing the same settings, preference and account files.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cgi_runner.h"
#include "temp_root.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempRoot;

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class AdminAtOnce : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }

  // Starts one webmail-admin process per argument list, all at the same
  // time, and waits for every one of them.
  std::vector<ProcessResult> run_at_once(const std::vector<std::vector<std::string>>& runs) const {
    std::vector<ProcessResult> results(runs.size());
    std::vector<std::thread> threads;
    threads.reserve(runs.size());
    for (size_t i = 0; i < runs.size(); ++i)
      threads.emplace_back([this, &runs, &results, i] { results[i] = root_.admin(runs[i]); });
    for (auto& t : threads) t.join();
    return results;
  }
  void all_succeed(const std::vector<std::vector<std::string>>& runs) const {
    const auto results = run_at_once(runs);
    for (size_t i = 0; i < results.size(); ++i)
      EXPECT_EQ(results[i].exit_status, 0) << runs[i][0] << " " << runs[i][1] << ": " << results[i].err;
  }

  TempRoot root_;
};

}  // namespace

TEST_F(AdminAtOnce, PrivilegeGrantsAreAllKept) {
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < 20; ++i) runs.push_back({"priv", "grant", "u" + std::to_string(i), "example.org", "220"});
  all_succeed(runs);
  std::string list;
  ASSERT_TRUE(root_.admin_ok({"priv", "list"}, {}, &list));
  EXPECT_EQ(count(list, "\texample.org\t220\n"), 20) << list;
  for (int i = 0; i < 20; ++i) EXPECT_NE(list.find("u" + std::to_string(i) + "\texample.org\t220\n"), std::string::npos) << i;
  // The shipped comment lines are still there.
  EXPECT_EQ(root_.read("etc/privilege.list").value_or("").substr(0, 20), "# Administrative pri");
}

TEST_F(AdminAtOnce, PreferenceChangesAreAllKept) {
  ASSERT_TRUE(root_.add_user("u1"));
  std::vector<std::vector<std::string>> runs;
  for (int bit = 1; bit <= 16; ++bit) runs.push_back({"user", "pref", "u1", "option." + std::to_string(bit), "on"});
  runs.push_back({"user", "pref", "u1", "charset", "Shift_JIS"});
  runs.push_back({"user", "pref", "u1", "lang", "ja"});
  all_succeed(runs);
  EXPECT_EQ(root_.user_info("u1", "option"), "131070");  // bits 1 to 16
  EXPECT_EQ(root_.user_info("u1", "charset"), "Shift_JIS");
  EXPECT_EQ(root_.user_info("u1", "lang"), "ja");

  // Turning bits off at once keeps the others, too.
  runs.clear();
  for (int bit = 1; bit <= 16; bit += 2) runs.push_back({"user", "pref", "u1", "option." + std::to_string(bit), "off"});
  all_succeed(runs);
  EXPECT_EQ(root_.user_info("u1", "option"), std::to_string(0x1FFFE & ~0xAAAA));
}

TEST_F(AdminAtOnce, HostSettingsChangesAreAllKept) {
  const std::string before = root_.read("etc/qmxapp.conf").value_or("");
  ASSERT_NE(before.find("CGI_BASE"), std::string::npos);
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < 12; ++i) runs.push_back({"captcha", "enable", "SVC" + std::to_string(i)});
  all_succeed(runs);
  const std::string after = root_.read("etc/qmxapp.conf").value_or("");
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(count(after, "\nSPS_SVC" + std::to_string(i) + "_CAPTCHA_ENABLED=1\n"), 1) << i << "\n" << after;
  EXPECT_EQ(after.substr(0, before.size()), before);  // every line it had is kept as it was
}

TEST_F(AdminAtOnce, OneOfManyAddsOfTheSameUserWins) {
  std::vector<std::vector<std::string>> runs;
  for (int level = 1; level <= 8; ++level) runs.push_back({"user", "add", "dup", "--level", std::to_string(level)});
  const auto results = run_at_once(runs);
  int winner = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].exit_status == 0) {
      EXPECT_EQ(winner, 0) << "a second add of the same user succeeded";
      winner = static_cast<int>(i) + 1;
    } else {
      EXPECT_NE(results[i].err.find("user exists"), std::string::npos) << results[i].err;
    }
  }
  ASSERT_NE(winner, 0);
  // The account is the one of the run that was told it made it.
  EXPECT_EQ(root_.user_info("dup", "level"), std::to_string(winner));
}
