// The module output program, run as a CGI program: its checks and their order.
#include <gtest/gtest.h>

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
