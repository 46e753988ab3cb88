// The module output program, run as a CGI program: its checks and their order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cgi_runner.h"
#include "temp_root.h"

namespace {

using testsupport::CgiRequest;
using testsupport::CgiResponse;
using testsupport::run_cgi;
using testsupport::TempRoot;

class Deskfeed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(root_.add_user("ann"));
    login_ = root_.open_session("ann");
  }
  CgiResponse get(const std::string& query) const {
    CgiRequest req = root_.request("deskfeed", &login_);
    req.query = query;
    return run_cgi(req);
  }
  TempRoot root_;
  testsupport::LoginSession login_;
};

}  // namespace

TEST_F(Deskfeed, ChecksRunInOrder) {
  struct Case {
    std::string query;
    std::string line;
  } cases[] = {
      {"", "Invailed Parameter!\n"},
      {"cmd=", "Invailed Parameter!\n"},
      {"cmd=MSG_LIST", "Command not found!\n"},
      {"cmd=CALENDAR_BOOKS", "Command not found!\n"},
      {"cmd=RSS_LISTER", "Command not found!\n"},
  };
  for (const auto& c : cases) {
    const CgiResponse r = get(c.query);
    EXPECT_EQ(r.exit_status(), 255) << c.query;
    EXPECT_EQ(r.body, c.line) << c.query;
    EXPECT_NE(r.header("Content-Type").value_or("").find("text/html"), std::string::npos);
  }
  // Without its page template: an empty cmd is still reported first, then the template.
  std::filesystem::remove(root_.user_info("ann", "templates") + "/portal_xml.dat");
  EXPECT_EQ(get("cmd=").body, "Invailed Parameter!\n");
  EXPECT_EQ(get("cmd=nothing").body, "Missing System File!\n");
}

TEST_F(Deskfeed, NotSignedInIsRedirected) {
  CgiRequest req = root_.request("deskfeed");
  req.query = "cmd=msg_list";
  const CgiResponse r = run_cgi(req);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.http_status(), 302);
}

// A link or FIFO in place of the folder list or the inbox's index is refused
// without waiting: the message list answers with what it can read.
TEST_F(Deskfeed, FifoOrLinkInTheHomeDoesNotHangTheMessageList) {
  const std::string home = root_.home("ann");
  const std::string outside = root_.file("tmp/outside");
  ASSERT_TRUE(root_.write(outside, "not a folder list"));
  struct Case {
    const char* what;
    std::string path;
    bool link;
  } cases[] = {
      {"a FIFO at .folders", home + "/.folders", false},
      {"a link at .folders", home + "/.folders", true},
      {"a FIFO at the inbox index", home + "/@.DIR/.index", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root_.file("log/error.log"));
    std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
    if (c.link) std::filesystem::create_symlink(outside, c.path);
    else ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    CgiRequest req = root_.request("deskfeed", &login_);
    req.query = "cmd=msg_list&mbox=@";
    req.timeout = std::chrono::seconds(20);
    const CgiResponse r = run_cgi(req);
    ASSERT_FALSE(r.process.timed_out);
    EXPECT_EQ(r.exit_status(), 0);
    EXPECT_TRUE(r.has_header_end);
    EXPECT_NE(root_.read("log/error.log").value_or("").find("file refused: " + c.path), std::string::npos);
    EXPECT_EQ(root_.read(outside), "not a folder list");
    std::filesystem::remove(c.path);
  }
}
