// The auto-forward settings program, run as a CGI program against temporary
// roots: the files after each kind of save, the page it shows, refused
// values, errors and exit statuses, the captcha, and the lock order.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cgi_runner.h"
#include "temp_root.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CgiRequest;
using testsupport::CgiResponse;
using testsupport::EnvList;
using testsupport::form_encode;
using testsupport::run_cgi;
using testsupport::TempRoot;

// A page template that shows every value on one line: a refused row is
// marked "!" and its reason, the window groups' reasons follow in X[...]
// (start, end, daily start and end, weekdays, weekly start and end) with
// the first refused field.
constexpr std::string_view kCompactPage =
    "E{{$ERRORMSG}} F[{{$useForward}}] B[{{$hasBackup}}] "
    "R[{{loop $mail_loop}}{{$mail_idx}}={{$mailaddr}}{{if $swMailError}}!{{$swMailError}}{{/if}};{{/loop}}] "
    "W[{{$ifdate_enable}}{{$date_type}}|{{$w_st_wday}}-{{$w_ed_wday}}|{{$w_st_hour}}{{$w_st_min}}-"
    "{{$w_ed_hour}}{{$w_ed_min}}|{{$d_st_hour}}{{$d_st_min}}-{{$d_ed_hour}}{{$d_ed_min}}] "
    "C{{$ifCaptSupported}}[{{$szCaptSrvId}}|{{$szCaptCode}}|{{$szCaptQuestion}}] I[{{$id}}] "
    "A[{{$st_year}}-{{$st_mon}}-{{$st_day}} {{$st_hour}}:{{$st_min}}/{{$ed_year}}-{{$ed_mon}}-{{$ed_day}} "
    "{{$ed_hour}}:{{$ed_min}}] X[{{$swErrStart}}{{$swErrEnd}}{{$swErrDailyStart}}{{$swErrDailyEnd}}"
    "{{$swErrWeekdays}}{{$swErrWeeklyStart}}{{$swErrWeeklyEnd}}|{{$szFirstError}}]\n";

// Where a save that went through sends the browser.
constexpr char kSaved[] = "/cgi-bin/option?m=1&saved=forward";

class Relayset : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(root_.add_user("ann"));
    ASSERT_TRUE(root_.add_user("bob"));
    login_ = root_.open_session("ann");
    ASSERT_TRUE(login_.ok());
    home_ = root_.home("ann");
    templates_ = root_.user_info("ann", "templates");
  }

  CgiResponse show(const std::string& query = {}) const {
    CgiRequest req = root_.request("relayset", &login_);
    req.query = query;
    return run_cgi(req);
  }
  CgiResponse save(const EnvList& fields, bool with_crumb = true) const {
    EnvList all = {{"action", "update"}};
    if (with_crumb) all.emplace_back("crumb", login_.crumb);
    all.insert(all.end(), fields.begin(), fields.end());
    CgiRequest req = root_.request("relayset", &login_);
    req.method = "POST";
    req.body = form_encode(all);
    return run_cgi(req);
  }
  void use_compact_page() const { ASSERT_TRUE(root_.write(templates_ + "/relayset.dat", kCompactPage)); }
  void conf(const std::string& line) const {
    ASSERT_TRUE(root_.write("etc/qmxapp.conf", root_.read("etc/qmxapp.conf").value_or("") + line + "\n"));
  }
  std::optional<std::string> on(const std::string& home = {}) const {
    return root_.read((home.empty() ? home_ : home) + "/.forward");
  }
  std::optional<std::string> off(const std::string& home = {}) const {
    return root_.read((home.empty() ? home_ : home) + "/.forward.old");
  }
  void put(std::string_view name, std::string_view text) const {
    ASSERT_TRUE(root_.write(home_ + "/" + std::string(name), text));
  }
  std::string log(std::string_view name) const {
    return root_.read("log/" + std::string(name)).value_or("");
  }

  TempRoot root_{{"--domain", "example.com"}};
  testsupport::LoginSession login_;
  std::string home_;
  std::string templates_;
};

void expect_redirect(const CgiResponse& r, const std::string& location) {
  EXPECT_EQ(r.exit_status(), 0) << r.process.out << r.process.err;
  EXPECT_EQ(r.http_status(), 303) << r.process.out;
  EXPECT_EQ(r.header("Location"), location);
  EXPECT_EQ(r.body, "");
}

}  // namespace

TEST_F(Relayset, RefusedRequestsAndTheirExitStatuses) {
  // Not signed in: the platform's answer, nothing else.
  CgiRequest anonymous = root_.request("relayset");
  const CgiResponse r0 = run_cgi(anonymous);
  EXPECT_EQ(r0.exit_status(), 0);
  EXPECT_EQ(r0.http_status(), 302);
  EXPECT_NE(r0.header("Location").value_or("").find("/login"), std::string::npos);

  // A save without a valid crumb: no output, nothing written, nothing logged.
  const CgiResponse r1 = save({{"useForward", "1"}, {"mail", "x@example.org"}}, false);
  EXPECT_EQ(r1.exit_status(), 0);
  EXPECT_EQ(r1.process.out, "");
  EXPECT_FALSE(on());
  EXPECT_EQ(log("account.log"), "");

  // Another account without the privilege, then an unknown one with it.
  EXPECT_EQ(show("id=bob").exit_status(), 1);
  EXPECT_EQ(show("id=bob").body, "Only Administrator allowed for this action\n");
  ASSERT_TRUE(root_.grant("ann", "example.com", "220"));
  for (const std::string id : {"nosuch", "..%2Fbob", "bob%40other.org"}) {
    const CgiResponse r = show("id=" + id);
    EXPECT_EQ(r.exit_status(), 1) << id;
    EXPECT_EQ(r.body, "User not exist!\n") << id;
  }

  // Without its template.
  fs::remove(templates_ + "/relayset.dat");
  const CgiResponse r2 = show();
  EXPECT_EQ(r2.exit_status(), 9);
  EXPECT_EQ(r2.body, "Missing System File.");
}

TEST_F(Relayset, RowsFollowMaxRelayset) {
  use_compact_page();
  struct Case {
    const char* line;  // appended to qmxapp.conf (the last value counts)
    std::string rows;
  } cases[] = {
      {"#", "0=;1=;2=;"},  // the shipped MAX_RELAYSET=3
      {"MAX_RELAYSET=", "0=;1=;2=;"},
      {"MAX_RELAYSET=0", "0=;1=;2=;"},
      {"MAX_RELAYSET=-4", "0=;1=;2=;"},
      {"MAX_RELAYSET=1", "0=;"},
      {"MAX_RELAYSET=5", "0=;1=;2=;3=;4=;"},
  };
  for (const auto& c : cases) {
    conf(c.line);
    const CgiResponse r = show();
    EXPECT_EQ(r.exit_status(), 0);
    EXPECT_NE(r.body.find("R[" + c.rows + "]"), std::string::npos) << c.line << "\n" << r.body;
  }
  conf("MAX_RELAYSET=100000");
  const std::string body = show().body;
  EXPECT_NE(body.find("99=;]"), std::string::npos);
  EXPECT_EQ(body.find("100=;"), std::string::npos);
}

TEST_F(Relayset, ShowReadsTheListInForce) {
  use_compact_page();
  // Control lines anywhere are skipped, empty lines take a row, CR LF and a
  // last line without a line end are read; the own address in other letter
  // case marks the copy and is not shown as a row.
  put(".forward", "@A:auto\r\n@T:D2200\t0600\nx@example.org\r\n\n@S:spam\nANN@EXAMPLE.COM\ny@example.org");
  std::string body = show().body;
  EXPECT_NE(body.find("E0 F[checked] B[checked] R[0=x@example.org;1=;2=;] W[1D|-|-|2200-0600]"),
            std::string::npos) << body;

  // Forwarding off: the kept list, not checked; no window line: window off.
  fs::rename(home_ + "/.forward", home_ + "/.forward.old");
  put(".forward.old", "z@example.org\n");
  body = show().body;
  EXPECT_NE(body.find("F[] B[] R[0=z@example.org;1=;2=;] W[2A|"), std::string::npos) << body;
  EXPECT_NE(body.find("C2[||]"), std::string::npos) << body;

  // Both files: .forward is in force; a list that cannot be read shows empty.
  put(".forward", "w@example.org\n");
  EXPECT_NE(show().body.find("F[checked] B[] R[0=w@example.org;"), std::string::npos);
  fs::remove(home_ + "/.forward");
  fs::remove(home_ + "/.forward.old");
  fs::create_directory(home_ + "/.forward");
  EXPECT_NE(show().body.find("R[0=;1=;2=;]"), std::string::npos);
  fs::remove(home_ + "/.forward");
  ASSERT_EQ(::mkfifo((home_ + "/.forward").c_str(), 0600), 0);
  CgiRequest req = root_.request("relayset", &login_);
  req.timeout = std::chrono::seconds(10);
  const CgiResponse fifo = run_cgi(req);
  EXPECT_FALSE(fifo.process.timed_out);
  EXPECT_NE(fifo.body.find("R[0=;1=;2=;]"), std::string::npos);
}

TEST_F(Relayset, SavesWriteTheFileOfTheFlag) {
  struct Case {
    const char* what;
    std::optional<std::string> on_before, off_before;
    EnvList fields;
    std::optional<std::string> on_after, off_after;
  } cases[] = {
      {"two addresses and a copy", {}, {},
       {{"useForward", ""}, {"hasBackup", ""}, {"mail", "a@example.org"}, {"mail", ""}, {"mail", "b@example.org"}},
       "a@example.org\nb@example.org\nann@example.com\n", {}},
      {"own address among them, no copy asked", {}, {},
       {{"useForward", "1"}, {"mail", "ann@example.com"}, {"mail", "a@example.org"}},
       "a@example.org\nann@example.com\n", {}},
      {"four values examined with three rows", {}, {},
       {{"useForward", "1"}, {"mail", "a@example.org"}, {"mail", "b@example.org"}, {"mail", "c@example.org"},
        {"mail", "d@example.org"}, {"mail", "e@example.org"}},
       "a@example.org\nb@example.org\nc@example.org\nd@example.org\n", {}},
      {"switched off", "old@example.org\n", {},
       {{"mail", "a@example.org"}}, {}, "a@example.org\n"},
      {"switched on from the kept list", {}, "old@example.org\n",
       {{"useForward", "1"}, {"mail", "a@example.org"}}, "a@example.org\n", {}},
      {"on with both files: the saved list stays", "old1@example.org\n", "old2@example.org\n",
       {{"useForward", "1"}, {"mail", "a@example.org"}}, "a@example.org\n", {}},
      {"off with both files: the saved list stays", "old1@example.org\n", "old2@example.org\n",
       {{"mail", "a@example.org"}}, {}, "a@example.org\n"},
      {"no address removes the list, copy or not", "old@example.org\n", {},
       {{"useForward", "1"}, {"hasBackup", "1"}, {"mail", "  "}}, {}, {}},
      {"no address with both files removes the one in force", "old1@example.org\n", "old2@example.org\n",
       {{"useForward", "1"}}, {}, "old2@example.org\n"},
      {"foreign control lines kept, window replaced",
       "@A:auto reply\n@T:D0800\t1700\n@S:5\n@t:A0\t0\nold@example.org\n@B:late\n", {},
       {{"useForward", "1"}, {"mail", "a@example.org"}, {"date_enable", "T"}, {"date_type", "D"},
        {"d_st_hour", "22"}, {"d_st_min", "0"}, {"d_ed_hour", "6"}, {"d_ed_min", "30"}},
       "@A:auto reply\n@S:5\n@T:D2200\t0630\na@example.org\n", {}},
      {"window dropped when the form has none", "@T:D0800\t1700\n@A:x\nold@example.org\n", {},
       {{"useForward", "1"}, {"mail", "a@example.org"}}, "@A:x\na@example.org\n", {}},
      {"weekly window", {}, {},
       {{"useForward", "1"}, {"mail", "a@example.org"}, {"date_enable", "T"}, {"date_type", "W"},
        {"week_enable", "W"}, {"w_st_wday", "1"}, {"w_ed_wday", "5"}, {"day_enable", "D"},
        {"w_st_hour", "22"}, {"w_st_min", "0"}, {"w_ed_hour", "2"}, {"w_ed_min", "0"}},
       "@T:W\tW1\t5\tD2200\t0200\na@example.org\n", {}},
      {"absolute window with year 0 leaves both sides open", {}, {},
       {{"useForward", "1"}, {"mail", "a@example.org"}, {"date_enable", "T"}, {"date_type", "A"}},
       "@T:A0\t0\na@example.org\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(home_ + "/.forward");
    fs::remove(home_ + "/.forward.old");
    if (c.on_before) put(".forward", *c.on_before);
    if (c.off_before) put(".forward.old", *c.off_before);
    expect_redirect(save(c.fields), kSaved);
    EXPECT_EQ(on(), c.on_after);
    EXPECT_EQ(off(), c.off_after);
  }
  // A written list has the owner's mode only.
  EXPECT_EQ(fs::status(home_ + "/.forward").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Every refused value comes back in its row with its reason, and nothing is
// saved; the take-in is logged as always.
TEST_F(Relayset, RefusedValuesComeBackWithTheirReasonsAndNothingIsSaved) {
  use_compact_page();
  conf("MAX_RELAYSET=20");
  put(".forward", "old@example.org\n");
  const std::string long_address = std::string(116, 'l') + "@example.org";  // 128 characters
  struct Row {
    std::string value;
    int reason;         // 0: taken (or empty)
    std::string shown;  // as the page shows it again, when not the value
  } rows[] = {
      {"bob@example.org", 0, ""},
      {"Bob@example.org", 0, ""},          // other letter case: another address
      {"bob@example.org", 6, ""},          // exact repeat
      {"bob@example.org (again)", 6, ""},  // the address repeats, whatever the note
      {"carl@example.org (work)", 0, ""},  // cut at the first space
      {"  dan@example.org  ", 0, ""},
      {"x.y@localhost", 0, ""},            // an "@" and a "." anywhere will do
      {"", 0, ""},
      {"eve@host", 3, ""},                 // no dot
      {"nobody (x@example.org)", 3, ""},   // the address part has no "@"
      {"eve@exa\tmple.org", 2, "eve@exa mple.org"},
      {"\xe5\xb1\xb1\xe7\x94\xb0@\xe4\xbe\x8b\xe3\x81\x88.jp", 2, ""},  // not ASCII
      {"\xf0\x9f\x98\x80@example.org", 2, ""},
      {"|/usr/bin/prog@example.org", 4, ""},
      {"@S:x@example.org", 4, ""},         // would read as a control line
      {"a#b@example.org", 4, ""},          // would read as a comment
      {"i@example.org,j@example.org", 4, ""},
      {std::string(200 - 12, 'l') + "@example.org", 5, ""},
      {long_address, 5, ""},
      {long_address.substr(1), 0, ""},     // 127 characters: fits
  };
  EnvList fields = {{"useForward", "1"}};
  std::string shown;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    fields.emplace_back("mail", rows[i].value);
    shown += std::to_string(i) + "=" + (rows[i].shown.empty() ? rows[i].value : rows[i].shown);
    if (rows[i].reason != 0) shown += "!" + std::to_string(rows[i].reason);
    shown += ";";
  }
  const CgiResponse r = save(fields);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_FALSE(r.header("Location"));
  EXPECT_NE(r.body.find("E6 F[checked] B[] R[" + shown + "]"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("X[0000000|mail-2]"), std::string::npos) << r.body;
  EXPECT_EQ(on(), "old@example.org\n");
  const std::string account = log("account.log");
  EXPECT_NE(account.find("] update ann by ann, enabled=1, backup=0\n"), std::string::npos) << account;
  for (const std::string& a : std::vector<std::string>{"bob@example.org", "Bob@example.org", "carl@example.org",
                                                       "dan@example.org", "x.y@localhost", long_address.substr(1)})
    EXPECT_NE(account.find("] >> " + a + "\n"), std::string::npos) << a;
  EXPECT_EQ(std::count(account.begin(), account.end(), '\n'), 7);

  // The same rows without the refused ones go through.
  EnvList good = {{"useForward", "1"}};
  for (const Row& row : rows) {
    if (row.reason == 0) good.emplace_back("mail", row.value);
  }
  expect_redirect(save(good), kSaved);
  EXPECT_EQ(on(), "bob@example.org\nBob@example.org\ncarl@example.org\ndan@example.org\nx.y@localhost\n" +
                      long_address.substr(1) + "\n");
}

// The shipped page: a refused row carries its reason next to the field and
// points at it; the summary leads to the first refused field; rows are
// numbered from 1 for screen readers.
TEST_F(Relayset, RefusedRowIsMarkedBesideItsField) {
  const CgiResponse r = save({{"mail", "a@example.org"}, {"mail", "a#b@example.org"}, {"mail", ""}});
  EXPECT_NE(r.body.find("data-code=\"6\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("href=\"#mail-1\" id=\"relay-first-error\""), std::string::npos);
  EXPECT_NE(r.body.find("value=\"a#b@example.org\""), std::string::npos);
  EXPECT_NE(r.body.find("aria-describedby=\"mail-1-error\" aria-invalid=\"true\""), std::string::npos);
  EXPECT_NE(r.body.find("<p class=\"field-error\" id=\"mail-1-error\">An address cannot begin with"),
            std::string::npos);
  EXPECT_NE(r.body.find("<p class=\"field-error\" id=\"mail-0-error\"></p>"), std::string::npos);
  for (const std::string label : {"Forward address 1<", "Forward address 2<", "Forward address 3<"})
    EXPECT_NE(r.body.find(label), std::string::npos) << label;
  EXPECT_EQ(r.body.find("Forward address 0<"), std::string::npos);
  EXPECT_FALSE(on());
}

// A window that cannot be saved as it was set comes back with the reason at
// its group of fields, as typed; nothing is saved.
TEST_F(Relayset, ImpossibleWindowsAreRefusedAtTheirFields) {
  use_compact_page();
  put(".forward", "old@example.org\n");
  const auto moment = [](const char* p, const char* y, const char* mo, const char* d, const char* h,
                         const char* mi) {
    const std::string s(p);
    return EnvList{{s + "year", y}, {s + "mon", mo}, {s + "day", d}, {s + "hour", h}, {s + "min", mi}};
  };
  const auto join = [](EnvList a, const EnvList& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    EnvList window;
    std::string errors;  // X[...]
    std::string echo;    // a part of the page that shows the fields as typed
  } cases[] = {
      {"end before its start",
       join(moment("st_", "2026", "12", "20", "8", "30"), moment("ed_", "2020", "1", "5", "17", "45")),
       "0500000|ed_year", "A[2026-12-20 08:30/2020-01-05 17:45]"},
      {"31 February", join(moment("st_", "2026", "2", "31", "8", "0"), moment("ed_", "2026", "3", "1", "8", "0")),
       "3000000|st_year", "A[2026-02-31 08:00/2026-03-01 08:00]"},
      {"a date only partly given", moment("ed_", "2026", "", "5", "8", "0"), "0400000|ed_year", "A[-- :/2026--05 08:00]"},
      {"a date without its time", moment("st_", "2026", "3", "1", "", ""), "1000000|st_year", ""},
      {"empty daily hours", {{"date_type", "D"}}, "0011000|d_st_hour", ""},
      {"daily times out of range", {{"date_type", "D"}, {"d_st_hour", "24"}, {"d_st_min", "0"},
                                    {"d_ed_hour", "8a"}, {"d_ed_min", "0"}}, "0022000|d_st_hour", "|2400-8a00]"},
      {"weekly without weekdays or hours", {{"date_type", "W"}}, "0000600|week_enable", ""},
      {"a weekday out of range", {{"date_type", "W"}, {"week_enable", "W"}, {"w_st_wday", "7"}, {"w_ed_wday", "1"}},
       "0000200|w_st_wday", "W[1W|7-1|"},
      {"empty weekly hours", {{"date_type", "W"}, {"day_enable", "D"}}, "0000011|w_st_hour", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvList fields = join({{"useForward", "1"}, {"mail", "a@example.org"}, {"date_enable", "T"}}, c.window);
    const CgiResponse r = save(fields);
    EXPECT_FALSE(r.header("Location"));
    EXPECT_NE(r.body.find("E6 F[checked] B[] R[0=a@example.org;1=;2=;] W[1"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("X[" + c.errors + "]"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(c.echo), std::string::npos) << r.body;
    EXPECT_EQ(on(), "old@example.org\n");
  }
}

// The page shown again keeps the window as it was posted, also when it was
// off: the kind and times the user left come back, not a prefilled form.
TEST_F(Relayset, ReshownPageKeepsTheWindowAsPosted) {
  use_compact_page();
  const CgiResponse r = save({{"mail", "eve@host"}, {"date_type", "D"}, {"d_st_hour", "7"}, {"d_st_min", "5"},
                              {"d_ed_hour", "19"}, {"d_ed_min", "30"}});
  EXPECT_NE(r.body.find("E6 F[] B[] R[0=eve@host!3;1=;2=;] W[2D|-|-|0705-1930]"), std::string::npos) << r.body;
}

TEST_F(Relayset, RedirectCarriesThePlainOptionPageNumber) {
  conf("OPTION_PAGE=42");
  login_ = root_.open_session("ann");
  expect_redirect(save({{"mail", "a@example.org"}}), "/cgi-bin/option?m=42&saved=forward");
}

TEST_F(Relayset, AdministratorHandlesAnotherAccount) {
  use_compact_page();
  ASSERT_TRUE(root_.grant("ann", "example.com", "220"));
  const std::string bob = root_.home("bob");
  expect_redirect(save({{"id", "bob"}, {"useForward", "1"}, {"hasBackup", "1"}, {"mail", "x@example.org"}}),
                  kSaved);
  EXPECT_EQ(on(bob), "x@example.org\nbob@example.com\n");
  EXPECT_FALSE(on());
  EXPECT_NE(log("account.log").find("update bob by ann, enabled=1, backup=1"), std::string::npos);
  const std::string body = show("id=bob").body;
  EXPECT_NE(body.find("F[checked] B[checked] R[0=x@example.org;1=;2=;]"), std::string::npos) << body;
  EXPECT_NE(body.find("I[bob]"), std::string::npos);

  // Named with the host's domain, the account is still "bob": its kept copy
  // goes to bob@example.com, not to bob@example.com@example.com.
  expect_redirect(save({{"id", "bob@example.com"}, {"useForward", "1"}, {"hasBackup", "1"}, {"mail", "y@example.org"}}),
                  kSaved);
  EXPECT_EQ(on(bob), "y@example.org\nbob@example.com\n");
  EXPECT_NE(log("account.log").find("update bob by ann, enabled=1, backup=1\n"), std::string::npos);
}

TEST(RelaysetMultiDomain, OwnAddressIsTheAccountIdAndDomainsAreSeparate) {
  TempRoot root({"--multi-domain", "--domain", "example.org"});
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(root.add_user("ann", {}, std::nullopt, "example.org"));
  ASSERT_TRUE(root.add_user("zed", {}, std::nullopt, "other.org"));
  ASSERT_TRUE(root.grant("ann@example.org", "example.org", "220"));
  const auto login = root.open_session("ann@example.org");
  auto post = [&](EnvList fields) {
    fields.insert(fields.begin(), {{"action", "update"}, {"crumb", login.crumb}});
    CgiRequest req = root.request("relayset", &login);
    req.method = "POST";
    req.body = form_encode(fields);
    return run_cgi(req);
  };
  expect_redirect(post({{"useForward", "1"}, {"hasBackup", "1"}, {"mail", "x@example.net"}}),
                  kSaved);
  EXPECT_EQ(root.read(root.home("ann@example.org") + "/.forward"), "x@example.net\nann@example.org\n");
  // The privilege of one domain does not reach another domain's accounts.
  const CgiResponse r = post({{"id", "zed@other.org"}, {"useForward", "1"}, {"mail", "x@example.net"}});
  EXPECT_EQ(r.exit_status(), 1);
  EXPECT_EQ(r.body, "Only Administrator allowed for this action\n");
  EXPECT_FALSE(root.exists(root.home("zed@other.org") + "/.forward"));
}

// A save that cannot write the list says so on the page with what was
// submitted, logs why, and leaves the files as they were.
TEST_F(Relayset, FailedWriteShowsThePageAgain) {
  const std::string elsewhere = root_.file("tmp/victim");
  ASSERT_TRUE(root_.write(elsewhere, "untouched\n"));
  struct Case {
    const char* what;
    void (*prepare)(const std::string& home, const std::string& elsewhere);
  } cases[] = {
      {"the list is a directory",
       [](const std::string& home, const std::string&) { fs::create_directory(home + "/.forward"); }},
      {"the list is a link to another file",
       [](const std::string& home, const std::string& target) { fs::create_symlink(target, home + "/.forward"); }},
      {"the list is a FIFO",
       [](const std::string& home, const std::string&) { ::mkfifo((home + "/.forward").c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_ + "/.forward");
    fs::remove(root_.file("log/error.log"));
    c.prepare(home_, elsewhere);
    const CgiResponse r = save({{"useForward", "1"}, {"hasBackup", "1"}, {"mail", "a@example.org"},
                                {"mail", "b@example.org"}, {"date_enable", "T"}, {"date_type", "D"},
                                {"d_st_hour", "9"}, {"d_st_min", "15"}, {"d_ed_hour", "17"}, {"d_ed_min", "0"}});
    EXPECT_EQ(r.exit_status(), 0);
    EXPECT_FALSE(r.header("Location")) << r.process.out;
    EXPECT_EQ(r.http_status(), 200);
    EXPECT_NE(r.body.find("data-code=\"5\""), std::string::npos);
    EXPECT_NE(r.body.find("could not be saved"), std::string::npos);
    EXPECT_NE(r.body.find("name=\"mail\" value=\"a@example.org\""), std::string::npos);
    EXPECT_NE(r.body.find("name=\"mail\" value=\"b@example.org\""), std::string::npos);
    EXPECT_NE(r.body.find("id=\"useForward\" name=\"useForward\" value=\"1\" checked"), std::string::npos);
    EXPECT_NE(r.body.find("id=\"hasBackup\" name=\"hasBackup\" value=\"1\" checked"), std::string::npos);
    EXPECT_NE(r.body.find("id=\"d_st_hour\" value=\"09\""), std::string::npos);
    EXPECT_NE(r.body.find("id=\"d_st_min\" value=\"15\""), std::string::npos);
    EXPECT_NE(log("error.log").find("relayset: "), std::string::npos);
    EXPECT_EQ(root_.read(elsewhere), "untouched\n");
    EXPECT_FALSE(off());
  }
}

// A list that was written but cannot take the name of its flag is put back.
TEST_F(Relayset, FailedSwitchKeepsTheOldList) {
  put(".forward", "@A:x\nold@example.org\n");
  fs::create_directories(home_ + "/.forward.old/in-the-way");
  const CgiResponse r = save({{"mail", "a@example.org"}});
  EXPECT_FALSE(r.header("Location"));
  EXPECT_NE(r.body.find("data-code=\"5\""), std::string::npos);
  EXPECT_NE(r.body.find("name=\"mail\" value=\"a@example.org\""), std::string::npos);
  EXPECT_EQ(on(), "@A:x\nold@example.org\n");
  EXPECT_NE(log("error.log").find("relayset: cannot switch forwarding off"), std::string::npos);
}

// A save that waits for the lock must not have cut the list that another
// writer holds: the list stays whole until the lock is released.
TEST_F(Relayset, WaitingSaveDoesNotCutTheLockedList) {
  put(".forward", "held@example.org\n");
  const int fd = ::open((home_ + "/.forward").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);

  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);

  auto pending = std::async(std::launch::async, [this] {
    return save({{"useForward", "1"}, {"mail", "new@example.org"}});
  });
  // Wait until the save is queued for the lock on this file ("->" marks a
  // waiting lock in /proc/locks), then look at the file.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting; ++i) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      waiting = waiting || (line.find("->") != std::string::npos && line.find(inode) != std::string::npos);
    if (!waiting) {
      ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
          << "the save did not wait for the lock";
    }
  }
  ASSERT_TRUE(waiting);
  EXPECT_EQ(on(), "held@example.org\n");

  lock.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  ::close(fd);
  expect_redirect(pending.get(), kSaved);
  EXPECT_EQ(on(), "new@example.org\n");
}

class RelaysetCaptcha : public Relayset {
 protected:
  void SetUp() override {
    Relayset::SetUp();
    ASSERT_TRUE(root_.admin_ok({"captcha", "enable", "RLYSET"}));
    ASSERT_TRUE(root_.set_pref("ann", "option.13", "on"));
    use_compact_page();
  }
  // The question code on a compact page, and its stored answer.
  std::string code_of(const std::string& body) const {
    const size_t at = body.find("C1[RLYSET|");
    if (at == std::string::npos) return {};
    const size_t start = at + 10;
    return body.substr(start, body.find('|', start) - start);
  }
  std::string answer_of(const std::string& code) const {
    const std::string stored = root_.read("tmp/RLYSET." + code + ".capt").value_or("");
    const size_t first = stored.find('\n');
    return stored.substr(first + 1, stored.find('\n', first + 1) - first - 1);
  }
  EnvList form(const std::string& code, const std::string& answer) const {
    return {{"useForward", "1"}, {"mail", "a@example.org"}, {"mail", "b@example.org"},
            {"date_enable", "T"}, {"date_type", "D"}, {"d_st_hour", "8"}, {"d_st_min", "0"},
            {"d_ed_hour", "18"}, {"d_ed_min", "0"}, {"CaptCode", code}, {"CaptAns", answer}};
  }
};

TEST_F(RelaysetCaptcha, WrongAnswerShowsTheFormAgainRightAnswerSaves) {
  const std::string page = show().body;
  const std::string code = code_of(page);
  ASSERT_FALSE(code.empty()) << page;
  EXPECT_NE(page.find("|What is "), std::string::npos) << page;
  const std::string right = answer_of(code);
  ASSERT_FALSE(right.empty());

  // Wrong: the page again with what was taken in, a new question, no file.
  const CgiResponse wrong = save(form(code, right + "1"));
  EXPECT_EQ(wrong.exit_status(), 0);
  EXPECT_FALSE(wrong.header("Location"));
  EXPECT_NE(wrong.body.find("E3 F[checked] B[] R[0=a@example.org;1=b@example.org;2=;] W[1D|-|-|0800-1800]"),
            std::string::npos) << wrong.body;
  const std::string next = code_of(wrong.body);
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, code);
  EXPECT_FALSE(on());
  EXPECT_NE(log("account.log").find("] >> a@example.org"), std::string::npos);
  EXPECT_NE(log("captcha.log").find("[RLYSET] [FAIL] " + code), std::string::npos);

  // The used-up question is refused; a missing answer is a wrong one.
  EXPECT_NE(save(form(code, right)).body.find("E4 "), std::string::npos);
  EXPECT_NE(save(form(next, "")).body.find("E3 "), std::string::npos);
  EXPECT_FALSE(on());

  const std::string fresh = code_of(show().body);
  expect_redirect(save(form(fresh, answer_of(fresh))), kSaved);
  EXPECT_EQ(on(), "@T:D0800\t1800\na@example.org\nb@example.org\n");
}

TEST_F(RelaysetCaptcha, BrokenServiceIsErrorTwoAndSavesNothing) {
  ASSERT_TRUE(root_.write("etc/captcha.conf", "RLYSET_QuestionType=nosuch\n"));
  const std::string page = show().body;
  EXPECT_NE(page.find("E2 "), std::string::npos) << page;
  EXPECT_NE(page.find("C2[||]"), std::string::npos) << page;
  const CgiResponse r = save(form("ABC123", "4"));
  EXPECT_NE(r.body.find("E2 F[checked]"), std::string::npos) << r.body;
  EXPECT_FALSE(on());

  // Switched off for this user: no question, the save goes through.
  ASSERT_TRUE(root_.set_pref("ann", "option.13", "off"));
  login_ = root_.open_session("ann");
  EXPECT_NE(show().body.find("E0 "), std::string::npos);
  expect_redirect(save(form("", "")), kSaved);
  EXPECT_TRUE(on());
}

TEST(OptionPage, ListsTheSettingsPagesForSignedInUsers) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(root.add_user("ann"));
  const auto login = root.open_session("ann");
  CgiRequest req = root.request("option", &login);
  req.query = "m=1";
  const CgiResponse r = run_cgi(req);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_NE(r.body.find("href=\"/cgi-bin/relayset\""), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/cgi-bin/deskview?cmd=show\""), std::string::npos);
  EXPECT_NE(r.body.find("data-page=\"1\""), std::string::npos);

  // A save that led here is named; the page number alone, which every
  // header's link carries, names none.
  const struct {
    const char* query;
    bool notice;
  } visits[] = {{"m=1", false}, {"m=1&saved=forward", true}, {"m=1&saved=other", false}, {"saved=Forward", false}};
  for (const auto& v : visits) {
    CgiRequest visit = root.request("option", &login);
    visit.query = v.query;
    const std::string body = run_cgi(visit).body;
    EXPECT_EQ(body.find("The forwarding settings were saved.") != std::string::npos, v.notice) << v.query;
    EXPECT_EQ(body.find("role=\"status\" id=\"option-saved\"") != std::string::npos, v.notice) << v.query;
  }

  const CgiResponse anonymous = run_cgi(root.request("option"));
  EXPECT_EQ(anonymous.http_status(), 302);
  fs::remove(root.user_info("ann", "templates") + "/option.dat");
  const CgiResponse missing = run_cgi(req);
  EXPECT_EQ(missing.exit_status(), 9);
  EXPECT_EQ(missing.body, "Missing System File.");
}
