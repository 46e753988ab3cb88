// The .portal file: reading, writing under lock, ids, deletion order and
// parameter look-up, against a scratch root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "../unit/scoped_root.h"
#include "profile/profile.h"

namespace {

// Each test runs on a scratch root in which Ann has an account file at level 0.
class PortalProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.write("usr/ann/.account", "level=0\n"); }

  // Loads with 0 and ignores the result. The save test passes 1 and gets back a descriptor to hand
  // to save.
  PortalProfile loaded() {
    PortalProfile p;
    EXPECT_EQ(portal_profile_init(std::string_view("ann"), &p), 0);
    portal_profile_load(&p, 0);
    return p;
  }
  std::string file() const { return root_.read("usr/ann/.portal"); }
  // Tabs plus one, so "a\tb" gives 2 and an empty line gives 1.
  static int fields(const std::string& line) { return static_cast<int>(std::count(line.begin(), line.end(), '\t')) + 1; }

  ScopedRoot root_;
};

}  // namespace

TEST_F(PortalProfileTest, DefaultWithSevenFieldsIsExtendedToFortyOnFirstWrite) {
  root_.write("etc/def_portal", "0\tTwoColLayout\t0\t0\t0\t0\t0\n7\tRSS_LISTER\t3\t1\t2\t3\t4\nbad\tsix\t1\t2\t3\t4\n\n");
  // The kept lines are the layout and id 7. For id 7, the seventh field (4) is the height, and
  // params[0] is empty.
  PortalProfile p = loaded();
  ASSERT_EQ(p.panels.size(), 2u);  // the six-field line is ignored
  EXPECT_EQ(p.panels[1].id, 7);
  EXPECT_EQ(p.panels[1].height, 4);
  EXPECT_FALSE(p.panels[1].params[0]);
  EXPECT_EQ(file(), root_.read("etc/def_portal"));  // copied as it is

  // A fresh profile updates panel 7. The rewrite brings every line to 40 fields, and the fields
  // not set become 0.
  PortalProfile q;
  portal_profile_init(std::string_view("ann"), &q);
  PortalPanel panel;
  panel.id = 7;
  panel.module = "MSG_LISTER";
  panel.order = "5";
  EXPECT_EQ(portal_panel_update(&q, &panel), 0);
  const std::string text = file();
  size_t lines = 0;
  // Splits on '\n' and counts lines, so the two records must each be followed by a newline.
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    EXPECT_EQ(fields(text.substr(start, nl - start)), 40);
    start = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_NE(text.find("7\tMSG_LISTER\t5\t0\t0\t0\t0\t"), std::string::npos);
}

TEST_F(PortalProfileTest, MissingOrBlankFilesGiveOneEmptyLayoutRecord) {
  // Covers an empty file, blank lines and a two-field line. value_or("x") makes an absent module
  // fail the check, so the module must be present and empty.
  for (const char* content : {"", "\n\n\n", "x\ty\n"}) {
    root_.write("usr/ann/.portal", content);
    PortalProfile p = loaded();
    ASSERT_EQ(p.panels.size(), 1u) << content;
    EXPECT_EQ(p.panels[0].id, 0);
    EXPECT_EQ(p.panels[0].module.value_or("x"), "");
  }
}

// Deleting id 1 from 0,1,2,3 moves the last record, 3, into its slot, which leaves 0,3,2.
TEST_F(PortalProfileTest, DeleteMovesTheLastRecordIntoPlace) {
  root_.write("usr/ann/.portal", "0\tLayout\t0\t0\t0\t0\t0\n1\tA\t0\t0\t0\t0\t0\n2\tB\t0\t0\t0\t0\t0\n3\tC\t0\t0\t0\t0\t0\n");
  PortalProfile p;
  portal_profile_init(std::string_view("ann"), &p);
  EXPECT_EQ(portal_panel_delete(&p, 1), 0);
  PortalProfile after = loaded();
  ASSERT_EQ(after.panels.size(), 3u);
  EXPECT_EQ(after.panels[1].id, 3);
  EXPECT_EQ(after.panels[2].id, 2);
  PortalProfile r;
  portal_profile_init(std::string_view("ann"), &r);
  // Deleting id 0 returns -1 and leaves the layout record in the file.
  EXPECT_EQ(portal_panel_delete(&r, 0), -1);  // the layout record stays
}

TEST_F(PortalProfileTest, SavingNoRecordsLeavesAnEmptyFile) {
  root_.write("usr/ann/.portal", "0\tLayout\t0\t0\t0\t0\t0\n");
  PortalProfile p;
  portal_profile_init(std::string_view("ann"), &p);
  // Loading with 1 returns a descriptor that save writes through. With no records, the file ends
  // up empty, and saving through -1 fails.
  const int fd = portal_profile_load(&p, 1);
  ASSERT_GE(fd, 0);
  p.panels.clear();
  EXPECT_EQ(portal_profile_save(&p, fd), 0);
  ::close(fd);
  EXPECT_EQ(file(), "");
  EXPECT_EQ(portal_profile_save(&p, -1), -1);
}

TEST_F(PortalProfileTest, NewIdsAreFreshAndNeverZero) {
  root_.write("usr/ann/.portal", "0\tLayout\t0\t0\t0\t0\t0\n");
  PortalProfile p;
  portal_profile_init(std::string_view("ann"), &p);
  // Each add is followed by a free and a fresh init. The test expects add to write the new id into
  // the panel it is given.
  for (int i = 0; i < 20; ++i) {
    PortalPanel panel;
    panel.module = "RSS_LISTER";
    EXPECT_EQ(portal_panel_add(&p, panel), 0);
    EXPECT_GT(panel.id, 0);
    portal_profile_free(&p);
    portal_profile_init(std::string_view("ann"), &p);
  }
  // The 20 added panels and the layout record make 21 records, all with distinct ids.
  PortalProfile all = loaded();
  ASSERT_EQ(all.panels.size(), 21u);
  std::set<int32_t> ids;
  for (const auto& panel : all.panels) ids.insert(panel.id);
  EXPECT_EQ(ids.size(), 21u);
}

TEST_F(PortalProfileTest, ParameterLookUpByPrefix) {
  PortalPanel panel;
  panel.params[0] = "rss_link";  // no "=": never found
  panel.params[1] = "rss_links=first";
  panel.params[2] = "rss_link=second";
  // A key matches any parameter that starts with it and contains "=", and the value is the text
  // after the "=". "rss" finds "rss_links=first", while "rss_link=" skips it and finds "second".
  EXPECT_EQ(portal_panel_param(&panel, std::string_view("rss")), "first");
  EXPECT_EQ(portal_panel_param(&panel, std::string_view("rss_link=")), "second");
  EXPECT_FALSE(portal_panel_param(&panel, std::string_view("mbox")));
  EXPECT_FALSE(portal_panel_param(nullptr, std::string_view("rss")));
  // An empty value is found as "", not as absent.
  panel.params[1] = "rss_link=";
  EXPECT_EQ(portal_panel_param(&panel, std::string_view("rss_link")), "");
}

// Stored texts never break a record: control bytes become spaces, and a
// record that would pass the line limit has its longest texts cut.
TEST_F(PortalProfileTest, TextsCannotInjectFieldsOrRecords) {
  PortalPanel panel;
  panel.id = 5;
  panel.module = "RSS\tLISTER";
  panel.params[0] = "rss_link=a\n9\tINJECTED\t0\t0\t0\t0\t0\r";
  // The tab in the module and the newline, CR and tabs in the parameter all become spaces. The
  // line keeps one newline and 40 fields and reads back as one panel.
  std::string line = portal::format_panel(panel);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(fields(line.substr(0, line.size() - 1)), 40);
  std::vector<PortalPanel> back;
  portal::parse_profile(line, back);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].module, "RSS LISTER");
  EXPECT_EQ(back[0].params[0], "rss_link=a 9 INJECTED 0 0 0 0 0 ");

  // Every parameter is 252 bytes, one has invalid UTF-8 bytes and one ends in two-byte characters.
  // The line must stay within kPortalMaxLine, keep 40 fields and start with the id.
  for (auto& p : panel.params) p = "k=" + std::string(250, 'x');
  panel.params[3] = "k=" + std::string(120, '\xc3') ;  // not valid UTF-8 on purpose: still bounded
  panel.params[4] = "k=" + std::string(100, 'y') + "\xc3\xa9\xc3\xa9";
  line = portal::format_panel(panel);
  EXPECT_LE(line.size(), kPortalMaxLine);
  EXPECT_EQ(fields(line.substr(0, line.size() - 1)), 40);
  EXPECT_EQ(line.substr(0, 2), "5\t");
}

// A deleted panel's id is not handed to the next new panel (requests of the
// same second must not draw the same ids).
TEST_F(PortalProfileTest, NewPanelDoesNotTakeADeletedPanelsId) {
  root_.write("usr/ann/.portal", "0\tLayout\t0\t0\t0\t0\t0\n");
  PortalProfile p;
  portal_profile_init(std::string_view("ann"), &p);
  PortalPanel first;
  // Adds a panel, deletes it, then adds another, re-initialising the profile each time. The second
  // id must differ from the first.
  ASSERT_EQ(portal_panel_add(&p, first), 0);
  portal_profile_init(std::string_view("ann"), &p);
  ASSERT_EQ(portal_panel_delete(&p, first.id), 0);
  portal_profile_init(std::string_view("ann"), &p);
  PortalPanel second;
  ASSERT_EQ(portal_panel_add(&p, second), 0);
  EXPECT_NE(second.id, first.id);
}
