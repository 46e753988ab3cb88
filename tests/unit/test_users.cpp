/*
 * Tests how user names are checked and mapped to home, domain and public directories in single-
 * and multi-domain configurations, and the per-request cache of account lookups. Between
 * begin_served_request and end_served_request an account once found, or an account file once read,
 * is reused until account_changed or the next begin_served_request; outside a request every call
 * looks at the disk. Each test builds its own ScopedRoot.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/privilege.h"
#include "platform/users.h"
#include "scoped_root.h"

TEST(Users, NamesThatCouldLeaveTheirDirectoryAreRefused) {
  ScopedRoot root;
  // Empty and dotted names, separators, whitespace and control characters, and addresses with an
  // empty name or domain: each gives an empty home and no account.
  const char* bad[] = {"", "..", "a/b", "../etc", ".hidden", "a..b", "tab\tname", "nl\nname", "a b", "a@b/c",
                       "@example.com", "a@"};
  for (const char* id : bad) {
    EXPECT_EQ(user_home(id), "") << id;
    EXPECT_EQ(user_exist(id), 0) << id;
  }
  std::string out;
  // A refused domain leaves the output string empty.
  EXPECT_EQ(GetDomainDir("../x", out), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(GetPublicPath(std::string_view("ok.org"), "../../etc", out, 0), -1);
  EXPECT_EQ(MUSER_IDNormalize("a/b", "", out), -1);
}

TEST(Users, SingleDomainHomes) {
  ScopedRoot root;
  root.write("etc/qmxapp.conf", "DEFAULT_DOMAIN=example.com\nMULTI_DOMAIN=0\n");
  EXPECT_EQ(isMultiDomain(), 0);
  EXPECT_EQ(user_home("alice"), root.path("usr/alice"));
  // In single-domain mode the default domain is dropped from an address, and any other domain has
  // no home.
  EXPECT_EQ(user_home("alice@example.com"), root.path("usr/alice"));
  EXPECT_EQ(user_home("alice@other.org"), "");
  EXPECT_EQ(user_exist("alice"), 0);
  root.write("usr/alice/.account", "level=0\n");
  EXPECT_EQ(user_exist("alice"), 1);
  std::string id;
  // Normalising lowercases the name and drops the default domain.
  ASSERT_EQ(MUSER_IDNormalize("Alice@Example.com", "", id), 0);
  EXPECT_EQ(id, "alice");
  std::string dir;
  // The last argument 1 has the directory created, as the is_directory check shows.
  ASSERT_EQ(GetPublicPath(std::nullopt, "announce", dir, 1), 0);
  EXPECT_EQ(dir, root.path("public/announce"));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST(Users, MultiDomainHomes) {
  ScopedRoot root;
  root.write("etc/qmxapp.conf", "DEFAULT_DOMAIN=example.com\nMULTI_DOMAIN=1\n");
  EXPECT_EQ(isMultiDomain(), 1);
  // Multi-domain homes are usr/<domain>/<name>, and a bare name takes the default domain.
  EXPECT_EQ(user_home("bob@other.org"), root.path("usr/other.org/bob"));
  EXPECT_EQ(user_home("bob"), root.path("usr/example.com/bob"));
  std::string id;
  ASSERT_EQ(MUSER_IDNormalize("Bob", "Other.org", id), 0);
  EXPECT_EQ(id, "bob@other.org");
  std::string dir;
  ASSERT_EQ(GetDomainDir("other.org", dir), 0);
  EXPECT_EQ(dir, root.path("domains/other.org"));
  ASSERT_EQ(GetPublicPath(std::string_view("other.org"), "adbook/", dir, 0), 0);
  EXPECT_EQ(dir, root.path("domains/other.org/public/adbook"));
}

TEST(Users, AccountFoundInARequestIsLookedAtAgainInTheNext) {
  ScopedRoot root;
  root.write("etc/qmxapp.conf", "MULTI_DOMAIN=0\n");
  root.write("usr/alice/.account", "level=0\n");
  platform::begin_served_request();
  EXPECT_EQ(user_exist("alice"), 1);
  EXPECT_EQ(user_exist("bob"), 0);
  std::filesystem::remove(root.path("usr/alice/.account"));
  // A found account stays found for the rest of the request though its file is gone, while a miss
  // is not remembered.
  EXPECT_EQ(user_exist("alice"), 1) << "found once in this request";
  root.write("usr/bob/.account", "level=0\n");
  EXPECT_EQ(user_exist("bob"), 1) << "an account not found is looked for again";
  // The new request forgets alice; after end_served_request every lookup checks the disk again.
  platform::begin_served_request();
  EXPECT_EQ(user_exist("alice"), 0);
  platform::end_served_request();
  EXPECT_EQ(user_exist("bob"), 1);
  std::filesystem::remove(root.path("usr/bob/.account"));
  EXPECT_EQ(user_exist("bob"), 0) << "outside a request every call looks";
}

TEST(Users, AccountFileIsReadOncePerRequestUntilChanged) {
  ScopedRoot root;
  root.write("etc/qmxapp.conf", "MULTI_DOMAIN=0\n");
  root.write("usr/alice/.account", "level=1\n");
  std::string text;
  platform::begin_served_request();
  ASSERT_TRUE(platform::account_file("alice", text));
  EXPECT_EQ(text, "level=1\n");
  root.write("usr/alice/.account", "level=2\n");
  // The level comes from the text cached by account_file, 1 although the file now says 2;
  // account_changed drops that text.
  EXPECT_EQ(ReadUserLevel("alice"), 1) << "the text read in this request";
  EXPECT_EQ(user_exist("alice"), 1);
  platform::account_changed();  // a change made by the request itself
  EXPECT_EQ(ReadUserLevel("alice"), 2);
  EXPECT_FALSE(platform::account_file("bob", text));
  platform::begin_served_request();
  root.write("usr/alice/.account", "level=3\n");
  EXPECT_EQ(ReadUserLevel("alice"), 3) << "the next request reads again";
  platform::end_served_request();
  root.write("usr/alice/.account", "level=4\n");
  EXPECT_EQ(ReadUserLevel("alice"), 4) << "outside a request every call reads";
}
