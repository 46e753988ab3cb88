/*
 * Checks the bounded copy, comparison and decimal-conversion helpers, which accept a missing text
 * as std::nullopt. It also checks how platform::resolve_path maps "/webmail" paths under the
 * configured root. The root tests set WEBMAIL_ROOT and call reset_root_for_tests so that the root
 * is read again.
 */
#include <gtest/gtest.h>

#include <climits>

#include "platform/mstr.h"
#include "platform/root.h"
#include "scoped_root.h"

TEST(Mstr, CopyAlwaysTerminatesAndBounds) {
  char buf[4];
  // Four bytes leave room for three characters and the terminator, so "abcdef" is cut to "abc" and
  // the count is 3.
  EXPECT_EQ(MSTR_Copy(buf, std::string_view("abcdef")), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(MSTR_Copy(buf, std::nullopt), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(MSTR_NCopy(buf, std::string_view("abcdef"), 2), 2u);
  EXPECT_STREQ(buf, "ab");
}

TEST(Mstr, ComparisonsAcceptMissingTexts) {
  EXPECT_EQ(MSTR_Cmp(std::nullopt, std::nullopt), 0);
  // A missing text sorts before an empty one, so the two are not equal.
  EXPECT_LT(MSTR_Cmp(std::nullopt, std::string_view("")), 0);
  EXPECT_GT(MSTR_Cmp(std::string_view("b"), std::string_view("a")), 0);
  EXPECT_EQ(MSTR_CaseCmp(std::string_view("Layout"), std::string_view("lAYOUT")), 0);
  EXPECT_EQ(MSTR_NCmp(std::string_view("rss_link=x"), std::string_view("rss"), 3), 0);
  // "rs" ends before the third character, so the first three do not match.
  EXPECT_NE(MSTR_NCmp(std::string_view("rs"), std::string_view("rss"), 3), 0);
}

TEST(Mstr, PlainDecimalConversion) {
  struct Case {
    OptStr text;
    long value;
  } cases[] = {{std::nullopt, 0},          {std::string_view(""), 0},   {std::string_view("abc"), 0},
               {std::string_view("12abc"), 12}, {std::string_view(" -7"), -7}, {std::string_view("+3"), 3},
               {std::string_view("99999999999999999999999"), LONG_MAX},
               {std::string_view("-99999999999999999999999"), LONG_MIN}};
  // Conversion skips leading space, takes a sign and stops at the first non-digit. Text that is
  // out of range clamps to LONG_MAX or LONG_MIN, and a missing text gives 0.
  for (const auto& c : cases) EXPECT_EQ(MSTR_ToLong(c.text), c.value) << (c.text ? *c.text : "(none)");
}

TEST(Root, WebmailPathsResolveUnderTheRoot) {
  ScopedRoot root;
  EXPECT_EQ(platform::resolve_path("/webmail/log/error.log"), root.path("log/error.log"));
  EXPECT_EQ(platform::resolve_path("/webmail"), root.dir().string());
  // Only "/webmail" as a whole path component is mapped, so "/webmailx" is left as it is.
  EXPECT_EQ(platform::resolve_path("/webmailx/a"), "/webmailx/a");
  EXPECT_EQ(platform::resolve_path("/etc/passwd"), "/etc/passwd");
}

// A root given relative to the working directory is made absolute once, so
// that a path already under it is not put under it again.
TEST(Root, RelativeRootIsTakenFromTheWorkingDirectory) {
  ScopedRoot root;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root.dir());
  ::setenv("WEBMAIL_ROOT", "data/", 1);
  platform::reset_root_for_tests();
  const std::string expected = root.path("data");
  // The value given was "data/", but the root has no trailing slash and is made absolute against
  // the working directory.
  EXPECT_EQ(platform::webmail_root(), expected);
  EXPECT_EQ(platform::resolve_path(platform::resolve_path("/webmail/session")), expected + "/session");
  std::filesystem::current_path(cwd);
}

// Paths made from resolved ones are resolved again on their way to the
// system; whatever the root, that changes nothing.
TEST(Root, ResolvingTwiceChangesNothing) {
  ScopedRoot scoped;
  for (const char* root : {"/webmail", "/webmail/test", "/srv/mail", "/webmail2"}) {
    SCOPED_TRACE(root);
    ::setenv("WEBMAIL_ROOT", root, 1);
    platform::reset_root_for_tests();
    for (const char* path : {"/webmail/usr/ann/.forward", "/webmail", "/webmail/test/x", "tmp/a", "/etc/passwd"}) {
      const std::string once = platform::resolve_path(path);
      // Once resolved, a path keeps its value even when the root starts with "/webmail", as
      // "/webmail/test" and "/webmail2" do.
      EXPECT_EQ(platform::resolve_path(once), once) << path;
    }
    EXPECT_EQ(platform::resolve_path("/webmail/usr/ann"), std::string(root) + "/usr/ann");
  }
}
