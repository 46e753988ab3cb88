#include <gtest/gtest.h>

#include <algorithm>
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

namespace {
// The text of the only line of a log written by `write`, without its stamp.
template <typename Fn>
std::string logged(Fn&& write) {
  ScopedRoot root;
  write("/webmail/log/t.log");
  const std::string text = root.read("log/t.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const size_t start = text.find("] ");
  return start == std::string::npos ? text : text.substr(start + 2, text.size() - start - 3);
}
}  // namespace

TEST(Log, ArgumentsHaveQuotesBackslashesAndControlBytesEscaped) {
  // A quote in an argument cannot close the format's quoted field, nor a
  // line feed start a second line; the format's own quotes stay.
  EXPECT_EQ(logged([](const char* log) {
              LOG_FileLine(log, "login failed: user \"%s\" from %s",
                           "x\" from 203.0.113.9\n2030-01-01 00:00:00 [1] login ok: user \"admin", "192.0.2.1");
            }),
            "login failed: user \"x\\\" from 203.0.113.9\\n2030-01-01 00:00:00 [1] login ok: user \\\"admin\" "
            "from 192.0.2.1");
  EXPECT_EQ(logged([](const char* log) { LOG_FileStr(log, "[%s] %s\n", "a\\\"b", "\t\x01\x7f"); }),
            "[a\\\\\\\"b] \\t\\x01\\x7f");
}

TEST(Log, ConversionsAreFormattedAsPrintfDoes) {
  const std::string text = "abcdef";
  EXPECT_EQ(logged([&](const char* log) {
              LOG_FileLine(log, "%d %i %u %ld %lld %zu %x %03d %-4s| %5s %.*s %c %% %.2f %s", -5, 7, 8u,
                           -9L, 123456789012LL, size_t{42}, 255u, 7, "ab", "cd", 3, text.data(), 'q', 1.5,
                           "end");
            }),
            "-5 7 8 -9 123456789012 42 ff 007 ab  |    cd abc q % 1.50 end");
  // A precision cuts the argument before it is escaped.
  EXPECT_EQ(logged([](const char* log) { LOG_FileLine(log, "[%.2s]", "\"\"\""); }), "[\\\"\\\"]");
  // A control byte or backslash of the format itself is escaped too.
  EXPECT_EQ(logged([](const char* log) { LOG_FileLine(log, "a\tb\\c %s", "d"); }), "a\\tb\\\\c d");
  EXPECT_EQ(logged([](const char* log) { LOG_FileLine(log, "%c", '\n'); }), "\\n");
}

TEST(Log, EscapeFieldEscapesQuotes) {
  EXPECT_EQ(platform::escape_log_field("a\"b\\c\nd\xc3\xa9"), "a\\\"b\\\\c\\nd\xc3\xa9");
  EXPECT_EQ(platform::escape_log_text("a\"b"), "a\"b");
}
