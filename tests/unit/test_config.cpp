/*
 * Tests the configuration readers against a ScopedRoot. file_env looks up single keys in a
 * key=value file. MFILE_ConfParse fills fixed-size char buffers and longs from a row table. The
 * preference-set functions write named sets to a file and read them back. The tests read
 * "/webmail/etc/..." paths and expect the contents written under the scoped root, and each write
 * clears the config cache first.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/config.h"
#include "scoped_root.h"

TEST(Config, KeyValueFiles) {
  ScopedRoot root;
  // The content exercises these rules: spaces around keys and values are trimmed, quotes are
  // removed, and empty values are kept. Lines without '=' are ignored, the last duplicate wins
  // ("DUP" is 2), and the '\r' of a CRLF line end is dropped.
  root.write("etc/qmxapp.conf",
             "# comment\n\n  MAX_RELAYSET = 5 \nQUOTED=\"a b\"\nEMPTY=\nnoequals\n=novalue\nDUP=1\nDUP=2\r\n");
  // The same answers for the first look-ups and after many (when the file's
  // settings are kept sorted).
  for (int round = 0; round < 8; ++round) {
    // Labels failures with the round number, since later rounds may use a different lookup path
    // than the first.
    SCOPED_TRACE(round);
    EXPECT_EQ(file_env("/webmail/etc/qmxapp.conf", "MAX_RELAYSET"), "5");
    EXPECT_EQ(file_env("/webmail/etc/qmxapp.conf", "QUOTED"), "a b");
    EXPECT_EQ(file_env("/webmail/etc/qmxapp.conf", "EMPTY"), "");
    EXPECT_EQ(file_env("/webmail/etc/qmxapp.conf", "DUP"), "2");
    EXPECT_FALSE(file_env("/webmail/etc/qmxapp.conf", "noequals"));
    EXPECT_FALSE(file_env("/webmail/etc/qmxapp.conf", "ZZZ"));
    EXPECT_FALSE(file_env("/webmail/etc/missing.conf", "X"));
  }
}

TEST(Config, ConfParseFillsOnlyKeysPresent) {
  ScopedRoot root;
  root.write("etc/captcha.conf", "RLYSET_QuestionType=abcdefghijklmnopqrstuvwxyz\nRLYSET_QuestionLevel=7x\n");
  char type[16] = "tbi";
  char dir[32] = "/webmail/tmp";
  long level = 3;
  long timeout = 1200;
  // String rows copy into their buffer cut to its size minus one: 26 letters into char[16] keep
  // 15. Long rows parse leading digits ("7x" gives 7). Keys absent from the file leave the preset
  // values, and a missing file returns -1.
  const MFILE_ConfRow rows[] = {{"RLYSET_QuestionType", type},
                                {"RLYSET_QuestionLevel", {}, &level},
                                {"RLYSET_QuestionTimeout", {}, &timeout},
                                {"RLYSET_AnsDestinationDir", dir}};
  EXPECT_EQ(MFILE_ConfParse(rows, "/webmail/etc/captcha.conf"), 0);
  EXPECT_STREQ(type, "abcdefghijklmno");  // cut to the field, terminated
  EXPECT_EQ(level, 7);
  EXPECT_EQ(timeout, 1200);
  EXPECT_STREQ(dir, "/webmail/tmp");
  EXPECT_EQ(MFILE_ConfParse(rows, "/webmail/etc/none.conf"), -1);
}

TEST(Config, PreferenceSets) {
  ScopedRoot root;
  root.write("usr/u/.account", "");
  const std::string path = root.path("usr/u/.preference");
  // Setting an existing name again replaces its value (97 ends as "0"), and a value containing a
  // newline is refused with -1. Parsing loads only the named set, an unknown set name gives an
  // empty set with 0, and a missing file gives -1.
  ASSERT_EQ(platform::pset_file_set(path, "SPS_RLYSET_Captcha", "97", "1"), 0);
  ASSERT_EQ(platform::pset_file_set(path, "Preference", "charset", "Big5"), 0);
  ASSERT_EQ(platform::pset_file_set(path, "SPS_RLYSET_Captcha", "97", "0"), 0);
  EXPECT_EQ(platform::pset_file_set(path, "Preference", "lang", "x\ny=1"), -1);
  PSET set;
  ASSERT_EQ(PSET_FileParse(set, path, "SPS_RLYSET_Captcha"), 0);
  EXPECT_EQ(PSET_GetValue(set, 97), "0");
  EXPECT_FALSE(PSET_GetValue(set, "charset"));
  ASSERT_EQ(PSET_FileParse(set, path, "Preference"), 0);
  EXPECT_EQ(PSET_GetValue(set, "charset"), "Big5");
  ASSERT_EQ(PSET_FileParse(set, path, "Nothing"), 0);
  EXPECT_TRUE(set.items.empty());
  PSET_Close(set);
  EXPECT_EQ(PSET_FileParse(set, root.path("usr/none"), "Preference"), -1);
}
