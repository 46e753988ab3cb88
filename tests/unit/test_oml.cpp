// The template engine: loop protocol, callbacks, escaping, conditions,
// switches, headers and malformed templates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/oml.h"
#include "platform/output.h"
#include "platform/root.h"

namespace {

namespace fs = std::filesystem;

// Fixture that gives each test a fresh directory with a log subdirectory as WEBMAIL_ROOT.
// Everything the platform output layer writes, the header included, is captured into out_, and
// error_log() reads back error.log under that root.
class OmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "oml-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so the string's own buffer is handed over and
    // afterwards holds the created directory's name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "log");
    ::setenv("WEBMAIL_ROOT", root_.c_str(), 1);
    platform::reset_root_for_tests();
    platform::reset_output_for_tests();
    platform::capture_output(&out_);
  }
  void TearDown() override {
    // Capture is switched off before out_ goes away with the fixture; the error_code form of
    // remove_all keeps a failed cleanup from throwing out of TearDown.
    platform::capture_output(nullptr);
    platform::reset_output_for_tests();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<std::string> error_log() const {
    // A missing error.log leaves the stream failed, so the loop adds nothing and an empty vector
    // means nothing was logged.
    std::vector<std::string> lines;
    std::ifstream in(root_ / "log" / "error.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Parses `text` in mode 3 with the declarations; fails the test when it
  // does not parse.
  OML_Handle make(std::string_view text, std::vector<OML_Decl> decls = {}, int mode = 3) {
    OML_Handle h;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void; on failure the test is marked failed and an empty handle comes back.
    EXPECT_EQ(OML_InitText("t.dat", text, mode, h, decls), 0) << text;
    return h;
  }

  fs::path root_;
  std::string out_;
};

// Serves loops by name: `passes[name]` is called before each pass with the
// pass number and returns false when the loop has no more items. Runs the
// template to its end and returns the last status.
using PassFn = std::function<bool(int)>;
int drive(OML_Template* h, std::map<std::string, PassFn>& passes) {
  OML_State st;
  // Held in a std::function so the lambda can call itself by reference when a pass stops at an
  // inner loop.
  std::function<void(std::string)> serve = [&](std::string name) {
    auto it = passes.find(name);
    // A name with no entry gets zero passes. Otherwise the filler both sets variables for pass k
    // and decides whether that pass exists, so it is called once more than there are passes.
    for (int k = 0; it != passes.end() && it->second(k); ++k) {
      // Runs one pass of the body; a stop (1) whose st.loop equals name marks the end of that
      // pass.
      int rc = OML_Execute(h, st);
      // A nested loop stops the pass; serve it, then finish the pass.
      while (rc == 1 && st.loop != name) {
        serve(std::string(st.loop));
        rc = OML_Execute(h, st);
      }
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(st.loop, name);
    }
    // Leaving once after the last pass lets the next OML_Execute carry on after {{/loop}}; with
    // zero passes the body is never written.
    EXPECT_EQ(OML_ExitLoop(h), 0);
  };
  int rc = OML_Execute(h, st);
  while (rc == 1) {
    serve(std::string(st.loop));
    rc = OML_Execute(h, st);
  }
  return rc;
}

TEST_F(OmlTest, LoopStopsOncePerPassAndTheSameLoopCanRecur) {
  auto h = make("A{{loop $lpItem}}[{{$szItem}}]{{/loop}}B{{loop $lpItem}}<{{$szItem}}>{{/loop}}C",
                {{"$szItem", OML_STRING}, {"$lpItem", OML_LOOP}});
  OML_State st;
  // The first stop comes before any of the body is written, so the caller sets the first pass's
  // variables between this call and the next.
  ASSERT_EQ(OML_Execute(h.get(), st), 1);
  EXPECT_EQ(st.loop, "$lpItem");
  EXPECT_EQ(out_, "A");
  for (const char* item : {"x", "y"}) {
    OML_StrSet(h.get(), "$szItem", item);
    // Each further call renders one pass, here "[x]" and then "[y]", and stops again at the loop's
    // end.
    ASSERT_EQ(OML_Execute(h.get(), st), 1);
    EXPECT_EQ(st.loop, "$lpItem");
  }
  EXPECT_EQ(out_, "A[x][y]");
  ASSERT_EQ(OML_ExitLoop(h.get()), 0);
  ASSERT_EQ(OML_Execute(h.get(), st), 1);  // the second occurrence
  EXPECT_EQ(out_, "A[x][y]B");
  // Leaving at once gives zero passes, so "<...>" never appears and the next call runs to the end.
  ASSERT_EQ(OML_ExitLoop(h.get()), 0);  // zero passes
  EXPECT_EQ(OML_Execute(h.get(), st), 0);
  EXPECT_EQ(out_, "A[x][y]BC");
  // Once finished, OML_Execute keeps returning 0 without output, and ExitLoop refuses with -1
  // because there is no loop to leave.
  EXPECT_EQ(OML_Execute(h.get(), st), 0);  // finished stays finished
  EXPECT_EQ(OML_ExitLoop(h.get()), -1);
  EXPECT_EQ(out_, "A[x][y]BC");
}

TEST_F(OmlTest, UndeclaredLoopStillStops) {
  auto h = make("a{{loop $lpNone}}body{{/loop}}b");
  // $lpNone is not declared, yet it still stops; the filler allows only pass k = 0, so "body"
  // appears once.
  std::map<std::string, PassFn> passes{{"$lpNone", [](int k) { return k < 1; }}};
  EXPECT_EQ(drive(h.get(), passes), 0);
  EXPECT_EQ(out_, "abodyb");
}

TEST_F(OmlTest, NestedLoopsFinishTheInnerLoopBeforeThePassGoesOn) {
  auto h = make("{{loop $lpRow}}<r{{$nRow}}>{{loop $lpCell}}{{$nCell}};{{/loop}}</r>{{/loop}}.",
                {{"$nRow", OML_INT}, {"$nCell", OML_INT}});
  // The empty middle row gives its inner loop zero passes, which shows as "<r1></r>".
  const std::vector<std::vector<int>> rows = {{1, 2}, {}, {3}};
  int row = -1;
  std::map<std::string, PassFn> passes{
      {"$lpRow",
       [&](int k) {
         // row is also set on the call with k = 3 that ends the outer loop; the cell filler runs
         // only inside a row pass, so rows[3] is never read.
         row = k;
         OML_IntSet(h.get(), "$nRow", k);
         return k < static_cast<int>(rows.size());
       }},
      {"$lpCell", [&](int k) {
         if (k >= static_cast<int>(rows[row].size())) return false;
         OML_IntSet(h.get(), "$nCell", rows[row][k]);
         return true;
       }}};
  EXPECT_EQ(drive(h.get(), passes), 0);
  EXPECT_EQ(out_, "<r0>1;2;</r><r1></r><r2>3;</r>.");
}

TEST_F(OmlTest, CallbackRendersNestedFragmentAndCannotReenter) {
  // Mode 1 writes the header; the unbound callback and the {{call}} of a string variable write
  // nothing.
  auto page = make("<div>{{call $fpContent}}</div>{{call $fpUnbound}}{{call $szNotCallback}}",
                   {{"$fpContent", OML_CALLBACK},
                    {"$fpUnbound", OML_CALLBACK},
                    {"$szNotCallback", OML_STRING, "text"}},
                   1);
  int reenter = 0;
  int exit_loop = 0;
  ASSERT_EQ(OML_FPSet(page.get(), "$fpContent",
                      [&]() {
                        OML_State inner;
                        // Running or leaving the page from inside its own callback is refused;
                        // both results are kept and checked after the outer run returns.
                        reenter = OML_Execute(page.get(), inner);
                        exit_loop = OML_ExitLoop(page.get());
                        OML_Handle frag;
                        const OML_Decl decls[] = {{"$szName", OML_STRING}};
                        // A second template in mode 3 writes no header of its own, so its output
                        // lands straight inside the page's <div>, with the value's & written as
                        // &amp;.
                        if (OML_InitText("frag.dat", "<b>{{$szName}}</b>", 3, frag, decls) != 0)
                          return -1;
                        OML_StrSet(frag.get(), "$szName", "a&b");
                        OML_Execute(frag.get(), inner);
                        OML_Close(frag);
                        return 0;
                      }),
            0);
  OML_State st;
  EXPECT_EQ(OML_Execute(page.get(), st), 0);
  EXPECT_EQ(reenter, -1);
  EXPECT_EQ(exit_loop, -1);
  const auto body = out_.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);  // the header comes before the callback's output
  EXPECT_EQ(out_.substr(body + 4), "<div><b>a&amp;b</b></div>");
}

TEST_F(OmlTest, EscapingModes) {
  struct Case {
    const char* tag;
    const char* value;
    const char* expected;
  } cases[] = {
      {"{{$s}}", "<script>alert('x\"&')</script>",
       "&lt;script&gt;alert(&#39;x&quot;&amp;&#39;)&lt;/script&gt;"},
      {"{{raw $s}}", "<script>", "<script>"},
      {"{{url $s}}", "a b/\xC3\xA9&=~._-", "a%20b%2F%C3%A9%26%3D~._-"},
      {"{{js $s}}", "</script>\"'\\\n\r\xE2\x80\xA8\xE2\x80\xA9&x\xC3\xA9",
       "\\u003C/script\\u003E\\u0022\\u0027\\u005C\\u000A\\u000D\\u2028\\u2029\\u0026x\xC3\xA9"},
      {"{{$n}} {{raw $n}}", "", "-42 -42"},
      {"[{{$undeclared}}{{$lpLoop}}{{$fp}}]", "x", "[]"},
  };
  for (const Case& c : cases) {
    out_.clear();
    // A fresh handle per case; $n's default -42 prints the same with or without raw, and
    // undeclared, loop and callback variables in value position print nothing.
    auto h = make(c.tag, {{"$s", OML_STRING}, {"$n", OML_INT, "-42"},
                          {"$lpLoop", OML_LOOP}, {"$fp", OML_CALLBACK}});
    ASSERT_TRUE(h);
    OML_StrSet(h.get(), "$s", c.value);
    OML_FPSet(h.get(), "$fp", [] { return 0; });
    OML_State st;
    EXPECT_EQ(OML_Execute(h.get(), st), 0);
    EXPECT_EQ(out_, c.expected) << c.tag;
  }
}

// Truth by type, as the cases show. An IF is true for "1" but not for "" or "0"; an INT for any
// nonzero value, -1 included; a STRING when non-empty; a CALLBACK when bound. A LOOP and an
// undeclared name are false. {{if not}} gives the opposite, so exactly one of T and F prints.
TEST_F(OmlTest, ConditionsFollowTheVariableType) {
  struct Case {
    OML_Decl decl;
    bool set_callback;
    bool truth;
  } cases[] = {
      {{"$v", OML_IF, "1"}, false, true},     {{"$v", OML_IF, ""}, false, false},
      {{"$v", OML_IF, "0"}, false, false},    {{"$v", OML_INT, "-1"}, false, true},
      {{"$v", OML_INT, ""}, false, false},    {{"$v", OML_SWITCH, "3"}, false, true},
      {{"$v", OML_STRING, "x"}, false, true}, {{"$v", OML_STRING, ""}, false, false},
      {{"$v", OML_CALLBACK}, true, true},     {{"$v", OML_CALLBACK}, false, false},
      {{"$v", OML_LOOP}, false, false},       {{"$other", OML_IF, "1"}, false, false},
  };
  for (const Case& c : cases) {
    out_.clear();
    auto h = make("{{if $v}}T{{/if}}{{if not $v}}F{{/if}}", {c.decl});
    if (c.set_callback) OML_FPSet(h.get(), "$v", [] { return 0; });
    OML_State st;
    EXPECT_EQ(OML_Execute(h.get(), st), 0);
    EXPECT_EQ(out_, c.truth ? "T" : "F") << c.decl.name << " type " << c.decl.type;
  }
}

// IF values here are 1 for true and 2 for false. For {2, 2, 1}: $ifA fails, $ifB is false so "not
// $ifB" holds and "notB" prints, and $ifC is never tried.
TEST_F(OmlTest, IfElifElseChain) {
  struct Case {
    long a, b, c;
    const char* expected;
  } cases[] = {{1, 1, 1, "A|"}, {2, 2, 1, "notB|"}, {2, 1, 1, "C|"}, {2, 1, 2, "E|"}};
  for (const Case& c : cases) {
    auto h = make("{{if $ifA}}A{{elif not $ifB}}notB{{elif $ifC}}C{{else}}E{{/if}}|",
                   {{"$ifA", OML_IF}, {"$ifB", OML_IF}, {"$ifC", OML_IF}});
    out_.clear();
    OML_IntSet(h.get(), "$ifA", c.a);
    OML_IntSet(h.get(), "$ifB", c.b);
    OML_IntSet(h.get(), "$ifC", c.c);
    OML_State st;
    EXPECT_EQ(OML_Execute(h.get(), st), 0);
    EXPECT_EQ(out_, c.expected) << c.a << c.b << c.c;
  }
}

// Text between {{switch}} and the first case never prints. A case may list several numbers,
// negative ones included, and {{default}} takes whatever no case matches; a switch without a
// default then prints nothing.
TEST_F(OmlTest, SwitchPicksByNumber) {
  const char* text =
      "{{switch $sw}}ignored{{case 1}}one{{case 2, 3}}two-three{{case -4}}minus"
      "{{default}}other{{/switch}}|{{switch $sw}}{{case 9}}nine{{/switch}}|";
  struct Case {
    int type;
    const char* value;
    const char* expected;
  } cases[] = {
      {OML_SWITCH, "1", "one||"},       {OML_SWITCH, "2", "two-three||"},
      {OML_SWITCH, "3", "two-three||"}, {OML_INT, "-4", "minus||"},
      {OML_SWITCH, "9", "other|nine|"}, {OML_STRING, "3", "two-three||"},
      {OML_STRING, "3x", "other||"},    {OML_LOOP, "", "other||"},
  };
  for (const Case& c : cases) {
    out_.clear();
    // A STRING that reads as a whole number ("3") matches like a number, while "3x", a LOOP and an
    // undeclared name fall to {{default}}.
    auto h = make(text, {{"$sw", c.type, c.value}});
    OML_State st;
    EXPECT_EQ(OML_Execute(h.get(), st), 0);
    EXPECT_EQ(out_, c.expected) << c.type << " " << c.value;
  }
  out_.clear();
  auto undeclared = make(text);
  OML_State st;
  EXPECT_EQ(OML_Execute(undeclared.get(), st), 0);
  EXPECT_EQ(out_, "other||");
}

TEST_F(OmlTest, HeaderOnceForPageModesNeverForFragments) {
  // Mode 3 is a fragment: its output comes without a header, and the header stays unsent.
  auto frag = make("frag", {}, 3);
  OML_State st;
  OML_Execute(frag.get(), st);
  EXPECT_FALSE(platform::header_sent());
  EXPECT_EQ(out_, "frag");

  out_.clear();
  // An empty page in mode 0 still sends the header. The mode 1 page after it finds the header sent
  // and adds only its text, so out_ holds one Content-Type line.
  auto empty_page = make("", {}, 0);
  EXPECT_EQ(OML_Execute(empty_page.get(), st), 0);
  EXPECT_TRUE(platform::header_sent());
  auto second = make("page", {}, 1);
  EXPECT_EQ(OML_Execute(second.get(), st), 0);
  EXPECT_EQ(out_.find("Content-Type: text/html"), 0u);
  EXPECT_EQ(out_.find("Content-Type:", 1), std::string::npos);
  EXPECT_EQ(out_.substr(out_.size() - 4), "page");
}

TEST_F(OmlTest, HeaderNamesTheResponsesCharsetUntilTheNextResponse) {
  // Only a charset name can reach the header line; anything else keeps the charset.
  for (const char* refused : {"", "UTF-8\r\nSet-Cookie: a=b", "Shift JIS", "x;y", "0123456789012345678901234567890123456789"})
    EXPECT_FALSE(platform::out_set_charset(refused)) << refused;
  EXPECT_EQ(platform::out_charset(), "UTF-8");
  ASSERT_TRUE(platform::out_set_charset("Shift_JIS"));
  // After a successful out_set_charset the header names that charset; only its first line, up to
  // CR LF, is compared.
  OML_HeaderPrint(32);
  EXPECT_EQ(out_.substr(0, out_.find("\r\n")), "Content-Type: text/html; charset=Shift_JIS");
  // out_begin starts a new response and puts the charset back to UTF-8, so the next header names
  // UTF-8 again.
  platform::out_begin();
  EXPECT_EQ(platform::out_charset(), "UTF-8");
  out_.clear();
  OML_HeaderPrint(32);
  EXPECT_EQ(out_.substr(0, out_.find("\r\n")), "Content-Type: text/html; charset=UTF-8");
}

TEST_F(OmlTest, CommentsAndLiteralBraces) {
  // A comment ends at the first "}}".
  auto h = make("a{{# note {{$x} }}b{{lbrace}}c}}d{{ $x }}{{#}}}}", {{"$x", OML_STRING, "X"}});
  OML_State st;
  // Trace: the comment up to its first "}}" vanishes and {{lbrace}} gives "{{". "c}}d", outside
  // any tag, is copied as it is, and spaces around $x inside a tag are allowed. {{#}} is an empty
  // comment, and the final "}}" is literal text.
  EXPECT_EQ(OML_Execute(h.get(), st), 0);
  EXPECT_EQ(out_, "ab{{c}}dX}}");
}

TEST_F(OmlTest, VariablesDeclaredAfterInitAndSetters) {
  // None of these four names is declared at parse time; each is added afterwards with
  // OML_VarbAppend.
  auto h = make("{{$late}}|{{$n}}|{{if $ifOn}}on{{/if}}|{{$long}}");
  EXPECT_EQ(OML_StrSet(h.get(), "$late", "x"), -1);  // not declared yet
  ASSERT_EQ(OML_VarbAppend(h.get(), "$late", OML_STRING, "L"), 0);
  ASSERT_EQ(OML_VarbAppend(h.get(), "$n", OML_STRING, "s"), 0);
  // Declaring $n again replaces the STRING with an INT, so "7" prints and StrSet on $n fails.
  ASSERT_EQ(OML_VarbAppend(h.get(), "$n", OML_INT, "7"), 0);  // redeclared
  // An IF declared with "" reads back as value 2, which conditions treat as false, so "on" never
  // prints.
  ASSERT_EQ(OML_VarbAppend(h.get(), "$ifOn", OML_IF, ""), 0);
  ASSERT_EQ(OML_VarbAppend(h.get(), "$long", OML_STRING, ""), 0);
  EXPECT_EQ(OML_VarbAppend(h.get(), "$bad", 3, ""), -1);
  EXPECT_EQ(OML_StrSet(h.get(), "$n", "x"), -1);  // wrong type
  // Each setter checks the declared type: IntSet and FPSet on a STRING fail, just as StrSet on an
  // INT does.
  EXPECT_EQ(OML_IntSet(h.get(), "$late", 1), -1);
  EXPECT_EQ(OML_FPSet(h.get(), "$late", [] { return 0; }), -1);
  const std::string big(1000, 'z');
  // printf-style formatting; the result, over 1000 characters long, is stored whole, as the end of
  // the output shows.
  EXPECT_EQ(OML_StrFmtSet(h.get(), "$long", "%s-%d", big.c_str(), 5), 0);

  const OML_Var* on = FindVariable(h.get(), "$ifOn");
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->type, OML_IF);
  EXPECT_EQ(on->value, 2);
  EXPECT_EQ(FindVariable(h.get(), "$nothing"), nullptr);

  OML_State st;
  EXPECT_EQ(OML_Execute(h.get(), st), 0);
  EXPECT_EQ(out_, "L|7||" + big + "-5");
}

TEST_F(OmlTest, InitReadsFileUnderRootAndRejectsMissingOrOversized) {
  fs::create_directories(root_ / "tpl");
  std::ofstream(root_ / "tpl" / "ok.dat") << "hi {{$u}}";
  OML_Handle h;
  const OML_Decl decls[] = {{"$u", OML_STRING, "bob"}, {"", OML_STRING, ""}, {"$x", OML_INT}};
  // /webmail/tpl/ok.dat names this file under root_, which WEBMAIL_ROOT points to.
  ASSERT_EQ(OML_Init("/webmail/tpl/ok.dat", 3, h, decls), 0);
  EXPECT_EQ(FindVariable(h.get(), "$x"), nullptr);  // the empty row ends the table
  OML_State st;
  EXPECT_EQ(OML_Execute(h.get(), st), 0);
  EXPECT_EQ(out_, "hi bob");

  // A failed Init leaves h empty even though it held a handle before.
  EXPECT_EQ(OML_Init("/webmail/tpl/missing.dat", 3, h, decls), -1);
  EXPECT_FALSE(h);
  EXPECT_EQ(OML_Init("/webmail/tpl", 3, h, decls), -1);  // a directory
  EXPECT_EQ(OML_Init("/webmail/tpl/ok.dat", 7, h, decls), -1);  // no such mode
  // A missing file, a directory and an unknown mode all fail with -1 and log nothing.
  EXPECT_TRUE(error_log().empty());

  // 4u << 20 is 4 MiB, and one byte more makes the file too large; that fails with -2 and writes
  // the only log line, which names the path.
  std::ofstream(root_ / "tpl" / "big.dat") << std::string((4u << 20) + 1, 'a');
  EXPECT_EQ(OML_Init("/webmail/tpl/big.dat", 3, h, decls), -2);
  EXPECT_FALSE(h);
  const auto log = error_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("template error: /webmail/tpl/big.dat:"), std::string::npos) << log[0];
}

TEST_F(OmlTest, MalformedTemplatesAreRejectedWithOneLogLine) {
  struct Case {
    const char* text;
    int line;
    const char* message;
  } cases[] = {
      {"a\n{{/loop}}", 2, "{{/loop}} without {{loop}}"},
      {"\n\n{{loop $lp}}x", 3, "{{loop $lp}} without {{/loop}}"},
      {"{{if $a}}\n{{loop $lp}}{{/if}}", 2, "{{/if}} inside {{loop $lp}} opened at line 2"},
      {"x {{$a", 1, "without \"}}\""},
      {"{{# never closed", 1, "without \"}}\""},
      {"{{$a\n}}\n{{bogus $a}}", 3, "unknown directive {{bogus $a}}"},
      {"{{}}", 1, "empty tag"},
      {"{{if}}{{/if}}", 1, "{{if}} needs a variable name"},
      {"{{raw a}}", 1, "bad variable name in {{raw a}}"},
      {"{{$a b}}", 1, "unexpected text in {{$a b}}"},
      {"{{else}}", 1, "{{else}} without {{if}}"},
      {"{{if $a}}{{else}}{{elif $b}}{{/if}}", 1, "{{elif $b}} after {{else}}"},
      {"{{if $a}}{{else}}{{else}}{{/if}}", 1, "second {{else}}"},
      {"{{case 1}}", 1, "{{case 1}} without {{switch}}"},
      {"{{switch $s}}{{case 1,}}{{/switch}}", 1, "bad case list in {{case 1,}}"},
      {"{{switch $s}}{{case x}}{{/switch}}", 1, "bad case list"},
      {"{{switch $s}}{{case}}{{/switch}}", 1, "bad case list"},
      {"{{switch $s}}{{case 99999999999999999999}}{{/switch}}", 1, "bad case list"},
      {"{{switch $s}}{{case 1}}{{case 2,1}}{{/switch}}", 1, "case 1 listed twice"},
      {"{{switch $s}}{{default}}{{case 1}}{{/switch}}", 1, "{{case 1}} after {{default}}"},
      {"{{loop $a}}{{loop $a}}{{/loop}}{{/loop}}", 1, "{{loop $a}} inside {{loop $a}}"},
      {"{{/if junk}}", 1, "unexpected text in {{/if junk}}"},
  };
  for (const Case& c : cases) {
    // The log is removed before each case, so each case must add exactly one line on its own.
    fs::remove(root_ / "log" / "error.log");
    OML_Handle h;
    EXPECT_EQ(OML_InitText("/tpl/bad.dat", c.text, 3, h, {}), -2) << c.text;
    EXPECT_FALSE(h);
    const auto log = error_log();
    ASSERT_EQ(log.size(), 1u) << c.text;
    const std::string where = "template error: /tpl/bad.dat:" + std::to_string(c.line) + ": ";
    EXPECT_NE(log[0].find(where), std::string::npos) << log[0];
    // The message is a logged field: its quotes come escaped.
    EXPECT_NE(log[0].find(platform::escape_log_field(c.message)), std::string::npos) << log[0];
  }
}

TEST_F(OmlTest, NestingLimit) {
  // Builds depth {{if $a}} openers followed by as many {{/if}} closers; $a is never declared, and
  // parsing accepts that.
  auto nested = [](int depth) {
    std::string t;
    for (int i = 0; i < depth; ++i) t += "{{if $a}}";
    for (int i = 0; i < depth; ++i) t += "{{/if}}";
    return t;
  };
  OML_Handle h;
  EXPECT_EQ(OML_InitText("deep.dat", nested(64), 3, h, {}), 0);
  EXPECT_EQ(OML_InitText("deep.dat", nested(65), 3, h, {}), -2);
  const auto log = error_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("nested deeper than 64"), std::string::npos) << log[0];
}

}  // namespace

// A file is parsed once per process and shared by its handles; each handle
// keeps its own values, and a changed file is parsed again.
TEST_F(OmlTest, HandlesOfOneFileShareTheParseButNotTheValues) {
  fs::create_directories(root_ / "tpl");
  const fs::path file = root_ / "tpl" / "frame.dat";
  std::ofstream(file) << "[{{$n}}{{if $ifOn}}+{{/if}}]";
  // $ifOn's default "2" is false, so only a handle that sets it to 1 prints "+".
  const OML_Decl decls[] = {{"$n", OML_INT, "0"}, {"$ifOn", OML_IF, "2"}};
  OML_Handle a;
  OML_Handle b;
  ASSERT_EQ(OML_Init("/webmail/tpl/frame.dat", 3, a, decls), 0);
  ASSERT_EQ(OML_Init("/webmail/tpl/frame.dat", 3, b, decls), 0);
  // Both handles come from one parse of the file yet keep separate values: b runs first with 2 and
  // no "+", then a with 1 and "+".
  OML_IntSet(a.get(), "$n", 1);
  OML_IntSet(a.get(), "$ifOn", 1);
  OML_IntSet(b.get(), "$n", 2);
  OML_State st;
  EXPECT_EQ(OML_Execute(b.get(), st), 0);
  EXPECT_EQ(OML_Execute(a.get(), st), 0);
  EXPECT_EQ(out_, "[2][1+]");

  // Another table for the same file: its own defaults, whatever the first
  // table's handles did; a later declaration stays with its handle.
  const OML_Decl other[] = {{"$n", OML_INT, "7"}, {"$ifOn", OML_IF, "1"}};
  OML_Handle d;
  OML_Handle e;
  ASSERT_EQ(OML_Init("/webmail/tpl/frame.dat", 3, d, other), 0);
  // This later declaration changes only d, making $n a STRING "x"; e, made from the same table
  // afterwards, still gets 7.
  ASSERT_EQ(OML_VarbAppend(d.get(), "$n", OML_STRING, "x"), 0);
  ASSERT_EQ(OML_Init("/webmail/tpl/frame.dat", 3, e, other), 0);
  // Initialising b again replaces its handle, so the values set earlier are gone and decls'
  // defaults print "[0]".
  ASSERT_EQ(OML_Init("/webmail/tpl/frame.dat", 3, b, decls), 0);
  out_.clear();
  for (OML_Template* h : {d.get(), e.get(), b.get()}) EXPECT_EQ(OML_Execute(h, st), 0);
  EXPECT_EQ(out_, "[x+][7+][0]");

  // Rewritten (another size, another inode): the new text is used.
  fs::remove(file);
  std::ofstream(file) << "<{{$n}}>";
  OML_Handle c;
  ASSERT_EQ(OML_Init("/webmail/tpl/frame.dat", 3, c, decls), 0);
  OML_IntSet(c.get(), "$n", 3);
  out_.clear();
  EXPECT_EQ(OML_Execute(c.get(), st), 0);
  EXPECT_EQ(out_, "<3>");
  // Removed: no handle from the cache.
  fs::remove(file);
  EXPECT_EQ(OML_Init("/webmail/tpl/frame.dat", 3, c, decls), -1);
}

// Shared variables: read by every handle that uses the set; a handle that
// sets one gets its own copy, and its own declaration comes first.
TEST_F(OmlTest, SharedVariablesAreReadSharedAndCopiedOnWrite) {
  const OML_Decl common[] = {{"$szUser", OML_STRING, "ann"}, {"$IF_GROUP", OML_IF, "1"}};
  // The set is built once and attached to both handles; a has no declarations of its own, while b
  // declares its own $szUser.
  const auto shared = OML_SharedMake(common);
  ASSERT_TRUE(shared);
  OML_Handle a = make("{{$szUser}}{{if $IF_GROUP}}+{{/if}};");
  OML_Handle b = make("{{$szUser}}{{if $IF_GROUP}}+{{/if}};", {{"$szUser", OML_STRING, "own"}});
  ASSERT_EQ(OML_SharedUse(a.get(), shared), 0);
  ASSERT_EQ(OML_SharedUse(b.get(), shared), 0);
  const OML_Var* v = FindVariable(a.get(), "$IF_GROUP");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, OML_IF);
  EXPECT_EQ(v->value, 1);
  // IntSet on a shared variable succeeds by giving a its own copy holding 2, which is false, so a
  // prints no "+".
  EXPECT_EQ(OML_IntSet(a.get(), "$IF_GROUP", 2), 0);  // a's own copy
  OML_State st;
  EXPECT_EQ(OML_Execute(a.get(), st), 0);
  EXPECT_EQ(OML_Execute(b.get(), st), 0);
  // b reads its own $szUser ahead of the shared one and still sees the shared $IF_GROUP as 1.
  EXPECT_EQ(out_, "ann;own+;");
  EXPECT_EQ(FindVariable(b.get(), "$IF_GROUP")->value, 1);
}

// OML_Run gives each loop stop to the first filler whose name matches: by
// prefix without regard to case, or exactly. A loop no filler matches gets no
// passes; a loop that recurs is filled at each occurrence.
TEST_F(OmlTest, RunGivesEachLoopToTheFirstMatchingFiller) {
  // Trace: "$lpmsg", with no match kind given, matches $lpMsgList and $LPMSG by prefix without
  // regard to case, but not the shorter $lpMs. The exact "$lpFolder" misses $lpFolderX, and
  // $lpNone has no filler; each of these gets zero passes.
  auto h = make(
      "{{loop $lpMsgList}}[{{$sz}}]{{/loop}}|{{loop $LPMSG}}<{{$sz}}>{{/loop}}|"
      "{{loop $lpFolder}}({{$sz}}){{/loop}}|{{loop $lpFolderX}}x{{/loop}}|{{loop $lpMs}}s{{/loop}}|"
      "{{loop $lpNone}}n{{/loop}}|{{loop $lpMsgList}}#{{$sz}}{{/loop}}.",
      {{"$sz", OML_STRING}});
  std::vector<std::string> calls;
  // Builds a filler that records who took which loop and then runs one pass per item; who and
  // items are captured by value because the filler outlives this call.
  const auto passes = [&calls](std::string who, std::vector<std::string> items) {
    return [&calls, who, items](OML_Template* t, OML_State& st) {
      const std::string loop(st.loop);
      calls.push_back(who + loop);
      for (const std::string& item : items) {
        OML_StrSet(t, "$sz", item);
        // Each OML_Execute inside a filler renders one pass and stops at the same loop's end; the
        // filler never leaves the loop itself, and Run does that.
        EXPECT_EQ(OML_Execute(t, st), 1);
        EXPECT_EQ(st.loop, loop);
      }
    };
  };
  const OML_LoopFill fills[] = {
      {"$lpFolder", passes("folder:", {"f1", "f2"}), OML_Match::kExact},
      {"$lpmsg", passes("msg:", {"a", "b"})},
      {"$lpMsgList", passes("never:", {"z"})},  // an earlier filler matches first
  };
  EXPECT_EQ(OML_Run(h.get(), fills), 0);
  EXPECT_EQ(out_, "[a][b]|<a><b>|(f1)(f2)||||#a#b.");
  EXPECT_EQ(calls, (std::vector<std::string>{"msg:$lpMsgList", "msg:$LPMSG", "folder:$lpFolder",
                                             "msg:$lpMsgList"}));
  // Finished: a second run writes nothing; no fillers at all give no passes.
  out_.clear();
  EXPECT_EQ(OML_Run(h.get(), fills), 0);
  EXPECT_EQ(out_, "");
  auto bare = make("a{{loop $lp}}x{{/loop}}b");
  EXPECT_EQ(OML_Run(bare.get()), 0);
  EXPECT_EQ(out_, "ab");
}

// A loop inside a pass is served within the filler's OML_Execute, which comes
// back at the end of the outer pass.
TEST_F(OmlTest, RunServesLoopsInsideAPass) {
  auto h = make("{{loop $lpRow}}<{{$nRow}}:{{loop $lpCell}}{{$nCell}};{{/loop}}>{{/loop}}.",
                {{"$nRow", OML_INT}, {"$nCell", OML_INT}});
  const std::vector<std::vector<long>> rows = {{1, 2}, {}, {3}};
  std::size_t row = 0;
  const OML_LoopFill fills[] = {
      {"$lpRow",
       [&](OML_Template* t, OML_State& st) {
         // The cell filler reads rows[row], which works because its whole inner loop runs inside
         // this OML_Execute, before row advances; the empty middle row gives "<1:>".
         for (row = 0; row < rows.size(); ++row) {
           OML_IntSet(t, "$nRow", static_cast<long>(row));
           EXPECT_EQ(OML_Execute(t, st), 1);
           EXPECT_EQ(st.loop, "$lpRow");
         }
       }},
      {"$lpCell",
       [&](OML_Template* t, OML_State& st) {
         for (long cell : rows[row]) {
           OML_IntSet(t, "$nCell", cell);
           EXPECT_EQ(OML_Execute(t, st), 1);
         }
       }},
  };
  EXPECT_EQ(OML_Run(h.get(), fills), 0);
  EXPECT_EQ(out_, "<0:1;2;><1:><2:3;>.");
}

TEST_F(OmlTest, RunRejectsMisuse) {
  const char* text = "a{{loop $lp}}x{{/loop}}b{{loop $lq}}y{{/loop}}c";
  // A handle already stopped at a loop.
  auto stopped = make(text);
  OML_State st;
  ASSERT_EQ(OML_Execute(stopped.get(), st), 1);
  // Run refuses with -1 both a handle already stopped at a loop and a null handle.
  EXPECT_EQ(OML_Run(stopped.get()), -1);
  EXPECT_EQ(OML_Run(nullptr), -1);

  // A filler that leaves its loop itself or throws fails the run; one that
  // runs the handle again is refused, and the run goes on.
  int inner = 0;
  struct Case {
    OML_LoopFill fill;
    int rc;
    const char* out;
  } cases[] = {
      {{"$lp", [](OML_Template* t, OML_State&) { OML_ExitLoop(t); }}, -1, "a"},
      {{"$lp",
        [](OML_Template* t, OML_State& state) {
          OML_Execute(t, state);
          throw std::runtime_error("no data");
        }},
       -1, "ax"},
      {{"$lp", [&inner](OML_Template* t, OML_State&) { inner = OML_Run(t); }}, 0, "abc"},
  };
  for (const Case& c : cases) {
    out_.clear();
    auto h = make(text);
    // std::span(&c.fill, 1) hands Run this case's one filler, and $lq never has one. A filler that
    // leaves its loop stops the run at "a"; one that throws after a pass keeps the "x" already
    // written; a nested OML_Run gets -1 while the outer run writes "abc".
    EXPECT_EQ(OML_Run(h.get(), std::span(&c.fill, 1)), c.rc);
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(OML_Execute(h.get(), st), 0);  // finished either way
    EXPECT_EQ(out_, c.out);
  }
  EXPECT_EQ(inner, -1);
}

// out_end inside a callback two templates deep: the fragment and the page
// stop at once, later writes are dropped, and out_begin starts a new
// response with its own header.
TEST_F(OmlTest, EndingTheResponseStopsEveryEnclosingTemplate) {
  // The page's callback runs a fragment whose callback ends the response. The fragment's
  // OML_Execute then returns 0 with an empty st.loop instead of stopping at its loop, and the page
  // writes neither "page-after" nor any pass of $lp.
  auto page = make("<p>{{call $fpPanel}}page-after{{loop $lp}}x{{/loop}}</p>",
                   {{"$fpPanel", OML_CALLBACK}}, 1);
  // Start values that a finished fragment run must overwrite, so the checks below show that it
  // ran.
  int frag_rc = 1;
  std::string frag_loop = "unset";
  ASSERT_EQ(OML_FPSet(page.get(), "$fpPanel",
                      [&] {
                        OML_Handle frag;
                        const OML_Decl decls[] = {{"$fpFatal", OML_CALLBACK}};
                        if (OML_InitText("frag.dat", "<f>{{call $fpFatal}}frag-after{{loop $lp}}{{/loop}}", 3,
                                         frag, decls) != 0)
                          return -1;
                        OML_FPSet(frag.get(), "$fpFatal", [] {
                          platform::out_write("Fatal!\n");
                          platform::out_end();
                          // Written after out_end, so it never reaches the output.
                          platform::out_write("dropped");
                          return 0;
                        });
                        OML_State st;
                        frag_rc = OML_Execute(frag.get(), st);
                        frag_loop = st.loop;
                        return 0;
                      }),
            0);
  int filled = 0;
  const OML_LoopFill fills[] = {{"$lp", [&filled](OML_Template*, OML_State&) { ++filled; }}};
  EXPECT_EQ(OML_Run(page.get(), fills), 0);
  EXPECT_EQ(frag_rc, 0);
  EXPECT_EQ(frag_loop, "");
  EXPECT_EQ(filled, 0);
  EXPECT_TRUE(platform::out_ended());
  const std::size_t body = out_.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(out_.substr(body + 4), "<p><f>Fatal!\n");

  // Ended before it starts: a handle writes nothing, not even its header.
  auto later = make("later", {}, 1);
  OML_State st;
  EXPECT_EQ(OML_Execute(later.get(), st), 0);
  OML_HeaderPrint(32);
  EXPECT_EQ(out_.substr(body + 4), "<p><f>Fatal!\n");

  out_.clear();
  // out_begin clears the ended state and the sent header, so the next page begins with its own
  // Content-Type line.
  platform::out_begin();
  EXPECT_FALSE(platform::out_ended());
  EXPECT_FALSE(platform::header_sent());
  auto next = make("next", {}, 1);
  EXPECT_EQ(OML_Execute(next.get(), st), 0);
  EXPECT_EQ(out_.find("Content-Type: text/html"), 0u);
  EXPECT_EQ(out_.substr(out_.size() - 4), "next");
}

// On standard output the buffered part of a response goes out at out_end;
// what is written after it never does, though it would fit the buffer.
TEST_F(OmlTest, EndedResponseDropsBufferedWrites) {
  const fs::path file = root_ / "stdout";
  // Capture is turned off so writes go to the real standard output, which is pointed at a file for
  // this test.
  platform::capture_output(nullptr);
  // Flushing stdio before the swap keeps earlier buffered output out of the file.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  platform::out_write("kept ");
  platform::out_end();
  platform::out_write("dropped");
  // This flush writes nothing, since "dropped" was thrown away; "kept " already went out at
  // out_end.
  platform::out_flush();
  platform::out_begin();
  platform::out_write("next");
  platform::out_flush();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  platform::capture_output(&out_);
  std::ifstream in(file);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "kept next");
}

TEST_F(OmlTest, VariableReferencesSetTheLoopBodyPassAfterPass) {
  auto h = make("{{loop $lpRow}}{{$szName}}={{$nCount}}{{if $ifOn}}*{{/if}};{{/loop}}",
                {{"$szName", OML_STRING}, {"$nCount", OML_INT, "0"}, {"$ifOn", OML_IF, "2"}, {"$lpRow", OML_LOOP}});
  // OML_VarRef gives a pointer to the handle's variable, so the filler changes text and value
  // directly between passes without a setter.
  OML_Var* name = OML_VarRef(h.get(), "$szName");
  OML_Var* count = OML_VarRef(h.get(), "$nCount");
  OML_Var* on = OML_VarRef(h.get(), "$ifOn");
  ASSERT_TRUE(name && count && on);
  EXPECT_EQ(OML_VarRef(h.get(), "$szOther"), nullptr);
  EXPECT_EQ(OML_VarRef(nullptr, "$szName"), nullptr);
  const OML_LoopFill fills[] = {{"$lpRow", [&](OML_Template* t, OML_State& st) {
                                   for (long i = 1; i <= 3; ++i) {
                                     name->text.assign(std::string(static_cast<size_t>(i), '<'));
                                     count->value = i * 10;
                                     // 1 makes the IF true and 2 false, so only the second pass
                                     // prints "*". Text set directly is still HTML-escaped: "<<"
                                     // prints as "&lt;&lt;".
                                     on->value = i == 2 ? 1 : 2;
                                     OML_Execute(t, st);
                                   }
                                 }}};
  ASSERT_EQ(OML_Run(h.get(), fills), 0);
  EXPECT_EQ(out_, "&lt;=10;&lt;&lt;=20*;&lt;&lt;&lt;=30;");
}

// A template parsed by one request leaves its compiled form under
// tmp/templates for the next: used while the file is unchanged, and written
// again when it is not whole, not the service's own alone, or stale.
TEST_F(OmlTest, CompiledFormIsKeptForLaterRequests) {
  fs::create_directories(root_ / "tpl");
  fs::create_directories(root_ / "tmp");
  const fs::path source = root_ / "tpl" / "t.dat";
  std::ofstream(source) << "{{if $on}}<b>{{$u}}</b>{{elif not $n}}none{{else}}{{url $u}}{{/if}}|"
                           "{{switch $n}}{{case 1, 2}}few{{case -3}}minus{{default}}many{{/switch}}|"
                           "{{loop $lp}}[{{js $u}}{{loop $in}}.{{$n}}{{/loop}}]{{/loop}}{{call $fp}}{{lbrace}}end";
  const OML_Decl decls[] = {{"$on", OML_IF, "2"}, {"$u", OML_STRING, "a<b&'\""}, {"$n", OML_INT, "2"},
                            {"$lp", OML_LOOP, ""}, {"$in", OML_LOOP, ""},       {"$fp", OML_CALLBACK, ""}};
  const auto render = [&]() -> std::string {
    out_.clear();
    OML_Handle h;
    if (OML_Init("/webmail/tpl/t.dat", 3, h, decls) != 0) return "(not loaded)";
    OML_FPSet(h.get(), "$fp", [] {
      platform::out_write("<called>");
      return 0;
    });
    const OML_LoopFill fills[] = {
        {"$lp", [](OML_Template* t, OML_State& st) {
           for (long pass = 1; pass <= 2; ++pass) {
             OML_IntSet(t, "$n", -pass);
             OML_Execute(t, st);
           }
         }},
        {"$in", [](OML_Template* t, OML_State& st) { OML_Execute(t, st); }},
    };
    EXPECT_EQ(OML_Run(h.get(), fills), 0);
    return out_;
  };
  // Each render gets decls' defaults: $on is 2, which is false; $n is 2, so "not $n" is false too,
  // and {{else}} prints {{url $u}}. The switch sees 2 and prints "few" before the loop sets $n to
  // -1 and -2, each pass's inner pass printing ".-1" and ".-2".
  const std::string expected = "a%3Cb%26%27%22|few|[a\\u003Cb\\u0026\\u0027\\u0022.-1][a\\u003Cb\\u0026\\u0027\\u0022.-2]<called>{{end";
  ASSERT_EQ(render(), expected);
  std::vector<fs::path> kept;
  // Exactly one compiled form is expected in tmp/templates.
  for (const auto& e : fs::directory_iterator(root_ / "tmp" / "templates")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  const fs::path form = kept[0];
  const auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string original = read(form);
  struct stat before {};
  ASSERT_EQ(::stat(form.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);

  // Read back, not parsed: the file is not written again.
  platform::reset_template_cache_for_tests();
  // After the cache reset the template loads again; the unchanged inode and bytes show the form
  // was read and not rewritten.
  EXPECT_EQ(render(), expected);
  struct stat after {};
  ASSERT_EQ(::stat(form.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read(form), original);

  // Each of these is refused, the template parsed again and its form
  // written anew.
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"a changed byte", [&] { std::ofstream(form, std::ios::binary) << original.substr(0, original.size() - 1) << 'X'; }},
      {"cut short", [&] { std::ofstream(form, std::ios::binary) << original.substr(0, original.size() / 2); }},
      {"writable by others", [&] { fs::permissions(form, fs::perms::others_write, fs::perm_options::add); }},
      {"a link to a good copy", [&] {
         // The form becomes a symlink to a byte-identical copy; it is still refused, and
         // afterwards a regular file stands in its place.
         std::ofstream(root_ / "copy", std::ios::binary) << original;
         fs::remove(form);
         fs::create_symlink(root_ / "copy", form);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with the cache reset, so render must load the template again and meet the
    // spoiled form.
    platform::reset_template_cache_for_tests();
    c.spoil();
    EXPECT_EQ(render(), expected);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(form)));
    EXPECT_EQ(read(form), original);
    ASSERT_EQ(::stat(form.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
  }

  // A template edited in place, even to the same size, is parsed again.
  platform::reset_template_cache_for_tests();
  {
    std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites the last three bytes, "end", with "END", so the size stays the same and only the
    // end of the output changes.
    f.seekp(-3, std::ios::end);
    f << "END";
  }
  EXPECT_EQ(render(), expected.substr(0, expected.size() - 3) + "END");
  // Refusing a spoiled form logs nothing.
  EXPECT_TRUE(error_log().empty());
}
