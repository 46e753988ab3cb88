// Captcha binding: the per-service gate, module loading and the
// question/answer operations.
#include "relay/captcha.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cgi.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/request.h"
#include "platform/session.h"
#include "platform/users.h"

namespace {

// The three log paths and the config paths here are passed straight to LOG_FileLine, file_env or
// platform::resolve_path as written.
constexpr const char* kErrorLog = "/webmail/log/error.log";
constexpr const char* kCaptchaLog = "/webmail/log/captcha.log";
constexpr std::string_view kModuleDir = "/webmail/captcha/lib";
constexpr std::string_view kSiteConfig = "/webmail/etc/qmxapp.conf";
constexpr std::string_view kSiteCaptchaConf = "/webmail/etc/captcha.conf";
constexpr int kPreferenceItem = 97;
constexpr int kOptionCaptchaBit = 13;
// A code of up to 127 characters plus its terminator fits the 128-byte code buffers used in
// CAPT_MakeQuestion and the relay page.
constexpr std::size_t kMaxCodeLength = 127;
// Longest posted texts written to captcha.log; the rest is cut.
constexpr std::size_t kMaxLoggedAnswer = 128;
// Remote and forwarded addresses are cut to this many characters before they reach captcha.log.
constexpr std::size_t kMaxLoggedAddress = 256;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Tests ASCII ranges directly, so the result does not depend on the locale the way isalnum can.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The domain's data directory on a multi-domain host when a domain is given.
std::string domain_dir(OptStr domain) {
  std::string dir;
  // Yields an empty directory on a single-domain host, for a missing or empty domain, or when
  // GetDomainDir fails, and callers then fall back to the site-wide files.
  if (isMultiDomain() == 0 || !domain || domain->empty()) return dir;
  if (GetDomainDir(*domain, dir) != 0) dir.clear();
  return dir;
}

template <std::size_t N>
bool copy_path(char (&field)[N], const std::string& path) {
  // The path needs room for its terminator: with N = 4, "abc" (3 + 1 bytes) fits but "abcd" is
  // refused and the field is left untouched.
  if (path.size() >= N) return false;
  std::memcpy(field, path.c_str(), path.size() + 1);
  return true;
}

// Config numbers arrive as long; out-of-range values are pinned, so 5000000000 becomes 2147483647
// rather than wrapping.
int to_int(long v) { return static_cast<int>(std::clamp<long>(v, -2147483647L, 2147483647L)); }

// Entry points by name, in context order.
struct EntryPoint {
  const char* name;
  std::size_t offset;
};
// CAPT_Init writes each resolved symbol at its offset, so the order here only decides which
// missing symbol is reported first.
constexpr std::array<EntryPoint, 16> kEntryPoints{{
    {"CM_Init", offsetof(CaptchaContext, cm_init)},
    {"CM_Release", offsetof(CaptchaContext, cm_release)},
    {"CMQ_NewQuiz", offsetof(CaptchaContext, cmq_new_quiz)},
    {"CMQ_FreeQuiz", offsetof(CaptchaContext, cmq_free_quiz)},
    {"CM_VerifyAns", offsetof(CaptchaContext, cm_verify_ans)},
    {"CMQ_LoadQuiz", offsetof(CaptchaContext, cmq_load_quiz)},
    {"CMQ_CkhTimeOut", offsetof(CaptchaContext, cmq_chk_timeout)},
    {"CM_GenerateQuiz", offsetof(CaptchaContext, cm_generate_quiz)},
    {"CMQ_RemoveQuizByPtr", offsetof(CaptchaContext, cmq_remove_quiz_by_ptr)},
    {"CM_RemoveQuiz", offsetof(CaptchaContext, cm_remove_quiz)},
    {"CM_GetModuleType", offsetof(CaptchaContext, cm_get_module_type)},
    {"CMQ_GetQuizNum", offsetof(CaptchaContext, cmq_get_quiz_num)},
    {"CMQ_GetQuizAns", offsetof(CaptchaContext, cmq_get_quiz_ans)},
    {"CMQ_GetQuizHTML", offsetof(CaptchaContext, cmq_get_quiz_html)},
    {"CMQ_GetQuizTemplate", offsetof(CaptchaContext, cmq_get_quiz_template)},
    {"CMQ_GetQuizByOpt", offsetof(CaptchaContext, cmq_get_quiz_by_opt)},
}};
// Placement is by raw offset, so this check fails to compile when the function-pointer fields stop
// ending just before module_part.
static_assert(kEntryPoints.back().offset == offsetof(CaptchaContext, module_part) - sizeof(void*));

// A context counts as usable only after the module's cm_init returned 0; a zeroed or failed
// context is never ready.
bool ready(const CaptchaContext* ctx) { return ctx->ready == CAPT_READY; }

// Calls an entry point of a ready context: -2 no context, -3 not ready or
// the entry point missing.
template <typename Fn, typename... Args>
int forward_call(CaptchaContext* ctx, Fn CaptchaContext::*entry, Args... args) {
  if (ctx == nullptr) return -2;
  // The pointer check matters for contexts that were marked ready but later had a field cleared; a
  // null entry yields -3 rather than a call.
  if (!ready(ctx) || ctx->*entry == nullptr) return -3;
  // Each module entry point receives the context itself as its first argument, followed by the
  // caller's arguments unchanged.
  return (ctx->*entry)(ctx, args...);
}

// A limit beyond the text's length returns the whole text, so short values are logged as posted.
std::string cut(std::string_view s, std::size_t limit) {
  return std::string(s.substr(0, limit));
}

}  // namespace

namespace relay {

// A service id is spliced into config keys and the module call, so only letters, digits and '_'
// pass: "web_1" is accepted, "web-1" or "" is not.
bool valid_service_id(OptStr service) {
  return service && !service->empty() && std::all_of(service->begin(), service->end(), [](char c) {
           return is_alnum(c) || c == '_';
         });
}

// Codes reach the module and the log, so only 1 to 127 ASCII letters or digits are accepted; a
// 128-character code fails.
bool valid_question_code(OptStr code) {
  return code && !code->empty() && code->size() <= kMaxCodeLength &&
         std::all_of(code->begin(), code->end(), is_alnum);
}

void read_captcha_settings(OptStr domain, std::string_view service, CaptchaSettings& out) {
  // Each field starts from these defaults and keeps them when the config file does not set the
  // matching key.
  out = CaptchaSettings{};
  std::strcpy(out.question_type, "tbi");
  std::strcpy(out.answer_dir, "/webmail/tmp");
  std::strcpy(out.pool_dir, "/webmail/captcha/pool");
  long level = 3;
  long pool = 0;
  long timeout = 1200;

  const std::string s(service);
  // Keys are prefixed with the service id, so service "abc" reads "abc_QuestionType",
  // "abc_QuestionLevel" and so on.
  const std::string k_type = s + "_QuestionType";
  const std::string k_level = s + "_QuestionLevel";
  const std::string k_pool = s + "_QuestionPoolEnabled";
  const std::string k_timeout = s + "_QuestionTimeout";
  const std::string k_ans = s + "_AnsDestinationDir";
  const std::string k_pooldir = s + "_PoolDir";
  const std::array<MFILE_ConfRow, 6> table{{
      {k_type, std::span<char>(out.question_type), nullptr},
      {k_level, {}, &level},
      {k_pool, {}, &pool},
      {k_timeout, {}, &timeout},
      {k_ans, std::span<char>(out.answer_dir), nullptr},
      {k_pooldir, std::span<char>(out.pool_dir), nullptr},
  }};

  std::string path;
  // A domain's own captcha.conf wins only when it exists; otherwise the site-wide file is parsed.
  if (const std::string dir = domain_dir(domain); !dir.empty()) {
    path = dir + "/captcha.conf";
    if (!exists(path)) path.clear();
  }
  if (path.empty()) path = platform::resolve_path(kSiteCaptchaConf);
  MFILE_ConfParse(table, path);

  // The parse fills longs; they are narrowed only after it, through the clamp in to_int.
  out.question_level = to_int(level);
  out.pool_enabled = to_int(pool);
  out.question_timeout = to_int(timeout);
}

}  // namespace relay

// Returns 1 when the question must be asked, 0 when not, and -1 for a missing user, an invalid
// service id, a user without a home or an unreadable preference file.
int CAPT_Required(OptStr domain, OptStr user, OptStr service, const Preference& preference) {
  if (!user || !relay::valid_service_id(service)) return -1;
  const std::string key = "SPS_" + std::string(*service) + "_CAPTCHA_ENABLED";

  OptStr value;
  if (const std::string dir = domain_dir(domain); !dir.empty())
    value = file_env(dir + "/qmxapp.conf", key);
  // An empty value in the domain's file counts as unset and falls through to the site file.
  if (!value || value->empty()) value = file_env(kSiteConfig, key);
  // A missing setting reads as 0, and any value other than 1 or 2 turns the question off for
  // everyone.
  const long setting = (value && !value->empty()) ? MSTR_ToLong(*value) : 0;
  if (setting != 1 && setting != 2) return 0;

  // Only setting 2 lets a user's own preference switch the question off; with an empty user name
  // it acts like setting 1.
  if (setting == 2 && !user->empty()) {
    const std::string home = user_home(*user);
    if (home.empty()) return -1;
    const std::string path = home + "/.preference";
    // A user who never saved a preference has not turned the question off.
    if (exists(path)) {
      PSET set;
      if (PSET_FileParse(set, path, "SPS_" + std::string(*service) + "_Captcha") != 0) return -1;
      const OptStr choice = PSET_GetValue(set, kPreferenceItem);
      // Only a stored value starting with '1' turns the question off; an empty or absent item
      // keeps it on.
      const bool off = choice && !choice->empty() && choice->front() == '1';
      PSET_Close(set);
      if (off) return 0;
    }
  }
  // The final answer is the single bit kOptionCaptchaBit of the option word: an option of 0x2000
  // gives 1, and 0 gives 0.
  return static_cast<int>((preference.option >> kOptionCaptchaBit) & 1u);
}

// Whatever the outcome, the context ends either ready with a loaded module or zeroed, so callers
// test ready() instead of the return code.
int CAPT_Init(CaptchaContext* ctx, OptStr domain, OptStr service, int flags) {
  (void)flags;
  if (ctx == nullptr || !relay::valid_service_id(service)) return -2;
  // Zeroing first means every early return below leaves a context that is not ready and holds no
  // module.
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  const std::string service_id(*service);

  CaptchaSettings settings;
  relay::read_captcha_settings(domain, service_id, settings);

  const std::string_view type = settings.question_type;
  // The type becomes part of a file name, so letters, digits and '_' alone keep '/' and '.' out of
  // the module path.
  if (type.empty() || !std::all_of(type.begin(), type.end(),
                                   [](char c) { return is_alnum(c) || c == '_'; })) {
    LOG_FileLine(kErrorLog, "captcha-- dlopen error: invalid question type \"%s\"",
                 settings.question_type);
    return -1;
  }
  // Both directories are resolved in place; a resolved path that no longer fits its field stops
  // the init.
  if (!copy_path(settings.answer_dir, platform::resolve_path(settings.answer_dir)) ||
      !copy_path(settings.pool_dir, platform::resolve_path(settings.pool_dir))) {
    LOG_FileLine(kErrorLog, "captcha-- settings error: directory path too long");
    return -1;
  }

  // A type of "tbi" loads libqmxcapt_tbi.so from the resolved module directory.
  const std::string path =
      platform::resolve_path(kModuleDir) + "/libqmxcapt_" + std::string(type) + ".so";
  void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) {
    const char* err = ::dlerror();
    LOG_FileLine(kErrorLog, "captcha-- dlopen error: %s", err != nullptr ? err : path.c_str());
    return -1;
  }

  ::dlerror();
  // All sixteen names must resolve; one failure unloads the module and zeroes the context again,
  // so no half-filled table survives.
  for (const EntryPoint& ep : kEntryPoints) {
    void* symbol = ::dlsym(module, ep.name);
    // Reading dlerror after each dlsym tells a real lookup error from a symbol whose value is
    // null; both count as failure.
    const char* err = ::dlerror();
    if (err != nullptr || symbol == nullptr) {
      const std::string message = err != nullptr ? err : std::string(ep.name) + ": missing";
      ::dlclose(module);
      std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
      LOG_FileLine(kErrorLog, "captcha-- dlsym error: %s\n", message.c_str());
      return -1;
    }
    // A function pointer travels through dlsym's object pointer.
    std::memcpy(reinterpret_cast<unsigned char*>(ctx) + ep.offset, &symbol, sizeof symbol);
  }
  // The handle is stored before cm_init so the module can already see a complete context.
  ctx->module = module;

  // The module's return code is passed back unchanged; only 0 marks the context ready.
  const int rc = ctx->cm_init(ctx, service_id.c_str(), &settings, 0);
  if (rc == 0) {
    ctx->ready = CAPT_READY;
  } else {
    // Not ready: CAPT_Release would refuse the context, so unload here.
    ::dlclose(module);
    std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  }
  return rc;
}

// Calls the module's release, unloads the module and zeroes the context; the module's code is
// returned, or -3 when its release entry is missing.
int CAPT_Release(CaptchaContext* ctx) {
  if (ctx == nullptr) return -2;
  // A context that is not ready is refused with -3 and left as it is.
  if (!ready(ctx)) return -3;
  const int rc = ctx->cm_release != nullptr ? ctx->cm_release(ctx) : -3;
  if (ctx->module != nullptr) ::dlclose(ctx->module);
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  return rc;
}

// ---- forwarding operations -------------------------------------------------

int CAPT_CMInit(CaptchaContext* ctx, const char* service, const CaptchaSettings* settings,
                int flags) {
  return forward_call(ctx, &CaptchaContext::cm_init, service, settings, flags);
}

int CAPT_CMRelease(CaptchaContext* ctx) { return forward_call(ctx, &CaptchaContext::cm_release); }

int CAPT_NewQuiz(CaptchaContext* ctx, int flags, CaptchaQuiz** quiz) {
  return forward_call(ctx, &CaptchaContext::cmq_new_quiz, flags, quiz);
}

int CAPT_FreeQuiz(CaptchaContext* ctx, CaptchaQuiz* quiz) {
  return forward_call(ctx, &CaptchaContext::cmq_free_quiz, quiz);
}

int CAPT_VerifyAns(CaptchaContext* ctx, OptStr code, OptStr answer) {
  // The code is checked here, before the module sees it; an absent answer is passed on as an empty
  // string.
  if (ctx == nullptr || !relay::valid_question_code(code)) return -2;
  const std::string c(*code);
  const std::string a(answer.value_or(""));
  return forward_call(ctx, &CaptchaContext::cm_verify_ans, c.c_str(), a.c_str());
}

int CAPT_LoadQuiz(CaptchaContext* ctx, OptStr code, CaptchaQuiz** quiz) {
  if (ctx == nullptr || !relay::valid_question_code(code)) return -2;
  const std::string c(*code);
  return forward_call(ctx, &CaptchaContext::cmq_load_quiz, c.c_str(), quiz);
}

int CAPT_CkhTimeOut(CaptchaContext* ctx, CaptchaQuiz* quiz) {
  return forward_call(ctx, &CaptchaContext::cmq_chk_timeout, quiz);
}

int CAPT_GenerateQuiz(CaptchaContext* ctx, std::span<char> code, int flags) {
  return forward_call(ctx, &CaptchaContext::cm_generate_quiz, code.data(), code.size(), flags);
}

int CAPT_RemoveQuizByPtr(CaptchaContext* ctx, CaptchaQuiz* quiz) {
  return forward_call(ctx, &CaptchaContext::cmq_remove_quiz_by_ptr, quiz);
}

int CAPT_RemoveQuiz(CaptchaContext* ctx, OptStr code) {
  if (ctx == nullptr || !relay::valid_question_code(code)) return -2;
  const std::string c(*code);
  return forward_call(ctx, &CaptchaContext::cm_remove_quiz, c.c_str());
}

// Unlike the other forwarders, this entry point takes no context, so forward_call cannot be used.
int CAPT_GetModuleType(CaptchaContext* ctx, std::span<char> buffer) {
  if (ctx == nullptr) return -2;
  if (!ready(ctx) || ctx->cm_get_module_type == nullptr) return -3;
  return ctx->cm_get_module_type(buffer.data(), buffer.size());
}

int CAPT_GetQuizNum(CaptchaContext* ctx, CaptchaQuiz* quiz, std::span<char> buffer) {
  return forward_call(ctx, &CaptchaContext::cmq_get_quiz_num, quiz, buffer.data(), buffer.size());
}

int CAPT_GetQuizAns(CaptchaContext* ctx, CaptchaQuiz* quiz, std::span<char> buffer) {
  return forward_call(ctx, &CaptchaContext::cmq_get_quiz_ans, quiz, buffer.data(), buffer.size());
}

int CAPT_GetQuizHTML(CaptchaContext* ctx, CaptchaQuiz* quiz, std::span<char> buffer) {
  return forward_call(ctx, &CaptchaContext::cmq_get_quiz_html, quiz, buffer.data(),
                      buffer.size());
}

int CAPT_GetQuizTemplate(CaptchaContext* ctx, CaptchaQuiz* quiz, OptStr pattern,
                         std::span<char> buffer) {
  // An absent pattern is passed to the module as an empty string.
  const std::string p(pattern.value_or(""));
  return forward_call(ctx, &CaptchaContext::cmq_get_quiz_template, quiz, p.c_str(),
                      buffer.data(), buffer.size());
}

int CAPT_GetQuizByOpt(CaptchaContext* ctx, OptStr code, int option, std::span<char> buffer) {
  if (ctx == nullptr || !relay::valid_question_code(code)) return -2;
  const std::string c(*code);
  return forward_call(ctx, &CaptchaContext::cmq_get_quiz_by_opt, c.c_str(), option,
                      buffer.data(), buffer.size());
}

// ---- whole operations ----------------------------------------------------------

int CAPT_MakeQuestion(OptStr domain, OptStr service, int replace, OptStr old_code,
                      std::span<char> buffer) {
  // The buffer is cleared first, so on every failure after this the caller reads an empty code.
  if (buffer.empty()) return -1;
  std::fill(buffer.begin(), buffer.end(), '\0');
  if (!service || service->empty()) return -1;
  // Replacing requires the old code; its removal result is ignored below because the old question
  // may already be gone.
  if (replace != 0 && (!old_code || old_code->empty())) return -1;

  CaptchaContext ctx{};
  CAPT_Init(&ctx, domain, service, 0);
  // No release is needed here: a context that failed init is zeroed with its module already
  // unloaded.
  if (!ready(&ctx)) return -1;

  if (replace != 0) CAPT_RemoveQuiz(&ctx, old_code);  // an old question may be gone already
  int result = -1;
  CaptchaQuiz* quiz = nullptr;
  if (CAPT_NewQuiz(&ctx, 0, &quiz) == 0 && quiz != nullptr) {
    // 128 bytes holds the longest valid code plus its terminator.
    char code[128] = {};
    // A code that does not fit the caller's buffer whole would be useless.
    if (CAPT_GetQuizNum(&ctx, quiz, code) == 0 && relay::valid_question_code(code) &&
        std::strlen(code) < buffer.size()) {
      // Reached only when the code is valid and its length is below the buffer size; an
      // 8-character code needs a buffer of at least 9.
      MSTR_Copy(buffer, code);
      result = 0;
    }
  }
  // The quiz is freed through the module, so this must come before CAPT_Release unloads it.
  if (quiz != nullptr) CAPT_FreeQuiz(&ctx, quiz);
  CAPT_Release(&ctx);
  return result;
}

// Returns 1 for a right answer, 0 for a wrong or unposted one, -1 when the module returns 2 or 3,
// and -2 for a missing service or any other failure.
int CAPT_CheckAnswer(const platform::Request& rq, OptStr domain, OptStr service) {
  if (!service || service->empty()) return -2;
  const OptStr code = MCGI_VarStrGet(rq, "CaptCode", 0);
  const OptStr answer = MCGI_VarStrGet(rq, "CaptAns", 0);
  // With no code or no answer posted, 0 is returned without loading the module or writing to the
  // log.
  if (!code || code->empty() || !answer || answer->empty()) return 0;

  CaptchaContext ctx{};
  CAPT_Init(&ctx, domain, service, 0);
  if (!ready(&ctx)) {
    CAPT_Release(&ctx);
    return -2;
  }

  // Module codes map as 0 to 1, 1 to 0, and 2 or 3 to -1; any other code keeps -2.
  const int rc = CAPT_VerifyAns(&ctx, code, answer);
  int result = -2;
  if (rc == 0) result = 1;
  else if (rc == 1) result = 0;
  else if (rc == 2 || rc == 3) result = -1;

  // Posted texts are cut to a bound; LOG_FileStr escapes their quotes and
  // control bytes, so a line feed in them cannot start a forged line.
  const std::string service_id(*service);
  const std::string code_text = cut(*code, kMaxLoggedAnswer);
  const std::string answer_text = cut(*answer, kMaxLoggedAnswer);
  const std::string& user_id = rq.session().user_id;
  const std::string user = user_id.empty() ? "(unknown)" : user_id;
  const std::string& remote = rq.env.remote_addr;
  const std::string client = !remote.empty() ? cut(remote, kMaxLoggedAddress) : "(unknown)";
  // Every result except 1, including service failures, is logged as FAIL.
  const char* word = result == 1 ? "SUCCESS" : "FAIL";
  // The forwarded address only as a trusted proxy reports it
  // (TRUSTED_PROXIES); a client's own X-Forwarded-For is not logged.
  const std::string forwarded = platform::forwarded_address(rq);
  // When a forwarded address is known it is logged before the client address, so lines have six or
  // seven fields.
  if (!forwarded.empty()) {
    const std::string via = cut(forwarded, kMaxLoggedAddress);
    LOG_FileStr(kCaptchaLog, "[%s] [%s] %s [%s] %s %s %s\n", service_id.c_str(), word,
                code_text.c_str(), answer_text.c_str(), user.c_str(), via.c_str(), client.c_str());
  } else {
    LOG_FileStr(kCaptchaLog, "[%s] [%s] %s [%s] %s %s\n", service_id.c_str(), word,
                code_text.c_str(), answer_text.c_str(), user.c_str(), client.c_str());
  }

  // The module is released only after logging, on every path that loaded it.
  CAPT_Release(&ctx);
  return result;
}

int CAPT_QuestionText(OptStr domain, OptStr service, OptStr code, int option, std::string& out) {
  out.clear();
  // Both ids are checked before any module is loaded; a failure returns -2 with out already
  // cleared.
  if (!relay::valid_service_id(service) || !relay::valid_question_code(code)) return -2;
  CaptchaContext ctx{};
  CAPT_Init(&ctx, domain, service, 0);
  if (!ready(&ctx)) return -1;
  char text[1024] = {};
  const int rc = CAPT_GetQuizByOpt(&ctx, code, option, text);
  // Released before rc is tested, so the module is unloaded on both success and failure.
  CAPT_Release(&ctx);
  if (rc != 0) return -1;
  // out stays empty on every failure and receives the text only when the module returned 0.
  out = text;
  return 0;
}
