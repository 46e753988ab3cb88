/*
 * Tests file-backed sessions: session_open writes a record named by a 64-character id under
 * session/ and lists it in a per-user index under session/users, and user_login turns the
 * WMSESSION cookie from the process environment into a signed-in request or a redirect to sign-in.
 * session_revoke_user ends a user's sessions by changing that user's epoch, which also ends
 * records not in the index. Each test runs in its own ScopedRoot with a 600 s idle limit and a
 * 3600 s lifetime, and the page output is captured into a string so headers can be checked.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "platform/cgi.h"
#include "platform/output.h"
#include "platform/request.h"
#include "platform/session.h"
#include "scoped_root.h"

namespace {

class SessionTest : public ::testing::Test {
 protected:
  // The account gives alice a service word of 2048 and the preference sets option bit 13 (8192),
  // both checked after sign-in; QUERY_STRING holds characters that must be percent-encoded in the
  // sign-in redirect.
  void SetUp() override {
    root_.write("etc/qmxapp.conf", "DEFAULT_DOMAIN=example.com\nSESSION_IDLE=600\nSESSION_LIFETIME=3600\n");
    root_.write("usr/alice/.account", "level=0\nservice=2048\n");
    root_.write("usr/alice/.preference", "[Preference]\ncharset=Big5\noption=8192\n");
    ::unsetenv("HTTP_COOKIE");
    ::setenv("SCRIPT_NAME", "/cgi-bin/deskview", 1);
    ::setenv("QUERY_STRING", "cmd=show&x=<1>", 1);
    ::setenv("REQUEST_METHOD", "GET", 1);
    platform::reset_output_for_tests();
    platform::capture_output(&out_);
  }
  // Detaches out_ before the fixture's members are destroyed, so the output code keeps no pointer
  // to a string that no longer exists.
  void TearDown() override {
    platform::capture_output(nullptr);
    platform::reset_output_for_tests();
    ::unsetenv("HTTP_COOKIE");
  }
  // The request the environment describes.
  static platform::Request request() {
    // A failed parse marks the test failed but still returns the request as far as it was filled.
    platform::Request rq;
    EXPECT_TRUE(platform::read_request(rq, platform::RequestEnv::from_process(), "").ok());
    return rq;
  }
  ScopedRoot root_;
  std::string out_;
};

}  // namespace

TEST_F(SessionTest, ValidCookieFillsTheSessionRecords) {
  platform::SessionRecord rec;
  ASSERT_EQ(platform::session_open("alice", rec), 0);
  EXPECT_EQ(rec.id.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(root_.path("session/" + rec.id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another cookie placed first checks that the WMSESSION pair is picked out of a list.
  const std::string cookie = "other=1; WMSESSION=" + rec.id;
  ::setenv("HTTP_COOKIE", cookie.c_str(), 1);
  platform::Request rq = request();
  // Nonzero means signed in; a successful sign-in writes nothing to the output, as checked at the
  // end.
  ASSERT_NE(user_login(rq, 0), 0);
  const Session& session = rq.session();
  const Preference& preference = rq.preference();
  EXPECT_TRUE(rq.signed_in);
  EXPECT_EQ(rq.home(), root_.path("usr/alice"));
  EXPECT_EQ(session.user_id, "alice");
  EXPECT_EQ(session.domain, "example.com");
  EXPECT_EQ(session.mail_address, "alice@example.com");
  EXPECT_EQ(session.crumb, rec.crumb);
  EXPECT_EQ(session.template_dir, root_.path("templates/default"));
  EXPECT_EQ(session.level_word, 2048u);
  EXPECT_EQ(preference.charset, "Big5");
  EXPECT_EQ((preference.option >> 13) & 1, 1u);
  EXPECT_TRUE(out_.empty());
}

TEST_F(SessionTest, RefusedLoginsRedirectToTheSignInPage) {
  platform::SessionRecord rec;
  ASSERT_EQ(platform::session_open("alice", rec), 0);
  // Idle too long: the session is gone afterwards.
  const std::string path = root_.path("session/" + rec.id);
  // Back-dates access and modification times by 700 s, past the 600 s idle limit from SetUp.
  const struct timespec old[2] = {{std::time(nullptr) - 700, 0}, {std::time(nullptr) - 700, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  // No cookie, the idle session, a path-like id and a well-formed id with no file: each must be
  // refused with a 302 whose next parameter is the full script path and query, percent-encoded.
  const std::string cookies[] = {"",
                                 "WMSESSION=" + rec.id,
                                 "WMSESSION=../../etc/passwd",
                                 "WMSESSION=" + std::string(64, 'a')};
  for (const auto& c : cookies) {
    ::setenv("HTTP_COOKIE", c.c_str(), 1);
    out_.clear();
    // Each pass starts from fresh output state so its own redirect headers are the ones inspected.
    platform::reset_output_for_tests();
    platform::Request rq = request();
    EXPECT_EQ(user_login(rq, 0), 0) << c;
    EXPECT_FALSE(rq.signed_in);
    EXPECT_TRUE(rq.session().user_id.empty()) << c;
    EXPECT_NE(out_.find("Status: 302"), std::string::npos);
    EXPECT_NE(out_.find("Location: /cgi-bin/login?next=%2Fcgi-bin%2Fdeskview%3Fcmd%3Dshow%26x%3D%3C1%3E"),
              std::string::npos)
        << out_;
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SessionTest, UnknownUserGetsNoSessionAndIdsAreUnique) {
  platform::SessionRecord a;
  platform::SessionRecord b;
  EXPECT_EQ(platform::session_open("nobody", a), -1);
  ASSERT_EQ(platform::session_open("alice", a), 0);
  ASSERT_EQ(platform::session_open("alice", b), 0);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.crumb, b.crumb);
  platform::session_close(a.id);
  platform::SessionRecord c;
  EXPECT_EQ(platform::session_load(a.id, c), -1);
  EXPECT_EQ(platform::session_load(b.id, c), 0);
}

TEST_F(SessionTest, RevokingEndsEverySessionOfTheUserOnly) {
  root_.write("usr/bob/.account", "level=0\n");
  platform::SessionRecord a1, a2, b;
  ASSERT_EQ(platform::session_open("alice", a1), 0);
  ASSERT_EQ(platform::session_open("alice", a2), 0);
  ASSERT_EQ(platform::session_open("bob", b), 0);
  // The index lists the user's sessions under the current epoch.
  const std::string index = root_.read("session/users/alice");
  // The index names only alice's two sessions, never bob's.
  EXPECT_NE(index.find(a1.id), std::string::npos) << index;
  EXPECT_NE(index.find(a2.id), std::string::npos) << index;
  EXPECT_EQ(index.find(b.id), std::string::npos) << index;

  // The count is the number of sessions ended, here alice's two; bob's is untouched.
  EXPECT_EQ(platform::session_revoke_user("alice"), 2);
  platform::SessionRecord got;
  EXPECT_EQ(platform::session_load(a1.id, got), -1);
  EXPECT_EQ(platform::session_load(a2.id, got), -1);
  EXPECT_FALSE(std::filesystem::exists(root_.path("session/" + a1.id)));
  ASSERT_EQ(platform::session_load(b.id, got), 0);
  EXPECT_EQ(got.user_id, "bob");
  // A session opened afterwards is good.
  platform::SessionRecord a3;
  ASSERT_EQ(platform::session_open("alice", a3), 0);
  EXPECT_EQ(platform::session_load(a3.id, got), 0);
  EXPECT_EQ(platform::session_revoke_user("alice"), 1);
  // A name that could reach outside the users directory is refused with -1.
  EXPECT_EQ(platform::session_revoke_user("nobody/../x"), -1);
}

TEST_F(SessionTest, RevokingCanKeepTheCallersSession) {
  platform::SessionRecord mine, other;
  ASSERT_EQ(platform::session_open("alice", mine), 0);
  ASSERT_EQ(platform::session_open("alice", other), 0);
  // The id passed in is spared and not counted; the kept record keeps its crumb and creation time.
  EXPECT_EQ(platform::session_revoke_user("alice", mine.id), 1);
  platform::SessionRecord got;
  ASSERT_EQ(platform::session_load(mine.id, got), 0);
  EXPECT_EQ(got.crumb, mine.crumb);
  EXPECT_EQ(got.created, mine.created);
  EXPECT_EQ(platform::session_load(other.id, got), -1);
  // Another user's session id is no shield.
  root_.write("usr/bob/.account", "level=0\n");
  platform::SessionRecord bobs;
  ASSERT_EQ(platform::session_open("bob", bobs), 0);
  // Bob's id does not belong to alice, so it spares nothing: alice's remaining session is ended
  // and counted, and bob's survives because it is another user's.
  EXPECT_EQ(platform::session_revoke_user("alice", bobs.id), 1);
  EXPECT_EQ(platform::session_load(bobs.id, got), 0);
  EXPECT_EQ(platform::session_load(mine.id, got), -1);
}

TEST_F(SessionTest, SessionNotInTheIndexIsStillEndedByTheEpoch) {
  // A session file written by an older version (no epoch, not listed).
  const std::string id(64, 'c');
  root_.write("session/" + id,
              "user=alice\ncrumb=0123\ncreated=" + std::to_string(std::time(nullptr)) + "\n");
  platform::SessionRecord got;
  ASSERT_EQ(platform::session_load(id, got), 0);
  // The count is 0 because the index does not list this record, yet the next load refuses it and
  // deletes the file, since it carries no epoch matching the new one.
  EXPECT_EQ(platform::session_revoke_user("alice"), 0);
  EXPECT_EQ(platform::session_load(id, got), -1);
  EXPECT_FALSE(std::filesystem::exists(root_.path("session/" + id)));
}

TEST_F(SessionTest, OpeningWithAnOutdatedEpochFails) {
  // The sign-in reads the epoch, checks the password, then opens: a
  // password change in between (which revokes) makes the opening fail.
  const std::string epoch = platform::session_epoch("alice");
  platform::SessionRecord rec;
  ASSERT_EQ(platform::session_open("alice", rec, epoch), 0);
  ASSERT_GE(platform::session_revoke_user("alice"), 0);
  EXPECT_NE(platform::session_epoch("alice"), epoch);
  platform::SessionRecord late;
  // -2 marks a stale epoch, unlike -1 for an unknown user; the next check accepts either an empty
  // id or an id whose file was never written.
  EXPECT_EQ(platform::session_open("alice", late, epoch), -2);
  EXPECT_FALSE(std::filesystem::exists(root_.path("session/" + late.id)) && !late.id.empty());
  EXPECT_EQ(platform::session_open("alice", late, platform::session_epoch("alice")), 0);
}

TEST_F(SessionTest, EndedSessionsLeaveTheIndex) {
  platform::SessionRecord a, b;
  ASSERT_EQ(platform::session_open("alice", a), 0);
  platform::session_close(a.id);
  ASSERT_EQ(platform::session_open("alice", b), 0);
  const std::string index = root_.read("session/users/alice");
  // session_close takes the id out of the index as well as removing the record.
  EXPECT_EQ(index.find(a.id), std::string::npos) << index;
  EXPECT_NE(index.find(b.id), std::string::npos) << index;
}

TEST_F(SessionTest, MultiDomainIndexesLiveUnderTheDomain) {
  root_.write("etc/qmxapp.conf", "DEFAULT_DOMAIN=example.com\nMULTI_DOMAIN=1\n");
  root_.write("usr/example.org/carol/.account", "level=0\n");
  platform::SessionRecord rec;
  ASSERT_EQ(platform::session_open("carol@example.org", rec), 0);
  // With MULTI_DOMAIN the index is users/@<domain>/<name>.
  EXPECT_NE(root_.read("session/users/@example.org/carol").find(rec.id), std::string::npos);
  EXPECT_EQ(platform::session_revoke_user("carol@example.org"), 1);
}

TEST(SecretEqual, ComparesWholeTexts) {
  // Equal only when lengths and every byte match; an embedded NUL counts as a character, and an
  // empty text equals only an empty text.
  EXPECT_TRUE(platform::secret_equal("abc", "abc"));
  EXPECT_TRUE(platform::secret_equal("", ""));
  EXPECT_FALSE(platform::secret_equal("abd", "abc"));
  EXPECT_FALSE(platform::secret_equal("ab", "abc"));
  EXPECT_FALSE(platform::secret_equal("abcd", "abc"));
  EXPECT_FALSE(platform::secret_equal(std::string_view("abc\0", 4), "abc"));
  EXPECT_FALSE(platform::secret_equal("", "abc"));
}
