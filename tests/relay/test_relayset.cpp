// The pieces of the auto-forward settings program that read posted values
// and list files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forward/forward_list.h"
#include "relay/relayset.h"

namespace {

using relay::check_mail_value;
using relay::MailVerdict;

// An "@" and a "." anywhere make an address; refused are the bytes and forms
// that the list or a delivery program would read as something else, and
// what does not fit an entry.
TEST(RelaysetMailValue, RefusesOnlyWhatTheListCannotHold) {
  const std::string max_local(127 - 12, 'x');  // with "@example.org": 127 characters
  struct Case {
    std::string value;
    MailVerdict verdict;
    std::string address;
  } cases[] = {
      {"bob@example.org", MailVerdict::kTaken, "bob@example.org"},
      {"  bob@example.org  ", MailVerdict::kTaken, "bob@example.org"},
      {"bob@example.org my note", MailVerdict::kTaken, "bob@example.org"},
      {"first.last+tag@mail.example-host.org", MailVerdict::kTaken, "first.last+tag@mail.example-host.org"},
      {"x.y@localhost", MailVerdict::kTaken, "x.y@localhost"},
      {"a@b@example.org", MailVerdict::kTaken, "a@b@example.org"},
      {"a@exa_mple.org", MailVerdict::kTaken, "a@exa_mple.org"},
      {max_local + "@example.org", MailVerdict::kTaken, max_local + "@example.org"},
      {"x" + max_local + "@example.org", MailVerdict::kTooLong, ""},  // would be cut
      {std::string(188, 'l') + "@example.org", MailVerdict::kTooLong, ""},
      {"", MailVerdict::kEmpty, ""},
      {"   ", MailVerdict::kEmpty, ""},
      {"bob@example.org\tnote", MailVerdict::kBadByte, ""},
      {"bob@example.org\r\n@S:x", MailVerdict::kBadByte, ""},
      {std::string("bob@exa\0mple.org", 16), MailVerdict::kBadByte, ""},
      {"b\xc3\xb6" "b@example.org", MailVerdict::kBadByte, ""},
      {"\xf0\x9f\x98\x80@example.org", MailVerdict::kBadByte, ""},
      {"bob@localhost", MailVerdict::kNotAnAddress, ""},
      {"example.org", MailVerdict::kNotAnAddress, ""},
      {"bob (bob@example.org)", MailVerdict::kNotAnAddress, ""},
      {"@T:A0@x.org", MailVerdict::kReserved, ""},
      {"|prog@example.org", MailVerdict::kReserved, ""},
      {"/var/mail/x@example.org", MailVerdict::kReserved, ""},
      {":include:@example.org", MailVerdict::kReserved, ""},
      {"a#b@example.org", MailVerdict::kReserved, ""},
      {"a@example.org,c@example.org", MailVerdict::kReserved, ""},
      {"\"a b\"@example.org", MailVerdict::kReserved, ""},
      {"a\\b@example.org", MailVerdict::kReserved, ""},
      {"|no-at-sign", MailVerdict::kReserved, ""},
  };
  for (const auto& c : cases) {
    std::string address = "stale";
    EXPECT_EQ(check_mail_value(c.value, {}, 64, address), c.verdict) << c.value;
    EXPECT_EQ(address, c.address) << c.value;
  }
}

TEST(RelaysetMailValue, DuplicatesWithinTheScanBound) {
  const std::vector<std::string> taken = {"a@example.org", "b@example.org", "c@example.org"};
  struct Case {
    std::string value;
    int scan;
    MailVerdict verdict;
  } cases[] = {
      {"a@example.org", 64, MailVerdict::kDuplicate},
      {"a@example.org (again)", 64, MailVerdict::kDuplicate},  // the address counts, not the note
      {"A@example.org", 64, MailVerdict::kTaken},              // letter case differs
      {"c@example.org", 3, MailVerdict::kDuplicate},
      {"c@example.org", 2, MailVerdict::kTaken},  // beyond the bound
      {"a@example.org", 0, MailVerdict::kTaken},  // no scan
      {"a@example.org", -1, MailVerdict::kTaken},
  };
  for (const auto& c : cases) {
    std::string address;
    EXPECT_EQ(check_mail_value(c.value, taken, c.scan, address), c.verdict) << c.value << " " << c.scan;
  }
}

TEST(RelaysetListFile, RowsAndWindowLine) {
  const std::string long_line(200, 'q');
  struct Case {
    std::string text;
    size_t capacity;
    std::vector<std::string> rows;
    std::string window;
  } cases[] = {
      {"", 4, {}, ""},
      {"a@x.org\n\nb@x.org", 4, {"a@x.org", "", "b@x.org"}, ""},
      {"a@x.org\r\r\nb@x.org\n", 1, {"a@x.org"}, ""},
      {long_line + "\nb@x.org\n", 4, {long_line.substr(0, 127), "b@x.org"}, ""},
      {std::string("a@x.org\0junk\n", 13), 4, {"a@x.org"}, ""},
      // The window: a "T" line with a tab among the leading control lines.
      {"@A:x\n@t:D0100\t0200\n@T:D2200\t0600\r\na@x.org\n", 4, {"a@x.org"}, "@T:D2200\t0600"},
      {"@T:nowindow\n@T:W\tW1\t5\n", 4, {}, "@T:W\tW1\t5"},
      {"a@x.org\n@T:D2200\t0600\n", 4, {"a@x.org"}, ""},  // not at the head
      {"@@\n@T:D2200\t0600\n", 4, {"@@"}, ""},           // "@@" is no control line
      {std::string("@\0:x\n@T:D2200\t0600\n", 19), 4, {}, "@T:D2200\t0600"},  // a NUL inside a control line
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forward::list_entries_of(c.text, c.capacity), c.rows) << c.text;
    EXPECT_EQ(forward::window_line_of(c.text), c.window) << c.text;
  }
}

TEST(RelaysetListFile, NewContentKeepsForeignHeadLines) {
  const std::vector<std::string> addresses = {"a@x.org", "me@x.org", "", "b@x.org"};
  EXPECT_EQ(forward::build_list_text("@A:1\n@T:D0000\t0100\n@S:2\nold@x.org\n@B:3\n", "@T:A5\t9", addresses,
                                   "me@x.org", false),
            "@A:1\n@S:2\n@T:A5\t9\na@x.org\nb@x.org\nme@x.org\n");
  // A head line without its line end is not a complete line and is dropped.
  EXPECT_EQ(forward::build_list_text("@A:1\n@S:2", "", {addresses.data(), 1}, "me@x.org", true),
            "@A:1\na@x.org\nme@x.org\n");
}

}  // namespace
