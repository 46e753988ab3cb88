#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/log.h"
#include "scoped_root.h"

TEST(Log, OneStampedLinePerCallWithControlBytesEscaped) {
  ScopedRoot root;
  LOG_FileLine("/webmail/log/error.log", "first %s", "ok");
  LOG_FileStr("/webmail/log/error.log", "answer [%s] from %s\n", "42\n2026-01-01 00:00:00 [1] forged",
              "10.0.0.1\r\x01");
  const std::string text = root.read("log/error.log");
  const std::regex line_re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[\d+\] [^\n]*\n)");
  int lines = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line_re); it != std::sregex_iterator(); ++it)
    ++lines;
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find("] first ok\n"), std::string::npos);
  EXPECT_NE(text.find("answer [42\\n2026-01-01 00:00:00 [1] forged] from 10.0.0.1\\r\\x01\n"),
            std::string::npos);
}

TEST(Log, EscapeKeepsUtf8AndEscapesBackslash) {
  EXPECT_EQ(platform::escape_log_text("caf\xc3\xa9 a\\b\x7f"), "caf\xc3\xa9 a\\\\b\\x7f");
}
