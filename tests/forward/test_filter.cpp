// The filter rule file: its two line forms, the time-window lines built from
// a rule's time parts, the loader's slots, kinds and keep-all, and the
// window parts the forwarding panel shows.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "forward/filter.h"
#include "forward/time_window.h"
#include "platform/charset.h"
#include "scoped_root.h"

namespace {

using namespace std::literals;

// A rule in one line: kind|name|window|number|conditions|actions, with the
// window's tabs shown as "~" and empty trailing action fields left out.
std::string summary(const FilterRule& r) {
  std::string out(1, r.kind ? r.kind : '0');
  out += "|" + r.name + "|";
  for (char c : r.window) out += c == '\t' ? '~' : c;
  out += "|" + std::to_string(r.number) + "|";
  for (const FilterCond& c : r.conditions) {
    out += "[" + std::string(1, c.flag);
    for (char f : c.flags) out += f ? f : '_';
    out += ":" + c.text + "]";
  }
  out += "|";
  for (const FilterAction& a : r.actions) {
    size_t used = a.fields.size();
    while (used > 1 && a.fields[used - 1].empty()) --used;
    out += "[" + std::string(1, a.type) + ":";
    for (size_t i = 0; i < used; ++i) out += (i ? "^" : "") + a.fields[i];
    out += "]";
  }
  return out;
}

std::string parse(std::string_view line, int charset = MLC_UTF8) {
  FilterRule rule;
  rule.kind = 'Z';  // cleared by the call
  if (!forward::parse_filter_line(line, charset, rule)) return rule.kind == 0 ? "skipped" : "skipped, rule kept";
  return summary(rule);
}

TEST(FilterLine, BothFormsAndTheirEdges) {
  const struct {
    std::string line;
    std::string want;
  } cases[] = {
      // Current form: one "R" action whose first field holds two addresses.
      {"Y+__2\tTo both\t7\tN\t\tXRa@x.org,b@y.org", "Y|To both|@t:A|7||[R:a@x.org,b@y.org]"},
      // "\^" is a "^" inside a field; a sixth field is dropped.
      {"Y+__2\tEsc\t1\tN\t\tXRa@x.org\\^b^sec\\^ond^3^4^5^6", "Y|Esc|@t:A|1||[R:a@x.org^b^sec^ond^3^4^5]"},
      {"Y+__2\tTrail\t1\tN\t\tXSa\\", "Y|Trail|@t:A|1||[S:a\\]"},
      // Conditions in order, items of other letters and empty items ignored,
      // an "X" without a type byte carries nothing.
      {"N+__2\tMixed\t-3\tN\t\tOSCfoo bar\tAxy\tZzz\t\tX\tXN\tO", "N|Mixed|@t:A|-3|[OSC:foo bar][Axy:][O__:]|[N:]"},
      // Time parts.
      {"Y+__2\tA\t1\tYA100\t200\tXRa@x", "Y|A|@T:A100~200|1||[R:a@x]"},
      {"Y+__2\tD\t1\tYD2200\t0600\tXRa@x", "Y|D|@T:D2200~0600|1||[R:a@x]"},
      {"Y+__2\tW\t1\tYW1\t5\tXRa@x", "Y|W|@T:W~W1~5|1||[R:a@x]"},
      {"Y+__2\tW\t1\tYW0900\t1700\tXRa@x", "Y|W|@T:W~D0900~1700|1||[R:a@x]"},
      {"Y+__2\tW\t1\tYW12200\t50600\tXRa@x", "Y|W|@T:W~W1~5~D2200~0600|1||[R:a@x]"},
      {"Y+__2\tW\t1\tYW12200\t\tXRa@x", "Y|W|@T:W~W1~~D2200~|1||[R:a@x]"},  // no end part
      {"Y+__2\tOther\t1\tY123\t456\tXRa@x", "Y|Other|@T:A123~456|1||[R:a@x]"},
      {"Y+__2\tW\t1\tYW12\t34\tXRa@x", "skipped"},   // a weekly part of another length
      {"Y+__2\tW\t1\tYW\t\tXRa@x", "skipped"},
      {"Y+__2\tW\t1\tYW12345x\t1\tXRa@x", "skipped"},
      {"Y+__2\tW\t1\tYWab12\t1\tXRa@x", "skipped"},  // not digits
      {"Y+__2\tFour\t1\tN", "skipped"},              // fewer than five fields
      // Older form: kind, two flags, action type, condition text; then the
      // action's field, the name, the time parts and an optional extra.
      {"YSCRsubject\tfwd@x.org\tOld name", "Y|Old name|@t:A|0|[OSC:subject]|[R:fwd@x.org]"},
      {"NSCRs\tfwd@x.org\tOld\tYD0800\t1700\tYnote@x.org",
       "N|Old|@T:D0800~1700|0|[OSC:s]|[R:fwd@x.org][N:note@x.org]"},
      {"YSCRs\tfwd@x.org\tOld\tN\t\tNo", "Y|Old|@t:A|0|[OSC:s]|[R:fwd@x.org]"},
      {"YSCRs\tfwd@x.org\tOld\tYW12\t3", "skipped"},
      {"YSCRsubject\tfwd@x.org", "skipped"},          // fewer than two tabs
      {"YSCRs\tfwd@x.org\tOld\tYA1", "skipped"},      // a time switch without the end part
      {"YS\tfwd@x.org\tOld", "skipped"},              // flag and type bytes missing
      // Too short, or no kind.
      {"Y+_\t", "skipped"},
      {"\0+__2\tN\t1\tN\t\tXRa@x"s, "skipped"},
      {"YSCRs\tf@x.org\tName\0\tYA1\t2"s, "Y|Name|@t:A|0|[OSC:s]|[R:f@x.org]"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.line), c.want) << c.line;
}

TEST(FilterLine, FieldsAreCutAtTheirWidths) {
  const std::string longer(400, 'q');
  const std::string line = "Y+__2\t" + longer + "\t1\tYA" + longer + "\t" + longer + "\tOSC" + longer + "\tXR" +
                           longer + "^" + longer + "^" + longer + "^" + longer + "^" + longer;
  FilterRule r;
  ASSERT_TRUE(forward::parse_filter_line(line, MLC_UTF8, r));
  EXPECT_EQ(r.name.size(), 255u);
  EXPECT_EQ(r.window.size(), 63u);
  EXPECT_EQ(r.window.substr(0, 5), "@T:Aq");
  ASSERT_EQ(r.conditions.size(), 1u);
  EXPECT_EQ(r.conditions[0].text.size(), 191u);
  ASSERT_EQ(r.actions.size(), 1u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r.actions[0].fields[i], std::string(forward::kMaxActionField[i], 'q'));

  const std::string old = "YSCR" + longer + "\t" + longer + "\t" + longer;
  ASSERT_TRUE(forward::parse_filter_line(old, MLC_UTF8, r));
  EXPECT_EQ(r.conditions[0].text.size(), 127u);
  EXPECT_EQ(r.actions[0].fields[0].size(), 127u);
  EXPECT_EQ(r.name.size(), 255u);
}

TEST(FilterLine, OlderConditionsAreConvertedFromTheUsersCharset) {
  const struct {
    std::string text;
    int charset;
    std::string want;
  } cases[] = {
      {"\xb4\xfa\xb8\xd5", MLC_BIG5, "測試"},
      {"\xb2\xe2\xca\xd4", MLC_GB2312, "测试"},
      {"caf\xe9", MLC_ISO_8859_1, "café"},
      {"\xb1\xe8", MLC_ISO_8859_2, "ąč"},
      {"\xc1\xc2", MLC_KOI8_R, "\xc1\xc2"},  // other charsets stay as they are
      {"caf\xc3\xa9", MLC_UTF8, "café"},
      {"caf\xe9", MLC_UNKNOWN, "caf\xe9"},
  };
  for (const auto& c : cases) {
    FilterRule r;
    ASSERT_TRUE(forward::parse_filter_line("YSCR" + c.text + "\tf@x.org\tName", c.charset, r));
    EXPECT_EQ(r.conditions.at(0).text, c.want) << c.charset;
  }
  // The current form's conditions are kept as written.
  FilterRule r;
  ASSERT_TRUE(forward::parse_filter_line("Y+__2\tN\t1\tN\t\tOSC\xb4\xfa\tXRa@x", MLC_BIG5, r));
  EXPECT_EQ(r.conditions.at(0).text, "\xb4\xfa");
}

class FilterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  std::string path() const { return root_.path("usr/ann/.filter"); }
  int load(std::vector<FilterRule>& rules, int extra, int keep_all, OptStr kinds, std::time_t now = 1000) const {
    return FILTER_LoadAt(path(), rules, extra, keep_all, kinds, MLC_UTF8, now);
  }
  ScopedRoot root_;
};

TEST_F(FilterFile, SlotsKindsAndKeepAll) {
  root_.write("usr/ann/.filter",
              "Y+__2\tOn\t1\tN\t\tXRon@x\n"
              "N+__2\tOff\t2\tN\t\tXRoff@x\n"
              "M+__2\tMark\t3\tN\t\tXSm@x\n"
              "S+__2\tOther kind\t4\tN\t\tXRs@x\n"
              "\n"
              "bad\n"
              "Y+__2\tBefore\t5\tYA100\t900\tXRpast@x\n"
              "Y+__2\tDuring\t6\tYA900\t1100\tXRnow@x\n"
              "Y+__2\tOpen side\t7\tYA0\t900\tXRopen@x\n"
              "YSCRs\tolder@x\tNo tab after the name");  // no line end
  const struct {
    int keep_all;
    OptStr kinds;
    std::vector<std::string> names;
  } cases[] = {
      {1, "YNM", {"On", "Off", "Mark", "Before", "During", "Open side", "No tab after the name"}},
      {0, "YNM", {"On", "Mark", "During", "Open side", "No tab after the name"}},
      {2, "YNM", {"On", "Mark", "During", "Open side", "No tab after the name"}},
      {1, "N", {"Off"}},
      {1, std::nullopt, {"On", "Off", "Mark", "Other kind", "Before", "During", "Open side", "No tab after the name"}},
      {1, "", {}},
  };
  for (const auto& c : cases) {
    std::vector<FilterRule> rules;
    const int n = load(rules, 2, c.keep_all, c.kinds);
    ASSERT_EQ(n, static_cast<int>(c.names.size())) << c.keep_all << " " << c.kinds.value_or("(all)");
    EXPECT_EQ(rules.size(), 10u + 2 + 1) << "one slot a line, the extra ones and one more";
    for (int i = 0; i < n; ++i) EXPECT_EQ(rules[static_cast<size_t>(i)].name, c.names[static_cast<size_t>(i)]);
    EXPECT_EQ(rules[static_cast<size_t>(n)].kind, 0);
    EXPECT_TRUE(rules[static_cast<size_t>(n)].actions.empty());
    FILTER_Free(rules);
    EXPECT_TRUE(rules.empty());
  }
  // At another moment another window is in force.
  std::vector<FilterRule> rules;
  ASSERT_EQ(load(rules, 0, 0, "Y", 500), 4);
  EXPECT_EQ(rules[1].name, "Before");
}

TEST_F(FilterFile, MissingEmptyAndUnreadable) {
  std::vector<FilterRule> rules(3);
  EXPECT_EQ(load(rules, 1, 1, "YNM"), 0);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].kind, 0);

  root_.write("usr/ann/.filter", "");
  EXPECT_EQ(load(rules, 0, 1, "YNM"), 0);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].kind, 0);

  std::filesystem::remove(path());
  std::filesystem::create_directories(path());  // exists, cannot be read as a file
  EXPECT_EQ(load(rules, 1, 1, "YNM"), -1);
  EXPECT_TRUE(rules.empty());
}

TEST_F(FilterFile, TwoThousandLongLinesLoadWithEveryFieldCut) {
  // Lines far over the writers' 2047 bytes, every field longer than its
  // slot, the last line without its line end.
  const std::string f(500, 'f');
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    if (i % 2 == 0) {
      text += "Y+__2\t" + f + "\t" + std::to_string(i) + "\tYD22001234\t0600\tOSC" + f + "\tXR" + f + "^" + f + "^" +
              f + "^" + f + "^" + f;
    } else {
      text += "NSCR" + f + "\t" + f + "\t" + f + "\tYA" + f + "\t" + f + "\tY" + f;
    }
    if (i != 1999) text += "\n";
  }
  root_.write("usr/ann/.filter", text);
  std::vector<FilterRule> rules;
  ASSERT_EQ(load(rules, 1, 1, "YNM"), 2000);
  EXPECT_EQ(rules.size(), 2002u);
  for (size_t i = 0; i < 2000; ++i) {
    const FilterRule& r = rules[i];
    ASSERT_EQ(r.name, std::string(255, 'f')) << i;
    ASSERT_LE(r.window.size(), 63u) << i;
    ASSERT_EQ(r.conditions.at(0).text.size(), i % 2 == 0 ? 191u : 127u) << i;
    ASSERT_EQ(r.actions.at(0).fields[0].size(), 127u) << i;
    ASSERT_EQ(r.actions.size(), i % 2 == 0 ? 1u : 2u) << i;
  }
  EXPECT_EQ(rules[0].window, "@T:D2200\t0600");
  EXPECT_EQ(rules[0].number, 0);
  EXPECT_EQ(rules[1998].number, 1998);
}

TEST_F(FilterFile, AppendWritesTheWholeFileAndRefusesNonRules) {
  const std::string home = root_.path("usr/ann");
  root_.write("usr/ann/.filter", "Y+__2\tFirst\t1\tN\t\tXRa@x");  // no line end
  ASSERT_TRUE(forward::append_filter_line(home, "Y+__2\tSecond\t2\tN\t\tXRb@x").ok());
  EXPECT_EQ(root_.read("usr/ann/.filter"), "Y+__2\tFirst\t1\tN\t\tXRa@x\nY+__2\tSecond\t2\tN\t\tXRb@x\n");
  for (const std::string& bad : std::vector<std::string>{"Y+__2\tFour\t1\tN", "Y+__2\tTwo\t1\tN\t\n\tXRa@x", "short",
                                                        "Y+__2\tNul\t1\tN\t\0\tXRa@x"s, "Y+__2\tW\t1\tYW12\t3\tXRa@x"}) {
    const platform::Status s = forward::append_filter_line(home, bad);
    EXPECT_FALSE(s.ok()) << bad;
  }
  EXPECT_EQ(root_.read("usr/ann/.filter"), "Y+__2\tFirst\t1\tN\t\tXRa@x\nY+__2\tSecond\t2\tN\t\tXRb@x\n");
  EXPECT_FALSE(forward::append_filter_line(root_.path("usr/nobody"), "Y+__2\tX\t1\tN\t\tXRa@x").ok());
}

TEST(WindowParts, WhatThePanelShows) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  const struct {
    std::string line;
    std::string want;  // kind start end clock_start clock_end wday_start wday_end, or "none"
  } cases[] = {
      {"@T:A100\t200", "A 100 200 - - -1 -1"},
      {"@T:100\t200\n", "A 100 200 - - -1 -1"},
      {"@T:A0\t200", "none"},  // an open side: always inside
      {"@T:A100", "none"},
      {"@T:D2200\t0600", "D 0 0 2200 0600 -1 -1"},
      {"@T:D22\t0600", "none"},
      {"@T:W\tW1\t5", "W 0 0 - - 1 5"},
      {"@T:W\tW1\t5\tD2200\t0200", "W 0 0 2200 0200 1 5"},
      {"@T:W\tD0900\t1700", "W 0 0 0900 1700 -1 -1"},
      {"@T:W\tW1\t9", "none"},
      {"@T:W\tX1\t5", "none"},
      {"@T:W", "none"},
      {"@T:W\tW1", "none"},
      {"@t:D2200\t0600", "none"},  // switched off
      {"#D2200\t0600", "none"},
      {"@T:", "none"},
  };
  for (const auto& c : cases) {
    forward::WindowParts p;
    std::string got = "none";
    if (forward::window_parts(c.line, p)) {
      got = std::string(1, p.kind) + " " + std::to_string(p.start) + " " + std::to_string(p.end) + " " +
            (p.clock_start.empty() ? "-" : p.clock_start) + " " + (p.clock_end.empty() ? "-" : p.clock_end) + " " +
            std::to_string(p.wday_start) + " " + std::to_string(p.wday_end);
    }
    EXPECT_EQ(got, c.want) << c.line;
  }
}

}  // namespace
