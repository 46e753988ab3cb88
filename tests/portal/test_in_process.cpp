// Several requests answered one after the other inside one process, as a
// persistent server would: each sees only its own user, form and answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "feed/feed.h"
#include "platform/request.h"
#include "portal/commands.h"
#include "relay/relayset.h"
#include "temp_root.h"

namespace {

using testsupport::LoginSession;
using testsupport::TempRoot;

struct Answer {
  int status = 0;
  std::string out;
};

Answer serve(int (*handle)(platform::Request&), const LoginSession& login, const std::string& query,
             const std::string& body = {}) {
  platform::RequestEnv env;
  env.method = body.empty() ? "GET" : "POST";
  env.query = query;
  env.cookie = login.cookie;
  env.script_name = "/cgi-bin/test";
  env.remote_addr = "127.0.0.1";
  if (!body.empty()) {
    env.content_type = "application/x-www-form-urlencoded";
    env.content_length = std::to_string(body.size());
    env.has_content_length = true;
  }
  Answer a;
  a.status = platform::serve_in_process(handle, env, body, a.out);
  return a;
}

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(root_.add_user("ann"));
    ASSERT_TRUE(root_.add_user("bob"));
    ann_ = root_.open_session("ann");
    bob_ = root_.open_session("bob");
    root_.activate();
  }
  TempRoot root_;
  LoginSession ann_;
  LoginSession bob_;
};

TEST_F(InProcess, SecondUserSeesNothingOfTheFirst) {
  // Ann adds an RSS panel with her own feed and looks at her page.
  const Answer add = serve(deskview_main, ann_, "",
                           "cmd=addpanel&type=RSS_LISTER&order=1&crumb=" + ann_.crumb);
  ASSERT_EQ(add.status, 0) << add.out;
  const std::string portal = root_.read(root_.home("ann") + "/.portal").value_or("");
  const size_t tab = portal.find("\tRSS_LISTER\t");
  ASSERT_NE(tab, std::string::npos) << portal;
  const std::string id = portal.substr(portal.rfind('\n', tab) + 1, tab - portal.rfind('\n', tab) - 1);
  ASSERT_EQ(serve(deskview_main, ann_, "",
                  "cmd=setconf&lmid=" + id + "&rss_link=https%3A%2F%2Fann.example%2Ffeed&crumb=" + ann_.crumb)
                .status,
            0);
  const Answer ann_page = serve(deskview_main, ann_, "cmd=show");
  EXPECT_NE(ann_page.out.find("https://ann.example/feed"), std::string::npos);
  EXPECT_NE(ann_page.out.find(ann_.crumb), std::string::npos);

  // Bob's page right after: his user, his crumb, none of Ann's panels.
  const Answer bob_page = serve(deskview_main, bob_, "cmd=show");
  EXPECT_EQ(bob_page.status, 0);
  EXPECT_NE(bob_page.out.find("Content-Type: text/html"), std::string::npos) << "a header of its own";
  EXPECT_EQ(bob_page.out.find("ann.example"), std::string::npos);
  EXPECT_EQ(bob_page.out.find(ann_.crumb), std::string::npos);
  EXPECT_NE(bob_page.out.find(bob_.crumb), std::string::npos);

  // Ann's crumb does not pass for Bob's request, and her form variables are gone.
  const Answer forged = serve(deskview_main, bob_, "", "cmd=delpanel&lmid=" + id + "&crumb=" + ann_.crumb);
  EXPECT_EQ(forged.status, 0);
  EXPECT_TRUE(forged.out.empty()) << forged.out;
  EXPECT_EQ(serve(deskview_main, bob_, "cmd=getconf&lmid=" + id).out.find("ann.example"), std::string::npos);
}

TEST_F(InProcess, AnEndedAnswerDoesNotCarryOver) {
  // A request that ends early (unknown module) leaves the next one whole.
  const Answer bad = serve(deskfeed_main, ann_, "cmd=nothing");
  EXPECT_EQ(bad.status, -1);
  EXPECT_NE(bad.out.find("Command not found!"), std::string::npos);
  const Answer fine = serve(deskfeed_main, bob_, "cmd=msg_list&mbox=%40");
  EXPECT_EQ(fine.status, 0) << fine.out;
  EXPECT_NE(fine.out.find("Content-Type: text/html"), std::string::npos) << fine.out;
  EXPECT_EQ(fine.out.find("Command not found"), std::string::npos);

  // A renderer's fatal answer stops the page there, and only that page.
  const Answer no_mbox = serve(deskfeed_main, ann_, "cmd=msg_list");
  EXPECT_EQ(no_mbox.status, -1);
  EXPECT_NE(no_mbox.out.find("No mbox parameter!\n"), std::string::npos);
  EXPECT_EQ(serve(deskfeed_main, bob_, "cmd=msg_list&mbox=%40").status, 0);
}

TEST_F(InProcess, CharsetOfOneAnswerDoesNotCarryOver) {
  ASSERT_TRUE(root_.set_pref("ann", "charset", "Shift_JIS"));
  const auto content_type = [](const Answer& a) {
    const size_t at = a.out.find("Content-Type: ");
    return at == std::string::npos ? std::string() : a.out.substr(at, a.out.find('\r', at) - at);
  };
  EXPECT_EQ(content_type(serve(deskview_main, ann_, "cmd=show")), "Content-Type: text/html; charset=Shift_JIS");
  // Bob's page, and Ann's forwarding page (written in UTF-8), right after.
  const Answer bob = serve(deskview_main, bob_, "cmd=show");
  EXPECT_EQ(content_type(bob), "Content-Type: text/html; charset=UTF-8");
  EXPECT_NE(bob.out.find("<meta charset=\"UTF-8\">"), std::string::npos);
  EXPECT_EQ(content_type(serve(relay::relayset_main, ann_, "")), "Content-Type: text/html; charset=UTF-8");
}

TEST_F(InProcess, ForwardPagesOfTwoUsers) {
  const Answer ann = serve(relay::relayset_main, ann_, "");
  const Answer bob = serve(relay::relayset_main, bob_, "");
  EXPECT_EQ(ann.status, 0);
  EXPECT_EQ(bob.status, 0);
  EXPECT_NE(ann.out.find(ann_.crumb), std::string::npos);
  EXPECT_EQ(bob.out.find(ann_.crumb), std::string::npos);
  EXPECT_NE(bob.out.find(bob_.crumb), std::string::npos);
}

TEST_F(InProcess, TemplateChangedBetweenRequestsIsSeen) {
  // A request looks once at each template it opens, however many times it
  // opens it; the next request looks again.
  const std::string frame = root_.file("templates/default/portal_panel.dat");
  const std::optional<std::string> text = root_.read(frame);
  ASSERT_TRUE(text.has_value());
  constexpr std::string_view kMark = "<!-- frame changed between requests -->";
  const Answer before = serve(deskview_main, ann_, "cmd=show");
  ASSERT_NE(before.out.find("class=\"panel-head\""), std::string::npos) << "a page with panels";
  ASSERT_EQ(before.out.find(kMark), std::string::npos);
  ASSERT_TRUE(root_.write(frame, std::string(kMark) + *text));
  EXPECT_NE(serve(deskview_main, ann_, "cmd=show").out.find(kMark), std::string::npos);
}

}  // namespace
