// The mail pages (mailview) run as a CGI program over mail delivered by
// webmail-deliver: the folder page, the message page and what opening it
// changes, the HTML frame's policy, attachments, the two changes and every
// refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cgi_runner.h"
#include "temp_root.h"

namespace {

using testsupport::CgiRequest;
using testsupport::CgiResponse;
using testsupport::EnvList;
using testsupport::form_encode;
using testsupport::run_cgi;
using testsupport::TempRoot;

// The Content-Security-Policy the html command sends when remote images are not asked for. Images
// may come only from data: URIs, nothing else loads, forms go nowhere, and the sandbox flags are
// the same two the read page puts on its iframe.
constexpr std::string_view kFramePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'none'; "
    "frame-ancestors 'self'; sandbox allow-popups allow-popups-to-escape-sandbox";

// Builds a minimal mail: fixed From and To lines, then the caller's headers, then one "\n" as the
// blank line and the body. Each header passed in must therefore end with its own "\n", or it runs
// into the blank line. The body defaults to "Hello.\n".
std::string message(std::string_view headers, std::string_view body = "Hello.\n") {
  return "From: Bob <bob@example.org>\nTo: ann@example.org\n" + std::string(headers) + "\n" + std::string(body);
}

// An HTML message that tries everything: script, event attributes, a
// javascript: link, a remote image and a form posting to our own program;
// with a picture of its own (cid:) and an attachment meant to run.
const std::string kHostile = message(
    "Subject: Hostile\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"o\"\n",
    "--o\nContent-Type: multipart/related; boundary=\"r\"\n\n"
    "--r\nContent-Type: text/html; charset=UTF-8\n\n"
    "<script>parent.pwned = 1</script><img src=x onerror=\"parent.pwned = 2\">"
    "<a href=\"javascript:parent.pwned = 3\">click</a><img src=\"https://tracker.example/t.gif\">"
    "<img src=\"cid:logo@x\"><form method=post action=\"/cgi-bin/relayset\"><input name=action value=save></form>\n"
    "--r\nContent-Type: image/png\nContent-ID: <logo@x>\nContent-Transfer-Encoding: base64\n\n"
    "iVBORw0KGgo=\n"
    "--r--\n"
    "--o\nContent-Type: text/html; name=\"../../run me\\\".html\"\n"
    "Content-Disposition: attachment; filename=\"../../run me\\\".html\"\n\n"
    "<script>alert(1)</script>\n"
    "--o--\n");

// Every test gets a fresh TempRoot with the users ann and bob and a signed-in session for ann.
// Requests use ann's session unless a test passes another one.
class MailView : public ::testing::Test {
 protected:
  // An ASSERT failing inside SetUp stops the test before its body runs, so no test runs against a
  // half-built root.
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(root_.add_user("ann"));
    ASSERT_TRUE(root_.add_user("bob"));
    login_ = root_.open_session("ann");
    ASSERT_TRUE(login_.ok());
  }

  // Runs the webmail-deliver binary with the user and the folder as arguments and the mail on
  // stdin, with WEBMAIL_ROOT pointing at the temporary root. "@" is the inbox. Because the
  // function returns void, the ASSERT only leaves this helper; the failure is still recorded and
  // the test goes on.
  void deliver(std::string_view user, std::string_view mail, std::string_view folder = "@") const {
    const auto r = testsupport::run_process({testsupport::bin_dir() + "/webmail-deliver", std::string(user), std::string(folder)},
                                            testsupport::inherit_env({{"WEBMAIL_ROOT", root_.path()}}), mail);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  // Sends a GET with the fields form-encoded as the query string. A null login means ann's
  // session. extra_env adds CGI variables such as HTTP_SEC_FETCH_SITE or HTTP_ORIGIN.
  CgiResponse get(const EnvList& fields, const testsupport::LoginSession* login = nullptr,
                  const EnvList& extra_env = {}) const {
    CgiRequest req = root_.request("mailview", login ? login : &login_);
    req.query = form_encode(fields);
    req.extra_env = extra_env;
    return run_cgi(req);
  }
  // Sends a POST as ann with the fields form-encoded in the body. The crumb is not added here, so
  // each caller chooses whether a change carries one.
  CgiResponse post(const EnvList& fields, const EnvList& extra_env = {}) const {
    CgiRequest req = root_.request("mailview", &login_);
    req.method = "POST";
    req.body = form_encode(fields);
    req.extra_env = extra_env;
    return run_cgi(req);
  }
  // The message ids of a folder page, in page order.
  static std::vector<std::string> ids(const std::string& body) {
    // Group 1 captures an id of exactly 16 uppercase hex digits, so longer or lowercase values are
    // not counted as rows. The regex is static and is compiled once.
    static const std::regex row(R"re(data-msgid="([0-9A-F]{16})")re");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  }
  // Only the folder's first page is read, so this returns at most the rows of one page.
  std::vector<std::string> folder_ids(std::string_view folder = "@") const {
    return ids(get({{"cmd", "folder"}, {"mbox", std::string(folder)}}).body);
  }
  // Messages and unread messages of a folder as the operator tool lists them.
  std::string counts(std::string_view folder) const {
    std::string out;
    EXPECT_TRUE(root_.admin_ok({"folder", "list", "ann"}, {}, &out));
    const size_t at = out.find(std::string(folder) + "\t");
    if (at == std::string::npos) return "<none>";
    const size_t a = out.find('\t', at) + 1;
    const size_t b = out.find('\t', out.find('\t', a) + 1);
    return out.substr(a, b - a);
  }

  TempRoot root_;
  testsupport::LoginSession login_;
};

}  // namespace

// The 53 messages are delivered m1 to m53, so the newest is m53. A page holds 50 rows, which makes
// page 2 hold m3, m2 and m1.
TEST_F(MailView, FolderPageShowsFiftyNewestFirstAndKeepsThePageInBounds) {
  for (int i = 1; i <= 53; ++i) deliver("ann", message("Subject: m" + std::to_string(i) + "\n"));
  const struct {
    std::string page;
    size_t rows;
    std::string first;
    std::string shown;
  } cases[] = {
      {"", 50, ">m53</a>", "Page 1 of 2"},     {"1", 50, ">m53</a>", "Page 1 of 2"},
      {"2", 3, ">m3</a>", "Page 2 of 2"},      {"0", 50, ">m53</a>", "Page 1 of 2"},
      {"-4", 50, ">m53</a>", "Page 1 of 2"},   {"99999999999999999999", 3, ">m3</a>", "Page 2 of 2"},
  };
  for (const auto& c : cases) {
    const CgiResponse r = get({{"cmd", "folder"}, {"page", c.page}});
    ASSERT_EQ(r.exit_status(), 0) << c.page;
    EXPECT_EQ(r.http_status(), 200);
    EXPECT_EQ(ids(r.body).size(), c.rows) << c.page;
    // The check is confined to the first row, from its class up to its </tr>. If the subject were
    // missing, find would return npos, and EXPECT_LT would fail because npos is the largest
    // size_t.
    const size_t first = r.body.find("class=\"mail-row");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(r.body.find(c.first, first), r.body.find("</tr>", first)) << c.page << ": newest first";
    EXPECT_NE(r.body.find(c.shown), std::string::npos) << c.page;
  }
  // With no fields at all the program defaults to the inbox's first page. Nothing has been opened
  // yet, so all 53 messages still count as unread.
  const CgiResponse page = get({});  // no command: the inbox's first page
  EXPECT_EQ(ids(page.body).size(), 50u);
  EXPECT_NE(page.body.find("53 messages, 53 unread"), std::string::npos);
  EXPECT_NE(page.body.find("bob@example.org"), std::string::npos);
  EXPECT_EQ(*page.header("Content-Type"), "text/html; charset=UTF-8");
}

TEST_F(MailView, RefusesWhatIsNotAMessageOfTheUser) {
  deliver("ann", message("Subject: mine\n"));
  deliver("bob", message("Subject: bob's\n"));
  deliver("bob", message("Subject: bob's second\n"));
  const std::string mine = folder_ids().at(0);
  const auto bob = root_.open_session("bob");
  // Bob gets two messages, so the newest id on his page belongs to the second delivery, which
  // ann's one-message inbox does not hold.
  const std::string bobs = ids(get({{"cmd", "folder"}}, &bob).body).at(0);  // uid 2: ann has no uid 2
  const struct {
    EnvList fields;
    int status;
    std::string line;
  } cases[] = {
      {{{"cmd", "read"}, {"id", bobs}}, 404, "Message not found!"},
      {{{"cmd", "read"}, {"mbox", "../bob/@"}, {"id", mine}}, 404, "Folder not found!"},
      {{{"cmd", "read"}, {"mbox", "@.nope"}, {"id", mine}}, 404, "Folder not found!"},
      {{{"cmd", "folder"}, {"mbox", "@/../../etc"}}, 404, "Folder not found!"},
      {{{"cmd", "read"}, {"id", "../../.account"}}, 404, "Message not found!"},
      {{{"cmd", "read"}, {"id", mine + "00"}}, 404, "Message not found!"},
      {{{"cmd", "read"}}, 404, "Message not found!"},
      {{{"cmd", "read"}, {"mbox", "@.trash"}, {"id", mine}}, 404, "Message not found!"},
      {{{"cmd", "part"}, {"id", mine}, {"part", "0"}}, 404, "Attachment not found!"},
      {{{"cmd", "part"}, {"id", mine}, {"part", "-1"}}, 404, "Attachment not found!"},
      {{{"cmd", "part"}, {"id", mine}}, 404, "Attachment not found!"},
      {{{"cmd", "nope"}}, 404, "Command not found!"},
  };
  // Each refusal still exits 0. Its body is exactly one plain-text line with a newline, not an
  // HTML page.
  for (const auto& c : cases) {
    const CgiResponse r = get(c.fields);
    EXPECT_EQ(r.exit_status(), 0);
    EXPECT_EQ(r.http_status(), c.status) << form_encode(c.fields);
    EXPECT_EQ(r.body, c.line + "\n") << form_encode(c.fields);
    EXPECT_EQ(*r.header("Content-Type"), "text/plain; charset=UTF-8");
  }
  // Signed out: the sign-in page, nothing of the mail.
  CgiRequest anon = root_.request("mailview");
  anon.query = "cmd=read&id=" + mine;
  const CgiResponse r = run_cgi(anon);
  EXPECT_EQ(r.http_status(), 302);
  EXPECT_EQ(r.body.find("mine"), std::string::npos);
}

TEST_F(MailView, OpeningMarksReadAndTheChangesNeedPostCrumbAndOwnOrigin) {
  deliver("ann", message("Subject: first\n"));
  // The subject and body carry markup so the test can check that the read page escapes both the
  // headers and the text.
  deliver("ann", message("Subject: <b>second</b> & more\nCc: carol@example.org\n", "Line one\n<script>x</script>\n"));
  const std::string id = folder_ids().at(0);
  EXPECT_EQ(counts("@"), "2\t2");
  // Followed from another site's page: shown, but not marked read.
  EXPECT_EQ(get({{"cmd", "read"}, {"id", id}}, nullptr, {{"HTTP_SEC_FETCH_SITE", "cross-site"}}).http_status(), 200);
  EXPECT_EQ(counts("@"), "2\t2");
  const CgiResponse page = get({{"cmd", "read"}, {"id", id}}, nullptr, {{"HTTP_SEC_FETCH_SITE", "same-origin"}});
  ASSERT_EQ(page.http_status(), 200) << page.body;
  EXPECT_NE(page.body.find("&lt;b&gt;second&lt;/b&gt; &amp; more"), std::string::npos);
  EXPECT_NE(page.body.find("Line one\n&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("carol@example.org"), std::string::npos);
  EXPECT_EQ(page.body.find("<iframe"), std::string::npos) << "a text message has no frame";
  EXPECT_EQ(*page.header("Content-Security-Policy"), "frame-ancestors 'self'") << "its buttons cannot be framed";
  EXPECT_EQ(counts("@"), "2\t1");
  // The second read sends no Sec-Fetch-Site header. The message is already read, so the count
  // cannot change either way.
  EXPECT_EQ(get({{"cmd", "read"}, {"id", id}}).http_status(), 200);
  EXPECT_EQ(counts("@"), "2\t1") << "read again: nothing changes";

  // Refused changes leave the message as it is.
  const struct {
    bool post;
    bool crumb;
    std::string origin;
  } refused[] = {{false, true, ""}, {true, false, ""}, {true, true, "http://evil.example"}, {true, true, "null"}};
  for (const auto& c : refused) {
    EnvList fields = {{"cmd", "unread"}, {"id", id}};
    if (c.crumb) fields.push_back({"crumb", login_.crumb});
    // An empty origin in the table means no HTTP_ORIGIN variable is set at all, not an empty
    // header.
    const EnvList env = c.origin.empty() ? EnvList{} : EnvList{{"HTTP_ORIGIN", c.origin}};
    const CgiResponse r = c.post ? post(fields, env) : get(fields);
    EXPECT_EQ(r.http_status(), 403) << c.post << c.crumb << c.origin;
    EXPECT_EQ(counts("@"), "2\t1");
  }
  // The change is accepted when it is a POST, carries the session's crumb and has an Origin
  // matching the Host, here both localhost. The redirect back to the folder encodes "@" as %40.
  const CgiResponse unread = post({{"cmd", "unread"}, {"id", id}, {"crumb", login_.crumb}},
                                  {{"HTTP_ORIGIN", "http://localhost"}, {"HTTP_HOST", "localhost"}});
  EXPECT_EQ(unread.http_status(), 303);
  EXPECT_EQ(*unread.header("Location"), "/cgi-bin/mailview?cmd=folder&mbox=%40&note=2");
  EXPECT_EQ(counts("@"), "2\t2");

  // This POST sends no Origin header at all and is still accepted. Only an Origin that mismatches
  // or reads "null" is refused.
  const CgiResponse trash = post({{"cmd", "trash"}, {"id", id}, {"crumb", login_.crumb}});
  EXPECT_EQ(trash.http_status(), 303);
  EXPECT_EQ(*trash.header("Location"), "/cgi-bin/mailview?cmd=folder&mbox=%40&note=1");
  // The message was marked unread before the move, so Trash now counts it as 1 message, 1 unread,
  // and the inbox drops to 1 and 1.
  EXPECT_EQ(counts("@"), "1\t1");
  EXPECT_EQ(counts("@.trash"), "1\t1");
  // Once moved, the id no longer names anything in the inbox, so both reading it and trashing it
  // again give 404.
  EXPECT_EQ(get({{"cmd", "read"}, {"id", id}}).http_status(), 404);
  EXPECT_EQ(post({{"cmd", "trash"}, {"id", id}, {"crumb", login_.crumb}}).http_status(), 404);
  // The id to read in Trash is taken from Trash's own folder page, not reused from the inbox.
  const auto in_trash = folder_ids("@.trash");
  ASSERT_EQ(in_trash.size(), 1u);
  const CgiResponse moved = get({{"cmd", "read"}, {"mbox", "@.trash"}, {"id", in_trash[0]}});
  EXPECT_NE(moved.body.find("Line one"), std::string::npos);
}

TEST_F(MailView, HtmlRunsInASandboxedFrameThatLoadsNothingUnasked) {
  deliver("ann", kHostile);
  const std::string id = folder_ids().at(0);
  const CgiResponse page = get({{"cmd", "read"}, {"id", id}});
  ASSERT_EQ(page.http_status(), 200) << page.body;
  // The read page itself carries none of the mail's HTML. That markup is reached only through the
  // iframe.
  EXPECT_EQ(page.body.find("<script>parent"), std::string::npos);
  std::smatch frame;
  // Takes the first iframe tag on the page and checks its sandbox exactly. Without allow-scripts
  // or allow-same-origin, the frame's code cannot run or reach the parent page.
  ASSERT_TRUE(std::regex_search(page.body, frame, std::regex("<iframe[^>]*>")));
  EXPECT_NE(frame.str().find("sandbox=\"allow-popups allow-popups-to-escape-sandbox\""), std::string::npos);
  EXPECT_EQ(frame.str().find("allow-scripts"), std::string::npos);
  EXPECT_EQ(frame.str().find("allow-same-origin"), std::string::npos);

  const struct {
    std::string images;
    std::string policy;
  } cases[] = {
      {"", std::string(kFramePolicy)},
      {"1", "default-src 'none'; style-src 'unsafe-inline'; img-src data: https: http:; form-action 'none'; "
            "frame-ancestors 'self'; sandbox allow-popups allow-popups-to-escape-sandbox"},
  };
  for (const auto& c : cases) {
    // The html command serves the message's HTML part itself, under the policy headers checked
    // below.
    const CgiResponse html = get({{"cmd", "html"}, {"id", id}, {"images", c.images}});
    ASSERT_EQ(html.http_status(), 200);
    EXPECT_EQ(*html.header("Content-Security-Policy"), c.policy);
    EXPECT_EQ(*html.header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(*html.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(*html.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(*html.header("X-DNS-Prefetch-Control"), "off");
    // The markup is the browser's to refuse; the own picture is inlined.
    EXPECT_NE(html.body.find("<script>parent.pwned = 1</script>"), std::string::npos);
    // The cid:logo@x reference is replaced by a data: URI made from the part whose Content-ID is
    // <logo@x>, with its base64 text kept as it is.
    EXPECT_NE(html.body.find("src=\"data:image/png;base64,iVBORw0KGgo=\""), std::string::npos) << html.body;
    EXPECT_EQ(html.body.find("cid:"), std::string::npos);
  }
}

TEST_F(MailView, AttachmentsDownloadWithSafeNamesAndInertTypes) {
  // The hostile message is delivered first, so on the newest-first page all[0] is "files" and
  // all[1] is the hostile one.
  deliver("ann", kHostile);
  deliver("ann", message("Subject: files\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n",
                         "--b\nContent-Type: text/plain\n\nsee attached\n"
                         "--b\nContent-Type: image/png\nContent-Disposition: attachment; filename=\"=?UTF-8?B?w6l0w6kucG5n?=\"\n"
                         "Content-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--b--\n"));
  const auto all = folder_ids();
  ASSERT_EQ(all.size(), 2u);
  const CgiResponse page = get({{"cmd", "read"}, {"id", all[1]}});
  // The read page links each part through cmd=part with its folder and id. The & signs are escaped
  // as &amp; inside the HTML attribute.
  EXPECT_NE(page.body.find("cmd=part&amp;mbox=%40&amp;id=" + all[1] + "&amp;part="), std::string::npos);

  // Part 1 of the hostile message is its text/html attachment. It is served as
  // application/octet-stream with nosniff, so a browser downloads it instead of rendering it.
  const CgiResponse hostile = get({{"cmd", "part"}, {"id", all[1]}, {"part", "1"}});
  ASSERT_EQ(hostile.http_status(), 200) << hostile.body;
  EXPECT_EQ(*hostile.header("Content-Type"), "application/octet-stream");
  const std::string disposition = *hostile.header("Content-Disposition");
  // The name "../../run me\".html" must lose its slashes and its escaped quote. Exactly two '"'
  // characters may remain: the pair around the filename.
  EXPECT_EQ(disposition.rfind("attachment; filename=\"", 0), 0u) << disposition;
  EXPECT_EQ(disposition.find('/'), std::string::npos) << disposition;
  EXPECT_EQ(disposition.find("\\"), std::string::npos) << disposition;
  EXPECT_EQ(std::count(disposition.begin(), disposition.end(), '"'), 2) << disposition;
  EXPECT_EQ(*hostile.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(hostile.body, "<script>alert(1)</script>");  // the line end before a boundary is the boundary's

  const CgiResponse png = get({{"cmd", "part"}, {"id", all[0]}, {"part", "0"}});
  ASSERT_EQ(png.http_status(), 200) << png.body;
  EXPECT_EQ(*png.header("Content-Type"), "image/png");
  // The encoded-word filename is decoded. filename* carries its UTF-8 bytes percent-encoded, while
  // the plain filename puts '_' for each non-ASCII byte, so the two bytes %C3%A9 become "__".
  EXPECT_EQ(*png.header("Content-Disposition"), "attachment; filename=\"__t__.png\"; filename*=UTF-8''%C3%A9t%C3%A9.png");
  // The 12 base64 characters end in one '=', which makes 12 / 4 * 3 - 1 = 8 decoded bytes.
  EXPECT_EQ(*png.header("Content-Length"), "8");
}

TEST_F(MailView, TextsReadInTheUsersCharset) {
  // The Big5 message is delivered first, so all[1] is Big5 and all[0] is the ISO-8859-1 one.
  deliver("ann", message("Subject: =?Big5?B?tPq41bZspfM=?=\nMIME-Version: 1.0\nContent-Type: text/plain; charset=Big5\n",
                         "\xb4\xfa\xb8\xd5\n"));
  deliver("ann", message("Subject: caf\xe9\nMIME-Version: 1.0\nContent-Type: text/plain; charset=ISO-8859-1\n",
                         "d\xe9j\xe0 vu\n"));
  const auto all = folder_ids();
  const struct {
    std::string charset;
    size_t message;
    std::string header;
    std::string text;
  } cases[] = {
      {"UTF-8", 1, "text/html; charset=UTF-8", "\xe6\xb8\xac\xe8\xa9\xa6"},
      {"Big5", 1, "text/html; charset=Big5", "\xb4\xfa\xb8\xd5"},
      {"UTF-8", 0, "text/html; charset=UTF-8", "d\xc3\xa9j\xc3\xa0 vu"},
      {"ISO-8859-1", 0, "text/html; charset=ISO-8859-1", "d\xe9j\xe0 vu"},
  };
  // The preference is changed before each request. The text is converted to the preferred charset,
  // or left as stored when the charsets match, and Content-Type names that same charset.
  for (const auto& c : cases) {
    ASSERT_TRUE(root_.set_pref("ann", "charset", c.charset));
    const CgiResponse r = get({{"cmd", "read"}, {"id", all[c.message]}});
    EXPECT_EQ(*r.header("Content-Type"), c.header) << c.charset;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.charset << "\n" << r.body;
  }
}

TEST_F(MailView, DamagedMessagesShowWhatCanBeRead) {
  // The mail has no To line, its multipart never reaches a closing boundary, and it lacks a final
  // newline.
  const std::string cut = "From: Bob <bob@example.org>\nSubject: cut short\nMIME-Version: 1.0\n"
                          "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nthe start of it";
  deliver("ann", cut);
  const std::string id = folder_ids().at(0);
  const CgiResponse r = get({{"cmd", "read"}, {"id", id}});
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.http_status(), 200);
  EXPECT_NE(r.body.find("cut short"), std::string::npos);
  EXPECT_NE(r.body.find("the start of it"), std::string::npos);
  EXPECT_NE(r.body.find("mail-notice"), std::string::npos) << "a notice says what could not be read";
  // A message file gone from the folder is a failure the user sees.
  const std::string dir = root_.home("ann") + "/@.DIR/new";
  for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
  const CgiResponse gone = get({{"cmd", "read"}, {"id", id}});
  EXPECT_EQ(gone.http_status(), 500);
  EXPECT_EQ(gone.body, "This message could not be read!\n");
}

// A move that fails (here Trash's index is damaged) says so on the folder
// page, and the message stays where it was.
TEST_F(MailView, FailedMoveReachesTheUser) {
  deliver("ann", message("Subject: stays\n"));
  // A message is delivered to Trash first, so Trash's .index exists and can be damaged.
  deliver("ann", message("Subject: in trash\n"), "@.trash");
  const std::string index = root_.home("ann") + "/@.trash.DIR/.index";
  std::string damaged = *root_.read(index);
  // Overwriting the first byte damages the index, and the move into Trash then fails.
  damaged[0] = 'X';
  ASSERT_TRUE(root_.write(index, damaged));
  const std::string id = folder_ids().at(0);
  const CgiResponse r = post({{"cmd", "trash"}, {"id", id}, {"crumb", login_.crumb}});
  // A failed move still redirects to the folder page, with note=3 instead of note=1. The folder
  // page turns that note into the message shown to the user.
  EXPECT_EQ(r.http_status(), 303);
  EXPECT_EQ(*r.header("Location"), "/cgi-bin/mailview?cmd=folder&mbox=%40&note=3");
  const CgiResponse page = get({{"cmd", "folder"}, {"note", "3"}});
  EXPECT_NE(page.body.find("The message could not be moved to Trash."), std::string::npos);
  // The inbox still holds exactly the one id, and that message still opens.
  EXPECT_EQ(folder_ids(), std::vector<std::string>{id});
  EXPECT_EQ(get({{"cmd", "read"}, {"id", id}}).http_status(), 200);
}
