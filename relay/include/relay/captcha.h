// Captcha binding: whether a service asks a captcha question, and loading
// and driving the question modules (docs/captcha.md).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/mstr.h"
#include "platform/session.h"
#include "relay/captcha_module.h"

namespace platform {
class Request;
}

// The service id of the auto-forward settings page.
inline constexpr std::string_view kCaptchaRelayService = "RLYSET";

// 1 when the service must ask the user a question, 0 when not, -1 for a bad
// argument (no user, no or empty or invalid service) or unreadable settings.
// An empty user name (present but "") is allowed. `preference` is the
// user's preference record (its option bit 13 asks for questions).
int CAPT_Required(OptStr domain, OptStr user, OptStr service, const Preference& preference);

// Loads and initialises the service's module into the caller's context.
// -2 no context or bad service id, -1 module not loadable or incomplete (one
// line in error.log), else CM_Init's result (0 = ready).
int CAPT_Init(CaptchaContext* ctx, OptStr domain, OptStr service, int flags);
// Releases a ready context: CM_Release's result (-3 when the module lacks
// it), the module unloaded and the block zero-filled. -2 no context, -3 not
// ready (nothing done).
int CAPT_Release(CaptchaContext* ctx);

// Forwarding operations, one per entry point: -2 for no context (or a
// question code that is not letters and digits), -3 when the context is not
// ready or the entry point is missing, else the entry point's result.
int CAPT_CMInit(CaptchaContext* ctx, const char* service, const CaptchaSettings* settings,
                int flags);
int CAPT_CMRelease(CaptchaContext* ctx);
int CAPT_NewQuiz(CaptchaContext* ctx, int flags, CaptchaQuiz** quiz);
int CAPT_FreeQuiz(CaptchaContext* ctx, CaptchaQuiz* quiz);
int CAPT_VerifyAns(CaptchaContext* ctx, OptStr code, OptStr answer);
int CAPT_LoadQuiz(CaptchaContext* ctx, OptStr code, CaptchaQuiz** quiz);
int CAPT_CkhTimeOut(CaptchaContext* ctx, CaptchaQuiz* quiz);
int CAPT_GenerateQuiz(CaptchaContext* ctx, std::span<char> code, int flags);
int CAPT_RemoveQuizByPtr(CaptchaContext* ctx, CaptchaQuiz* quiz);
int CAPT_RemoveQuiz(CaptchaContext* ctx, OptStr code);
int CAPT_GetModuleType(CaptchaContext* ctx, std::span<char> buffer);
int CAPT_GetQuizNum(CaptchaContext* ctx, CaptchaQuiz* quiz, std::span<char> buffer);
int CAPT_GetQuizAns(CaptchaContext* ctx, CaptchaQuiz* quiz, std::span<char> buffer);
int CAPT_GetQuizHTML(CaptchaContext* ctx, CaptchaQuiz* quiz, std::span<char> buffer);
int CAPT_GetQuizTemplate(CaptchaContext* ctx, CaptchaQuiz* quiz, OptStr pattern,
                         std::span<char> buffer);
int CAPT_GetQuizByOpt(CaptchaContext* ctx, OptStr code, int option, std::span<char> buffer);

// Makes a question and copies its code into `buffer` (cleared first). With
// `replace` set, the question `old_code` is removed first. 0, or -1 on any
// failure.
int CAPT_MakeQuestion(OptStr domain, OptStr service, int replace, OptStr old_code,
                      std::span<char> buffer);

// Checks the request's form variables CaptCode and CaptAns: 1 right, 0
// wrong or missing, -1 refused by the module, -2 any other failure. Each
// checked answer is logged to /webmail/log/captcha.log with the user and the
// client's address.
int CAPT_CheckAnswer(const platform::Request& rq, OptStr domain, OptStr service);

// The text of a question for the page, without using it up: 0 and the
// plain text (option CAPT_OPT_TEXT) or HTML-escaped text (CAPT_OPT_HTML),
// -1 when the question is unknown or expired or the module fails, -2 for a
// bad service id or question code.
int CAPT_QuestionText(OptStr domain, OptStr service, OptStr code, int option, std::string& out);

namespace relay {

// Letters, digits and "_", not empty.
bool valid_service_id(OptStr service);
// Letters and digits, not empty.
bool valid_question_code(OptStr code);

// The settings record of a service: defaults, overridden by the keys of the
// captcha.conf in force (the domain's on a multi-domain host when present).
// Directories are left as written ("/webmail/..." unresolved).
void read_captcha_settings(OptStr domain, std::string_view service, CaptchaSettings& out);

}  // namespace relay
