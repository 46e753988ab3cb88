// The module output program, run as a CGI program: its checks and their order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A link or FIFO in place of the folder list, the inbox's index, a published
// folder's record or the publishing cache is refused without waiting: the
// panel answers with what it can read.
TEST_F(Deskfeed, FifoOrLinkInTheHomeDoesNotHangAPanel) {
  const std::string home = root_.home("ann");
  const std::string outside = root_.file("tmp/outside");
  ASSERT_TRUE(root_.write(outside, "not a folder list"));
  struct Case {
    const char* what;
    std::string path;
    bool link;
    std::string query = "cmd=msg_list&mbox=@";
  } cases[] = {
      {"a FIFO at .folders", home + "/.folders", false},
      {"a link at .folders", home + "/.folders", true},
      {"a FIFO at the inbox index", home + "/@.DIR/.index", false},
      {"a FIFO at a folder's publishing record", home + "/folder_pub/@.pub.mfp", false, "cmd=allmboxinfo"},
      {"a FIFO at the publishing cache", home + "/folder_pub/folder_pub_cache", false, "cmd=allmboxinfo"},
      {"a FIFO at the quota", home + "/.quota", false, "cmd=capacity"},
  };
  root_.admin_ok({"folder", "add", "ann", "@.pub", "Published"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root_.file("log/error.log"));
    std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
    const std::string saved = c.path + ".saved";  // a file there comes back afterwards
    const bool had_file = std::filesystem::exists(c.path);
    if (had_file) std::filesystem::rename(c.path, saved);
    if (c.link) std::filesystem::create_symlink(outside, c.path);
    else ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    CgiRequest req = root_.request("deskfeed", &login_);
    req.query = c.query;
    req.timeout = std::chrono::seconds(20);
    const CgiResponse r = run_cgi(req);
    ASSERT_FALSE(r.process.timed_out);
    EXPECT_EQ(r.exit_status(), 0);
    EXPECT_TRUE(r.has_header_end);
    EXPECT_NE(root_.read("log/error.log").value_or("").find("file refused: " + c.path), std::string::npos)
        << root_.read("log/error.log").value_or("");
    EXPECT_EQ(root_.read(outside), "not a folder list");
    std::filesystem::remove(c.path);
    if (had_file) std::filesystem::rename(saved, c.path);
  }
}

// The first request parses its templates and keeps their compiled forms; the
// next one looks at each template file (unchanged) and reads the kept form
// instead of the file. An edited template is seen at once.
TEST_F(Deskfeed, LaterRequestsReadTheKeptCompiledTemplates) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string trace = root_.path() + "/trace.txt";
  const std::string wrapper = root_.path() + "/deskfeed-traced";
  ASSERT_TRUE(root_.write(wrapper, "#!/bin/sh\nexec /usr/bin/strace -f -qq -o " + trace +
                                       " -e trace=open,openat,stat,newfstatat,statx " + testsupport::bin_dir() +
                                       "/deskfeed\n"));
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  const auto traced = [&] {
    CgiRequest req = root_.request(wrapper, &login_);
    req.query = "cmd=alllogininfo";
    req.extra_env = {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}};  // no leak check under ptrace
    const CgiResponse r = run_cgi(req);
    EXPECT_EQ(r.exit_status(), 0) << r.process.err;
    return std::make_pair(r.body, root_.read(trace).value_or(""));
  };
  const auto [first, first_calls] = traced();
  if (first_calls.find("/usr/") == std::string::npos) GTEST_SKIP() << "strace cannot trace here";
  const std::string tmpl = "/portal_userlog_xml.dat\", O_";
  EXPECT_NE(first_calls.find(tmpl), std::string::npos) << first_calls;
  const auto [second, second_calls] = traced();
  EXPECT_EQ(second, first);
  EXPECT_EQ(second_calls.find(tmpl), std::string::npos) << second_calls;
  EXPECT_NE(second_calls.find("/tmp/templates/"), std::string::npos) << second_calls;

  const std::string file = root_.user_info("ann", "templates") + "/portal_userlog_xml.dat";
  const std::string text = root_.read(file).value_or("");
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(root_.write(file, "<p>edited</p>" + text));
  EXPECT_EQ(traced().first.find("<p>edited</p>"), 0u);
}
