/*
 * Exercises the captcha gate and question cycle against a scoped root. CAPT_Required decides from
 * the site, domain and user settings whether a question is asked. CAPT_Init loads a module into a
 * CaptchaContext and CAPT_Release zeroes the context again. CAPT_MakeQuestion stores a question
 * file under tmp, and CAPT_CheckAnswer consumes that file and writes one log line. The Captcha
 * fixture writes the settings, copies the built modules into captcha/lib and prepares a signed-in
 * GET request; post() rebuilds that request whenever a test changes the query or the environment.
 * Answers are worked out by parsing the question text, and the logs under log/ are read back.
 */
#include <gtest/gtest.h>

#include "platform/request.h"
#include <stdlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "cgi_runner.h"
#include "platform/cgi.h"
#include "platform/session.h"
#include "relay/captcha.h"
#include "scoped_root.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

// Counts newline bytes, so a last line without '\n' is not counted; each log entry checked here
// ends in '\n', so the count equals the number of entries.
int count_lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// A root with the built modules in captcha/lib, the user alice, and a session
// whose preference asks captcha questions.
class Captcha : public ::testing::Test {
 protected:
  // Settings and the module directory must exist before any CAPT_ call, because the library reads
  // them from this root.
  void SetUp() override {
    root_.write("etc/qmxapp.conf", "DEFAULT_DOMAIN=example.com\nMULTI_DOMAIN=0\n");
    root_.write("usr/alice/.account", "level=0\n");
    fs::create_directories(root_.path("captcha/lib"));
    fs::create_directories(root_.path("tmp"));
    // The module paths CAPT_MODULE_TBI and CAPT_MODULE_BROKEN come from the build;
    // overwrite_existing keeps copy_file from throwing if the file is already there.
    for (const char* module : {CAPT_MODULE_TBI, CAPT_MODULE_BROKEN})
      fs::copy_file(module, root_.path("captcha/lib") / fs::path(module).filename(),
                    fs::copy_options::overwrite_existing);
    // Bit 13 is the session bit the gate checks, as the cases in
    // GateFollowsSiteUserAndSessionSettings show; without it CAPT_Required returns 0 even when the
    // site asks for questions.
    preference.option = 1u << 13;
    ::setenv("REQUEST_METHOD", "GET", 1);
    ::setenv("REMOTE_ADDR", "10.0.0.1", 1);
    ::unsetenv("HTTP_X_FORWARDED_FOR");
    // An empty query gives every test a parsed request in rq, even a test that never posts.
    post("");
  }
  // Clears every variable the fixture or a test may set, so later tests do not inherit CGI
  // settings.
  void TearDown() override {
    for (const char* name : {"QUERY_STRING", "REQUEST_METHOD", "REMOTE_ADDR", "HTTP_X_FORWARDED_FOR"})
      ::unsetenv(name);
  }

  // The request of alice that the environment and this query describe.
  void post(const std::string& query) {
    ::setenv("QUERY_STRING", query.c_str(), 1);
    // read_request takes its input from the process environment, so QUERY_STRING must be set
    // first; an ASSERT failing here returns only from post(), and the calling test goes on.
    ASSERT_TRUE(platform::read_request(rq, platform::RequestEnv::from_process(), "").ok());
    // The signed-in user is set by hand after parsing; CAPT_CheckAnswer logs this name, as the log
    // checks below expect.
    rq.signed_in = true;
    rq.user.session.user_id = "alice";
  }

  // Rebuilt by each post() and handed to CAPT_CheckAnswer.
  platform::Request rq;
  // Handed to CAPT_Required; only its option bits are set by these tests.
  Preference preference;

  // A new question for RLYSET: its code and the right answer, worked out
  // from the question text.
  std::string make_question(int* answer) {
    char code[128];
    // No domain, mode 0 and no old code: a fresh question, with nothing to replace.
    EXPECT_EQ(CAPT_MakeQuestion(std::nullopt, "RLYSET", 0, std::nullopt, code), 0);
    std::string text;
    // Reads the stored question back by its code; CAPT_OPT_TEXT selects the plain text form that
    // the regex below expects.
    EXPECT_EQ(CAPT_QuestionText(std::nullopt, "RLYSET", std::string_view(code), CAPT_OPT_TEXT, text), 0);
    std::smatch m;
    // For example, "What is 7 - 3?" gives a = 7, b = 3 and the answer 4.
    static const std::regex kQuestion(R"(What is (\d+) ([+-]) (\d+)\?)");
    EXPECT_TRUE(std::regex_match(text, m, kQuestion)) << text;
    // If the match failed, m is empty and *answer keeps its value; the EXPECT above has already
    // reported the text.
    if (answer != nullptr && m.size() == 4) {
      const int a = std::stoi(m[1]), b = std::stoi(m[3]);
      *answer = m[2] == "+" ? a + b : a - b;
    }
    // The code is NUL-terminated in the buffer, so only the characters up to the NUL are returned.
    return code;
  }

  // A pending question exists as the file tmp/RLYSET.<code>.capt; tests check this path to see
  // whether a question was stored or consumed.
  std::string question_file(const std::string& code) const {
    return root_.path("tmp/RLYSET." + code + ".capt");
  }

  // All paths in the tests resolve under this root through path(), write() and read().
  ScopedRoot root_;
};

// The site value is SPS_RLYSET_CAPTCHA_ENABLED. When it is absent, 0 or 3, no question is asked.
// With 1, only the session bit counts, and the user's file is ignored. With 2, the user's
// [SPS_RLYSET_Captcha] key 97 decides: 1 or 10 turns the question off, and 0 leaves it on. A
// missing file or another section's key also leaves the question on. For example, site 2 with 97=0
// and the bit set gives 1, and the same case without the bit gives 0.
TEST_F(Captcha, GateFollowsSiteUserAndSessionSettings) {
  const struct {
    const char* site;        // qmxapp.conf value, or null
    const char* preference;  // .preference content, or null for no file
    bool bit;
    int want;
  } cases[] = {
      {nullptr, nullptr, true, 0},
      {"0", nullptr, true, 0},
      {"3", nullptr, true, 0},
      {"1", nullptr, true, 1},
      {"1", nullptr, false, 0},
      {"1", "[SPS_RLYSET_Captcha]\n97=1\n", true, 1},  // the user's choice counts only with 2
      {"2", "[SPS_RLYSET_Captcha]\n97=1\n", true, 0},
      {"2", "[SPS_RLYSET_Captcha]\n97=10\n", true, 0},
      {"2", "[SPS_RLYSET_Captcha]\n97=0\n", true, 1},
      {"2", "[SPS_RLYSET_Captcha]\n97=0\n", false, 0},
      {"2", "[SPS_OTHER_Captcha]\n97=1\n", true, 1},
      {"2", nullptr, true, 1},  // never saved a preference: question on
  };
  for (const auto& c : cases) {
    // The whole settings file is rewritten for each case, so a value from an earlier case cannot
    // remain.
    root_.write("etc/qmxapp.conf", std::string("DEFAULT_DOMAIN=example.com\n") +
                                       (c.site ? std::string("SPS_RLYSET_CAPTCHA_ENABLED=") + c.site + "\n" : ""));
    // fs::remove on a missing file just returns false, so cases without a file need no extra
    // handling.
    fs::remove(root_.path("usr/alice/.preference"));
    if (c.preference) root_.write("usr/alice/.preference", c.preference);
    // Bit 0 stays set in both cases, so only bit 13 differs between them.
    preference.option = c.bit ? (1u << 13) | 1u : 1u;
    EXPECT_EQ(CAPT_Required(std::nullopt, "alice", "RLYSET", preference), c.want)
        << (c.site ? c.site : "(absent)") << " / " << (c.preference ? c.preference : "(no file)")
        << " / bit " << c.bit;
  }
}

// A service name with a character that is not a letter or digit, an empty or absent service, and
// an absent user all give -1. An empty user gives 1 under setting 2, since no user file is
// consulted. A directory where .preference should be makes the read fail and gives -1.
TEST_F(Captcha, GateRefusesBadArgumentsAndUnreadableSettings) {
  root_.write("etc/qmxapp.conf", "SPS_RLYSET_CAPTCHA_ENABLED=2\n");
  EXPECT_EQ(CAPT_Required(std::nullopt, "alice", "RLY-SET", preference), -1);
  EXPECT_EQ(CAPT_Required(std::nullopt, "alice", "", preference), -1);
  EXPECT_EQ(CAPT_Required(std::nullopt, "alice", std::nullopt, preference), -1);
  EXPECT_EQ(CAPT_Required(std::nullopt, std::nullopt, "RLYSET", preference), -1);
  EXPECT_EQ(CAPT_Required(std::nullopt, "", "RLYSET", preference), 1);  // no user to decide: on
  fs::create_directories(root_.path("usr/alice/.preference"));
  EXPECT_EQ(CAPT_Required(std::nullopt, "alice", "RLYSET", preference), -1);
}

// With MULTI_DOMAIN=1, a domain's own qmxapp.conf overrides the site setting. An empty value there
// falls back to the site's 0. With no domain given, the site value applies even to a user whose
// name carries another domain.
TEST_F(Captcha, GateReadsTheDomainSettingFirst) {
  root_.write("etc/qmxapp.conf", "MULTI_DOMAIN=1\nDEFAULT_DOMAIN=example.com\nSPS_RLYSET_CAPTCHA_ENABLED=0\n");
  root_.write("domains/other.org/qmxapp.conf", "SPS_RLYSET_CAPTCHA_ENABLED=1\n");
  root_.write("domains/empty.org/qmxapp.conf", "SPS_RLYSET_CAPTCHA_ENABLED=\n");
  EXPECT_EQ(CAPT_Required("other.org", "bob@other.org", "RLYSET", preference), 1);
  EXPECT_EQ(CAPT_Required("empty.org", "bob@empty.org", "RLYSET", preference), 0);  // empty: the site's value
  EXPECT_EQ(CAPT_Required(std::nullopt, "bob@other.org", "RLYSET", preference), 0);
}

TEST_F(Captcha, InitLoadsTheModuleAndReleaseUnloadsIt) {
  CaptchaContext ctx;
  // Every byte is filled with a nonzero pattern first, so the checks below show that Init writes
  // each entry pointer itself and that Release clears every byte.
  std::memset(&ctx, 0x5a, sizeof ctx);
  ASSERT_EQ(CAPT_Init(&ctx, std::nullopt, "RLYSET", 0), 0);
  // The value of ready after a successful Init.
  EXPECT_EQ(ctx.ready, 83);
  EXPECT_NE(ctx.module, nullptr);
  // Every entry point looked up in the module must resolve to a non-null address.
  const void* entries[] = {
      reinterpret_cast<const void*>(ctx.cm_init),          reinterpret_cast<const void*>(ctx.cm_release),
      reinterpret_cast<const void*>(ctx.cmq_new_quiz),     reinterpret_cast<const void*>(ctx.cmq_free_quiz),
      reinterpret_cast<const void*>(ctx.cm_verify_ans),    reinterpret_cast<const void*>(ctx.cmq_load_quiz),
      reinterpret_cast<const void*>(ctx.cmq_chk_timeout),  reinterpret_cast<const void*>(ctx.cm_generate_quiz),
      reinterpret_cast<const void*>(ctx.cmq_remove_quiz_by_ptr),
      reinterpret_cast<const void*>(ctx.cm_remove_quiz),   reinterpret_cast<const void*>(ctx.cm_get_module_type),
      reinterpret_cast<const void*>(ctx.cmq_get_quiz_num), reinterpret_cast<const void*>(ctx.cmq_get_quiz_ans),
      reinterpret_cast<const void*>(ctx.cmq_get_quiz_html),
      reinterpret_cast<const void*>(ctx.cmq_get_quiz_template),
      reinterpret_cast<const void*>(ctx.cmq_get_quiz_by_opt),
  };
  for (const void* e : entries) EXPECT_NE(e, nullptr);

  // No captcha.conf is written in this test, so the module loaded is the tbi one whose type is
  // checked here.
  char type[16];
  EXPECT_EQ(CAPT_GetModuleType(&ctx, type), 0);
  EXPECT_STREQ(type, "tbi");

  // A question made and inspected through the forwarding operations.
  CaptchaQuiz* quiz = nullptr;
  // Creating a quiz also stores its question file, as the exists check below confirms.
  ASSERT_EQ(CAPT_NewQuiz(&ctx, 0, &quiz), 0);
  char code[128], answer[32], html[256];
  ASSERT_EQ(CAPT_GetQuizNum(&ctx, quiz, code), 0);
  ASSERT_EQ(CAPT_GetQuizAns(&ctx, quiz, answer), 0);
  // In the template, %q becomes the question text and %c becomes the code, as the two find checks
  // below require.
  ASSERT_EQ(CAPT_GetQuizTemplate(&ctx, quiz, "<p>%q</p><input name=CaptCode value=%c>", html), 0);
  // A question that was just made has not timed out, so 0 is expected.
  EXPECT_EQ(CAPT_CkhTimeOut(&ctx, quiz), 0);
  EXPECT_EQ(std::string(html).find("<p>What is "), 0u) << html;
  EXPECT_NE(std::string(html).find(std::string("value=") + code + ">"), std::string::npos);
  EXPECT_TRUE(fs::exists(question_file(code)));
  // Freeing the quiz releases only the in-memory object; the stored file stays until VerifyAns
  // accepts the right answer, returns 0 and removes the file.
  EXPECT_EQ(CAPT_FreeQuiz(&ctx, quiz), 0);
  EXPECT_EQ(CAPT_VerifyAns(&ctx, std::string_view(code), std::string_view(answer)), 0);
  EXPECT_FALSE(fs::exists(question_file(code)));

  // After Release the context equals a value-initialised one, and every later call on it returns
  // -3 until Init runs again.
  EXPECT_EQ(CAPT_Release(&ctx), 0);
  const CaptchaContext zero{};
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
  EXPECT_EQ(CAPT_Release(&ctx), -3);
  EXPECT_EQ(CAPT_GetModuleType(&ctx, type), -3);
  EXPECT_EQ(CAPT_VerifyAns(&ctx, "abc", "1"), -3);
}

// A null context or a bad service name gives -2, and a context that was never initialised gives
// -3.
TEST_F(Captcha, ArgumentAndStateChecks) {
  CaptchaContext ctx{};
  char buf[64];
  EXPECT_EQ(CAPT_Init(nullptr, std::nullopt, "RLYSET", 0), -2);
  EXPECT_EQ(CAPT_Init(&ctx, std::nullopt, "RLY-SET", 0), -2);
  EXPECT_EQ(CAPT_Init(&ctx, std::nullopt, "", 0), -2);
  EXPECT_EQ(CAPT_Release(nullptr), -2);
  EXPECT_EQ(CAPT_Release(&ctx), -3);
  EXPECT_EQ(CAPT_GetQuizByOpt(nullptr, "abc", CAPT_OPT_TEXT, buf), -2);
  EXPECT_EQ(CAPT_GetQuizByOpt(&ctx, "abc", CAPT_OPT_TEXT, buf), -3);
  ASSERT_EQ(CAPT_Init(&ctx, std::nullopt, "RLYSET", 0), 0);
  // A question code must be letters and digits before the module sees it.
  for (const char* bad : {"", "../../etc/passwd", "ab.cd", "ab cd", "ab\ncd"})
    EXPECT_EQ(CAPT_GetQuizByOpt(&ctx, std::string_view(bad), CAPT_OPT_TEXT, buf), -2) << bad;
  // RemoveQuiz refuses a code that contains path characters, just as GetQuizByOpt does above.
  EXPECT_EQ(CAPT_RemoveQuiz(&ctx, "../x"), -2);
  // A well-formed code with no stored question gives 3, not -2.
  EXPECT_EQ(CAPT_GetQuizByOpt(&ctx, "NoSuchQuestion1", CAPT_OPT_TEXT, buf), 3);
  EXPECT_EQ(CAPT_Release(&ctx), 0);
  // The code is URL-encoded and decodes to a path. CheckAnswer refuses it with -2, but still
  // writes a FAIL line with the decoded code, the bracketed answer and the user name.
  post("CaptCode=..%2F..%2Fetc%2Fpasswd&CaptAns=1");
  EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, "RLYSET"), -2);
  EXPECT_NE(root_.read("log/captcha.log").find("[RLYSET] [FAIL] ../../etc/passwd [1] alice"), std::string::npos);

  // MakeQuestion gives -1 for an empty output span, an empty service, and mode 1 with no old code
  // or an empty one.
  EXPECT_EQ(CAPT_MakeQuestion(std::nullopt, "RLYSET", 0, std::nullopt, std::span<char>()), -1);
  EXPECT_EQ(CAPT_MakeQuestion(std::nullopt, "", 0, std::nullopt, buf), -1);
  EXPECT_EQ(CAPT_MakeQuestion(std::nullopt, "RLYSET", 1, std::nullopt, buf), -1);
  EXPECT_EQ(CAPT_MakeQuestion(std::nullopt, "RLYSET", 1, "", buf), -1);
  char tiny[5] = "xxxx";
  // Five bytes cannot hold a code; on failure the first byte is cleared, so the buffer reads as an
  // empty string.
  EXPECT_EQ(CAPT_MakeQuestion(std::nullopt, "RLYSET", 0, std::nullopt, tiny), -1);  // code does not fit
  EXPECT_STREQ(tiny, "");
}

// For each bad module type, Init returns -1 and leaves ready and module unset, and the error log
// gets exactly one line. The broken module lacks an entry point, and the log names it. The
// higher-level calls then fail through the same Init, with -1 from MakeQuestion and -2 from
// CheckAnswer.
TEST_F(Captcha, MissingModuleOrEntryPointFailsWithOneLogLine) {
  const struct {
    const char* type;
    const char* log_text;
  } cases[] = {
      {"nosuch", "captcha-- dlopen error: "},
      {"broken", "captcha-- dlsym error: "},
  };
  for (const auto& c : cases) {
    // The log is removed before each case, so the line count covers only this case.
    fs::remove(root_.path("log/error.log"));
    root_.write("etc/captcha.conf", std::string("RLYSET_QuestionType=") + c.type + "\n");
    CaptchaContext ctx{};
    EXPECT_EQ(CAPT_Init(&ctx, std::nullopt, "RLYSET", 0), -1) << c.type;
    EXPECT_EQ(ctx.ready, 0);
    EXPECT_EQ(ctx.module, nullptr);
    const std::string log = root_.read("log/error.log");
    EXPECT_EQ(count_lines(log), 1) << log;
    EXPECT_NE(log.find(c.log_text), std::string::npos) << log;
    if (std::string(c.type) == "broken") {
      EXPECT_NE(log.find("CMQ_GetQuizByOpt"), std::string::npos) << log;
    }

    char code[128];
    EXPECT_EQ(CAPT_MakeQuestion(std::nullopt, "RLYSET", 0, std::nullopt, code), -1);
    post("CaptCode=abc&CaptAns=12");
    EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, "RLYSET"), -2);
  }
  // These failures happen before any question is checked, so captcha.log is never created.
  EXPECT_FALSE(fs::exists(root_.path("log/captcha.log")));  // failures before the module are not logged
}

// A question type made of parent-directory steps must not load a file outside captcha/lib; Init
// reports a dlopen failure instead.
TEST_F(Captcha, QuestionTypeCannotLeaveTheModuleDirectory) {
  root_.write("etc/captcha.conf", "RLYSET_QuestionType=../../tmp/x\n");
  CaptchaContext ctx{};
  EXPECT_EQ(CAPT_Init(&ctx, std::nullopt, "RLYSET", 0), -1);
  EXPECT_NE(root_.read("log/error.log").find("captcha-- dlopen error: "), std::string::npos);
}

// A right answer returns 1 and deletes the question file, so a second check of the same code
// returns -1. Both checks are logged: the first as SUCCESS with the code, the bracketed answer,
// the user and the connection address, and the second as FAIL.
TEST_F(Captcha, RightAnswerOnceThenRefused) {
  int answer = 0;
  const std::string code = make_question(&answer);
  ASSERT_TRUE(fs::exists(question_file(code)));  // the answer directory resolves under the root
  post("CaptCode=" + code + "&CaptAns=" + std::to_string(answer));
  EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, "RLYSET"), 1);
  EXPECT_FALSE(fs::exists(question_file(code)));
  EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, "RLYSET"), -1);  // already answered

  const std::string log = root_.read("log/captcha.log");
  ASSERT_EQ(count_lines(log), 2) << log;
  const std::string first = log.substr(0, log.find('\n'));
  EXPECT_NE(first.find("[RLYSET] [SUCCESS] " + code + " [" + std::to_string(answer) + "] alice 10.0.0.1"),
            std::string::npos)
      << first;
  EXPECT_NE(log.find("[RLYSET] [FAIL] " + code), std::string::npos) << log;
}

// A wrong answer returns 0 but still consumes the question, so the right answer sent afterwards
// gets -1. Both attempts are logged, neither as SUCCESS.
TEST_F(Captcha, WrongAnswerUsesTheQuestionUp) {
  int answer = 0;
  const std::string code = make_question(&answer);
  post("CaptCode=" + code + "&CaptAns=" + std::to_string(answer + 1));
  EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, "RLYSET"), 0);
  post("CaptCode=" + code + "&CaptAns=" + std::to_string(answer));
  EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, "RLYSET"), -1);
  const std::string log = root_.read("log/captcha.log");
  EXPECT_EQ(count_lines(log), 2) << log;
  EXPECT_EQ(log.find("SUCCESS"), std::string::npos) << log;
}

// A missing or empty code or answer counts as wrong (0) and writes no log. An empty or absent
// service gives -2.
TEST_F(Captcha, MissingCodeOrAnswerIsWrongAndNotLogged) {
  for (const char* query : {"CaptAns=12", "CaptCode=abc", "CaptCode=&CaptAns=12", "CaptCode=abc&CaptAns=", ""}) {
    post(query);
    EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, "RLYSET"), 0) << query;
  }
  EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, ""), -2);
  EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, std::nullopt), -2);
  EXPECT_FALSE(fs::exists(root_.path("log/captcha.log")));
}

// A pipe in place of a stored question is not waited on: it is no question,
// and the answer is refused at once.
TEST_F(Captcha, PipeInPlaceOfAQuestionIsNotWaitedOn) {
  // The stored file is replaced by a FIFO. Opening a FIFO for reading blocks until a writer
  // appears, so a plain open would hang the check. call_within gives up after five seconds and
  // returns nullopt, which fails the EXPECT below.
  int answer = 0;
  const std::string code = make_question(&answer);
  fs::remove(question_file(code));
  ASSERT_EQ(::mkfifo(question_file(code).c_str(), 0600), 0);
  post("CaptCode=" + code + "&CaptAns=" + std::to_string(answer));
  const std::optional<bool> refused = testsupport::call_within(
      std::chrono::seconds(5), [this] { return CAPT_CheckAnswer(rq, std::nullopt, "RLYSET") == -1; });
  EXPECT_EQ(refused, std::optional<bool>(true)) << "nullopt: the check waited";
}

// With QuestionTimeout=60, the first line of the stored file is the expiry in seconds since the
// epoch, about now + 60. Rewriting it to now - 1 makes the question expired: QuestionText returns
// -1, CheckAnswer returns -1, and the expired file is removed.
TEST_F(Captcha, ExpiredQuestionIsRefused) {
  root_.write("etc/captcha.conf", "RLYSET_QuestionTimeout=60\n");
  int answer = 0;
  const std::string code = make_question(&answer);
  const std::string path = question_file(code);
  std::string stored = root_.read("tmp/RLYSET." + code + ".capt");
  const long expires = std::stol(stored.substr(0, stored.find('\n')));
  EXPECT_NEAR(static_cast<double>(expires), static_cast<double>(std::time(nullptr) + 60), 5.0);
  // Move the expiry into the past.
  stored.replace(0, stored.find('\n'), std::to_string(std::time(nullptr) - 1));
  // The temporary stream truncates the file, writes the new text, and is closed at the end of the
  // statement, before the next read.
  std::ofstream(path, std::ios::trunc) << stored;

  std::string text;
  EXPECT_EQ(CAPT_QuestionText(std::nullopt, "RLYSET", code, CAPT_OPT_TEXT, text), -1);
  post("CaptCode=" + code + "&CaptAns=" + std::to_string(answer));
  EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, "RLYSET"), -1);
  EXPECT_FALSE(fs::exists(path));
}

// Mode 1 with the old code replaces the question: a new code is stored and the old file is
// deleted.
TEST_F(Captcha, ReplacingRemovesTheOldQuestion) {
  const std::string old_code = make_question(nullptr);
  char code[128];
  ASSERT_EQ(CAPT_MakeQuestion(std::nullopt, "RLYSET", 1, old_code, code), 0);
  EXPECT_NE(old_code, code);
  EXPECT_FALSE(fs::exists(question_file(old_code)));
  EXPECT_TRUE(fs::exists(question_file(code)));
}

// A check under another service looks only at that service's files, so it returns -1 without
// consuming the RLYSET question; the RLYSET check afterwards still succeeds.
TEST_F(Captcha, QuestionOfOneServiceDoesNotAnswerAnother) {
  int answer = 0;
  const std::string code = make_question(&answer);
  post("CaptCode=" + code + "&CaptAns=" + std::to_string(answer));
  EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, "OTHER"), -1);
  EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, "RLYSET"), 1);
}

// Both the forwarded header and the answer carry line breaks. The answer no longer matches, so the
// result is 0. The log keeps a single line with no CR, the encoded newline in the answer is
// written as the two characters backslash and n, and the line still ends with the user and the
// connection address.
TEST_F(Captcha, PostedTextsCannotForgeLogLines) {
  int answer = 0;
  const std::string code = make_question(&answer);
  ::setenv("HTTP_X_FORWARDED_FOR", "192.0.2.7\r\n2024-01-01 00:00:00 [1] [RLYSET] [SUCCESS] x", 1);
  post("CaptCode=" + code + "&CaptAns=" + std::to_string(answer) +
       "%0A2024-01-01+00%3A00%3A00+%5B1%5D+%5BRLYSET%5D+%5BSUCCESS%5D+forged");
  EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, "RLYSET"), 0);
  const std::string log = root_.read("log/captcha.log");
  EXPECT_EQ(count_lines(log), 1) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_NE(log.find("[RLYSET] [FAIL] " + code + " [" + std::to_string(answer) + "\\n2024"),
            std::string::npos)
      << log;
  // The client's X-Forwarded-For is not believed, so not logged.
  EXPECT_EQ(log.find("192.0.2.7"), std::string::npos) << log;
  EXPECT_NE(log.find(" alice 10.0.0.1\n"), std::string::npos) << log;
}

// The forwarded address is logged only as a trusted proxy reports it.
TEST_F(Captcha, ForwardedAddressOnlyFromATrustedProxy) {
  int answer = 0;
  // Each call makes a fresh question and expects it to be answered, so every call adds exactly one
  // SUCCESS line.
  auto check = [&](const char* forwarded) {
    const std::string code = make_question(&answer);
    ::setenv("HTTP_X_FORWARDED_FOR", forwarded, 1);
    post("CaptCode=" + code + "&CaptAns=" + std::to_string(answer));
    EXPECT_EQ(CAPT_CheckAnswer(rq, std::nullopt, "RLYSET"), 1);
  };
  // Without TRUSTED_PROXIES, the forwarded header is ignored and only the connection address is
  // logged.
  check("192.0.2.7");  // no proxy trusted: the connection's address alone
  // Listing the connection address in TRUSTED_PROXIES makes the header count, but only its last
  // entry, which is logged before the connection address.
  root_.write("etc/qmxapp.conf", "DEFAULT_DOMAIN=example.com\nMULTI_DOMAIN=0\nTRUSTED_PROXIES=10.0.0.1\n");
  check("198.51.100.1, 192.0.2.8");  // the entry the proxy added
  // When the last entry is not an address, nothing from the header is logged.
  check("192.0.2.9\r\n2024-01-01 00:00:00 [1] [RLYSET] [SUCCESS] x");  // no address: none
  const std::string log = root_.read("log/captcha.log");
  ASSERT_EQ(count_lines(log), 3) << log;
  EXPECT_EQ(log.find("192.0.2.7"), std::string::npos) << log;
  EXPECT_EQ(log.find("198.51.100.1"), std::string::npos) << log;
  EXPECT_NE(log.find(" alice 192.0.2.8 10.0.0.1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("192.0.2.9"), std::string::npos) << log;
}

// The operator tool turns the question on and installs the modules.
TEST(CaptchaAdmin, EnableWritesTheSiteSettingAndInitInstallsTheModule) {
  // The temporary root installs the modules itself, as the exists check below requires.
  testsupport::TempRoot root;
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root.exists("captcha/lib/libqmxcapt_tbi.so"));
  const std::string before = root.read("etc/qmxapp.conf").value_or("");

  // A plain enable writes the value 1, and --per-user writes 2. The setting is replaced rather
  // than appended again, so the file ends in one SPS_RLYSET_CAPTCHA_ENABLED line, and a missing
  // newline after the earlier content is added first.
  ASSERT_TRUE(root.admin_ok({"captcha", "enable", "RLYSET"}));
  ASSERT_TRUE(root.admin_ok({"captcha", "enable", "RLYSET", "--per-user"}));
  const std::string after = root.read("etc/qmxapp.conf").value_or("");
  EXPECT_EQ(after, before + (before.empty() || before.back() == '\n' ? "" : "\n") +
                       "SPS_RLYSET_CAPTCHA_ENABLED=2\n");
  ASSERT_TRUE(root.admin_ok({"captcha", "enable", "RLYSET"}));
  EXPECT_EQ(root.read("etc/qmxapp.conf").value_or(""),
            before + (before.empty() || before.back() == '\n' ? "" : "\n") + "SPS_RLYSET_CAPTCHA_ENABLED=1\n");
  // A service name with a dash, or no service name at all, makes the tool exit with a nonzero
  // status.
  EXPECT_NE(root.admin({"captcha", "enable", "RLY-SET"}).exit_status, 0);
  EXPECT_NE(root.admin({"captcha", "enable"}).exit_status, 0);

  ASSERT_TRUE(root.add_user("alice"));
  // The CAPT_ calls below are expected to see this root's settings and installed module after
  // activate().
  root.activate();
  Preference preference;
  preference.option = 1u << 13;
  EXPECT_EQ(CAPT_Required(std::nullopt, "alice", "RLYSET", preference), 1);
  char code[128];
  EXPECT_EQ(CAPT_MakeQuestion(std::nullopt, "RLYSET", 0, std::nullopt, code), 0);
}

}  // namespace
