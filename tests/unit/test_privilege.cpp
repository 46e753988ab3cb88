/*
 * Checks privilege lookups against files written through ScopedRoot: user levels mapped to
 * privilege bits by a level table, and user-and-domain codes read from a tab-separated list.
 */
#include <gtest/gtest.h>

#include "platform/privilege.h"
#include "scoped_root.h"

TEST(Privilege, LevelsMapToBits) {
  ScopedRoot root;
  // 0x18000 is 0x8000 | 0x10000 and 131072 is 0x20000, so level 0, which bob and "../x" also read
  // as, holds the first two bits, and level 2 holds only the third.
  root.write("etc/level.conf", "DEFAULT_LEVEL_PRIVS=0x18000\nLEVEL_2=131072\n");
  root.write("usr/ann/.account", "level=2\n");
  root.write("usr/bob/.account", "password=x\n");
  EXPECT_EQ(ReadUserLevel("ann"), 2);
  EXPECT_EQ(ReadUserLevel("bob"), 0);
  EXPECT_EQ(ReadUserLevel("../x"), 0);
  EXPECT_NE(level_priv_check(0, 0x8000), 0);
  EXPECT_NE(level_priv_check(0, 0x10000), 0);
  EXPECT_EQ(level_priv_check(0, 0x20000), 0);
  EXPECT_EQ(level_priv_check(2, 0x8000), 0);
  EXPECT_NE(level_priv_check(2, 0x20000), 0);
  EXPECT_EQ(level_user_check(2048, 2048), 1);
  EXPECT_EQ(level_user_check(1, 2048), 0);
}

TEST(Privilege, CodesPerUserAndDomain) {
  ScopedRoot root;
  // A "*" domain matches any domain, while an empty field matches only an empty domain, and the
  // code must match too.
  root.write("etc/privilege.list",
             "# comment\nadmin\texample.com\t220\nroot\t*\t220\nhost\t\t320\nbroken line\n");
  struct Case {
    const char* user;
    const char* domain;
    const char* code;
    int expected;
  } cases[] = {{"admin", "example.com", "220", 1}, {"admin", "other.org", "220", 0},
               {"admin", "example.com", "320", 0}, {"root", "other.org", "220", 1},
               {"host", "", "320", 1},             {"host", "example.com", "320", 0},
               {"nobody", "example.com", "220", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(MAU_PrivilegeCheckByUID(c.user, c.domain, c.code), c.expected)
        << c.user << " " << c.domain << " " << c.code;
}
