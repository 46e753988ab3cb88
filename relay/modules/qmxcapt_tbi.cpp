// The "tbi" captcha module: a plain-text arithmetic question such as
// "What is 7 + 5?".
//
// Each question lives in a file "<answer dir>/<service>.<code>.capt" holding
// three lines: the expiry (seconds since 1970), the answer, the question
// text. A question is answered once: the first CM_VerifyAns removes the file,
// whether the answer was right or wrong. Expired files of the service are
// swept when a new question is made. docs/captcha.md describes the entry
// points and their results.
//
// Built with CAPT_OMIT_ENTRY defined (the test module "broken"), the library
// lacks CMQ_GetQuizByOpt.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "relay/captcha_module.h"

// A question in memory: the code that names its file (at most 31 bytes plus terminator), the
// answer and question text as NUL-terminated strings, and the expiry in seconds since 1970.
// new_quiz and CMQ_LoadQuiz allocate it with new, and CMQ_FreeQuiz deletes it.
struct CaptchaQuiz {
  char code[32];
  char answer[16];
  char question[64];
  long long expires;
};

namespace {

constexpr std::string_view kType = "tbi";
constexpr std::string_view kSuffix = ".capt";
// New codes are 20 characters long, but valid_code accepts any run of 1 to 31 letters and digits,
// so a code read back need not have this length.
constexpr std::size_t kCodeLength = 20;
// A service name of up to 64 bytes fits State::service together with its terminator.
constexpr std::size_t kMaxService = 64;
constexpr int kDefaultTimeout = 1200;

// Results of the entry points.
constexpr int kOk = 0;
// Positive results describe the question or the answer; kFailed covers bad arguments, allocation
// failures and system errors.
constexpr int kWrong = 1;
constexpr int kExpired = 2;
constexpr int kUnknown = 3;
constexpr int kFailed = -1;

// Per-context settings copied out of CaptchaSettings by CM_Init. It lives on the heap and is
// reached only through the pointer kept in module_part, so every entry point other than CM_Init,
// CM_GetModuleType and CMQ_FreeQuiz returns kFailed while that pointer is null.
struct State {
  char service[kMaxService + 1];
  char answer_dir[512];
  int level;
  int timeout;
};

// The module's part of the context holds a pointer to its state.
static_assert(sizeof(State*) <= sizeof(CaptchaContext::module_part));

// The pointer is copied out of module_part byte by byte. A module_part that is all zero, as before
// CM_Init or after CM_Release, yields null.
State* state_of(CaptchaContext* ctx) {
  if (ctx == nullptr) return nullptr;
  State* s = nullptr;
  std::memcpy(&s, ctx->module_part, sizeof s);
  return s;
}

void set_state(CaptchaContext* ctx, State* s) { std::memcpy(ctx->module_part, &s, sizeof s); }

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Codes become part of file paths, so only letters and digits pass, which keeps "/" and ".." out
// of quiz_path. The length runs from 1 to 31 bytes so that the code fits CaptchaQuiz::code with
// its terminator.
bool valid_code(const char* code) {
  if (code == nullptr) return false;
  const std::size_t n = std::strlen(code);
  if (n == 0 || n >= sizeof CaptchaQuiz::code) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!is_alnum(code[i])) return false;
  return true;
}

// Service names also become part of file names. "_" is allowed besides letters and digits, and 1
// to 64 bytes fit State::service.
bool valid_service(const char* service) {
  if (service == nullptr) return false;
  const std::size_t n = std::strlen(service);
  if (n == 0 || n > kMaxService) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!is_alnum(service[i]) && service[i] != '_') return false;
  return true;
}

// Copies text into a caller's buffer; false when it does not fit.
bool put(char* buffer, std::size_t size, std::string_view text) {
  if (buffer == nullptr || size == 0) return false;
  // When the text does not fit, the buffer is left empty rather than holding a cut-off string:
  // with size 4, "tbi" fits (3 bytes plus terminator) but "tbix" does not.
  if (text.size() >= size) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

bool random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may fill fewer bytes than asked or be interrupted, so the loop runs until all n
  // bytes are filled. Any other error fails the caller.
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A uniform number in [low, high].
bool random_between(int low, int high, int& out) {
  const auto span = static_cast<std::uint32_t>(high - low + 1);
  // This is rejection sampling: draws at or above the largest multiple of span are thrown away, so
  // r % span is uniform. For [0, 61], span is 62, UINT32_MAX % 62 is 3, and limit is 4294967292.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % span;
  std::uint32_t r = 0;
  do {
    if (!random_bytes(&r, sizeof r)) return false;
  } while (r >= limit);
  out = low + static_cast<int>(r % span);
  return true;
}

bool random_code(char (&code)[32]) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t i = 0; i < kCodeLength; ++i) {
    int k = 0;
    // sizeof kAlphabet counts the terminating NUL, so the highest index is 63 - 2 = 61, which
    // gives 62 possible characters per position.
    if (!random_between(0, static_cast<int>(sizeof kAlphabet) - 2, k)) return false;
    code[i] = kAlphabet[k];
  }
  code[kCodeLength] = '\0';
  return true;
}

// With answer_dir "/var/q", service "RLYSET" and code "Ab3", the path is "/var/q/RLYSET.Ab3.capt".
std::string quiz_path(const State& s, const char* code) {
  std::string path = s.answer_dir;
  path += '/';
  path += s.service;
  path += '.';
  path += code;
  path += kSuffix;
  return path;
}

// Makes the question: operands grow with the level; from level 3 on it may
// subtract (never below 0).
bool make_question(const State& s, CaptchaQuiz& q) {
  // Level 1 or less draws operands from 1 to 9, level 2 from 1 to 20, and anything higher from 1
  // to 50. Below level 3, op stays 0, which means addition. At level 3 with a 7, b 12 and op 1,
  // the operands swap and the answer is "5".
  const int top = s.level <= 1 ? 9 : (s.level == 2 ? 20 : 50);
  int a = 0, b = 0, op = 0;
  if (!random_between(1, top, a) || !random_between(1, top, b)) return false;
  if (s.level >= 3 && !random_between(0, 1, op)) return false;
  if (op == 1 && a < b) std::swap(a, b);
  const int result = op == 1 ? a - b : a + b;
  std::snprintf(q.question, sizeof q.question, "What is %d %c %d?", a, op == 1 ? '-' : '+', b);
  std::snprintf(q.answer, sizeof q.answer, "%d", result);
  q.expires = static_cast<long long>(std::time(nullptr)) + s.timeout;
  return true;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Stores a new question under a fresh code.
bool store_question(const State& s, CaptchaQuiz& q) {
  // Each attempt draws a fresh code. O_EXCL makes the open fail with EEXIST instead of overwriting
  // another question, and after 8 collisions the store gives up.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!random_code(q.code)) return false;
    const std::string path = quiz_path(s, q.code);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    char text[128];
    // 128 bytes hold the expiry, an answer shorter than 16 bytes and a question shorter than 64
    // bytes, each followed by a line end.
    std::snprintf(text, sizeof text, "%lld\n%s\n%s\n", q.expires, q.answer, q.question);
    const bool ok = write_all(fd, text);
    // A failed write or close removes the partly written file, so no malformed question is left
    // behind.
    if (::close(fd) != 0 || !ok) {
      ::unlink(path.c_str());
      return false;
    }
    return true;
  }
  return false;
}

// Reads a stored question. kOk, kUnknown (no such file or malformed) or
// kFailed.
int read_question(const State& s, const char* code, CaptchaQuiz& q) {
  const std::string path = quiz_path(s, code);
  // Not waiting on a pipe of that name: it reads as empty, a malformed question.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kUnknown : kFailed;
  char text[256];
  std::size_t len = 0;
  // At most 255 bytes are read. Anything after the third line end is ignored.
  while (len < sizeof text - 1) {
    const ssize_t n = ::read(fd, text + len, sizeof text - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text[len] = '\0';

  std::string_view rest(text, len);
  std::string_view lines[3];
  for (std::string_view& line : lines) {
    const std::size_t nl = rest.find('\n');
    // A file without three newline-ended lines counts as kUnknown, the same as a missing file.
    if (nl == std::string_view::npos) return kUnknown;
    line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  char* end = nullptr;
  const std::string expiry(lines[0]);
  errno = 0;
  const long long expires = std::strtoll(expiry.c_str(), &end, 10);
  // The whole first line must be a decimal number; leading text, trailing text or overflow makes
  // the question kUnknown.
  if (errno != 0 || end == expiry.c_str() || *end != '\0') return kUnknown;
  // An empty answer, or one of 16 bytes or more, is refused; the question text may be empty but
  // must stay under 64 bytes.
  if (lines[1].empty() || lines[1].size() >= sizeof q.answer) return kUnknown;
  if (lines[2].size() >= sizeof q.question) return kUnknown;

  // Zeroing q first means the memcpy calls below leave NUL terminators after the answer and the
  // question.
  q = CaptchaQuiz{};
  std::snprintf(q.code, sizeof q.code, "%s", code);
  std::memcpy(q.answer, lines[1].data(), lines[1].size());
  std::memcpy(q.question, lines[2].data(), lines[2].size());
  q.expires = expires;
  return kOk;
}

// A question is still good during the second equal to its expiry and counts as expired from the
// next second on.
bool expired(const CaptchaQuiz& q) { return static_cast<long long>(std::time(nullptr)) > q.expires; }

// Removes this service's question files that are older than the timeout.
void sweep_expired(const State& s) {
  // Age is judged by the file's modification time plus the current timeout, not by the stored
  // expiry. Only regular files named "<service>.<valid code>.capt" are considered, and symlinks
  // are not followed. Failures to open the directory or to remove a file are ignored.
  DIR* dir = ::opendir(s.answer_dir);
  if (dir == nullptr) return;
  const std::string prefix = std::string(s.service) + ".";
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    // The name must be longer than the prefix and suffix together, so the code part holds at least
    // one byte.
    if (name.size() <= prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kSuffix))
      continue;
    const std::string code(name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size()));
    if (!valid_code(code.c_str())) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (st.st_mtime + s.timeout < now) ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

// Appends to out instead of replacing it, which lets CMQ_GetQuizTemplate escape the question in
// the middle of its output.
void html_escape(std::string_view text, std::string& out) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// On any failure the object is deleted and null is returned, so the caller owns the result only
// when it is not null.
CaptchaQuiz* new_quiz(const State& s) {
  auto* q = new (std::nothrow) CaptchaQuiz{};
  if (q == nullptr) return nullptr;
  if (!make_question(s, *q) || !store_question(s, *q)) {
    delete q;
    return nullptr;
  }
  return q;
}

}  // namespace

extern "C" {

int CM_Init(CaptchaContext* ctx, const char* service, const CaptchaSettings* settings, int flags) {
  (void)flags;
  // The answer directory must be an absolute path terminated within its field; flags are not used.
  if (ctx == nullptr || settings == nullptr || !valid_service(service)) return kFailed;
  const std::size_t dir_len = strnlen(settings->answer_dir, sizeof settings->answer_dir);
  if (dir_len == 0 || dir_len >= sizeof settings->answer_dir || settings->answer_dir[0] != '/')
    return kFailed;
  auto* s = new (std::nothrow) State{};
  if (s == nullptr) return kFailed;
  std::snprintf(s->service, sizeof s->service, "%s", service);
  std::memcpy(s->answer_dir, settings->answer_dir, dir_len + 1);
  s->level = settings->question_level;
  // A timeout of 0 or less falls back to 1200 seconds. The level is taken as given, and
  // make_question treats anything above 2 like level 3.
  s->timeout = settings->question_timeout > 0 ? settings->question_timeout : kDefaultTimeout;
  ::mkdir(s->answer_dir, 0700);  // the usual case: it exists already
  // state_of returns null until this store, so every earlier failure leaves the context unusable.
  set_state(ctx, s);
  return kOk;
}

int CM_Release(CaptchaContext* ctx) {
  State* s = state_of(ctx);
  if (s == nullptr) return kFailed;
  delete s;
  // Clearing the pointer after the delete makes a second release return kFailed instead of
  // deleting again.
  set_state(ctx, nullptr);
  return kOk;
}

int CMQ_NewQuiz(CaptchaContext* ctx, int flags, CaptchaQuiz** quiz) {
  (void)flags;
  State* s = state_of(ctx);
  if (s == nullptr || quiz == nullptr) return kFailed;
  *quiz = nullptr;
  try {
    // Expired files are swept before each new question here, but not in CM_GenerateQuiz.
    // Exceptions from building strings become kFailed, since they must not cross the C boundary.
    sweep_expired(*s);
    *quiz = new_quiz(*s);
  } catch (...) {
    return kFailed;
  }
  return *quiz != nullptr ? kOk : kFailed;
}

int CMQ_FreeQuiz(CaptchaContext* ctx, CaptchaQuiz* quiz) {
  (void)ctx;
  // Deleting null does nothing. The question's file stays on disk; CMQ_RemoveQuizByPtr or
  // CM_RemoveQuiz removes it.
  delete quiz;
  return kOk;
}

int CM_VerifyAns(CaptchaContext* ctx, const char* code, const char* answer) {
  State* s = state_of(ctx);
  if (s == nullptr || !valid_code(code) || answer == nullptr) return kFailed;
  try {
    CaptchaQuiz q{};
    // The question is read before it is removed, so a malformed file (kUnknown) can be dropped as
    // well. For a missing file the unlink simply fails.
    const int rc = read_question(*s, code, q);
    if (rc != kOk) {
      if (rc == kUnknown) ::unlink(quiz_path(*s, code).c_str());  // malformed: drop it
      return rc;
    }
    // Only the caller that removes the file may judge the answer: a question
    // is answered once, right or wrong.
    if (::unlink(quiz_path(*s, code).c_str()) != 0) return errno == ENOENT ? kUnknown : kFailed;
    // Expiry is checked after the removal, so an expired question is used up too.
    if (expired(q)) return kExpired;
    std::string_view given = answer;
    while (!given.empty() && (given.front() == ' ' || given.front() == '\t')) given.remove_prefix(1);
    while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);
    // Only spaces and tabs at either end are trimmed, and the rest must match byte for byte: " 12
    // " is right for the answer "12", but "012" and "12.0" are wrong.
    return given == q.answer ? kOk : kWrong;
  } catch (...) {
    return kFailed;
  }
}

int CMQ_LoadQuiz(CaptchaContext* ctx, const char* code, CaptchaQuiz** quiz) {
  State* s = state_of(ctx);
  if (s == nullptr || quiz == nullptr || !valid_code(code)) return kFailed;
  *quiz = nullptr;
  try {
    auto* q = new (std::nothrow) CaptchaQuiz{};
    if (q == nullptr) return kFailed;
    // Loading does not remove the file; kUnknown and kFailed from the read are passed on, and on
    // kOk the caller frees the copy with CMQ_FreeQuiz.
    const int rc = read_question(*s, code, *q);
    if (rc != kOk) {
      delete q;
      return rc;
    }
    *quiz = q;
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

int CMQ_CkhTimeOut(CaptchaContext* ctx, CaptchaQuiz* quiz) {
  if (state_of(ctx) == nullptr || quiz == nullptr) return kFailed;
  // The test uses the expiry held in the caller's copy, not the file: 1 means expired, 0 means
  // still open.
  return expired(*quiz) ? 1 : 0;
}

int CM_GenerateQuiz(CaptchaContext* ctx, char* code, std::size_t size, int flags) {
  (void)flags;
  State* s = state_of(ctx);
  if (s == nullptr || code == nullptr || size == 0) return kFailed;
  code[0] = '\0';
  try {
    CaptchaQuiz* q = new_quiz(*s);
    if (q == nullptr) return kFailed;
    const bool ok = put(code, size, q->code);
    // If the code does not fit the caller's buffer (size must exceed 20 for a new code), the
    // stored file is removed again, so no question is left that nobody can name.
    if (!ok) ::unlink(quiz_path(*s, q->code).c_str());
    delete q;
    return ok ? kOk : kFailed;
  } catch (...) {
    return kFailed;
  }
}

int CM_RemoveQuiz(CaptchaContext* ctx, const char* code) {
  State* s = state_of(ctx);
  if (s == nullptr || !valid_code(code)) return kFailed;
  try {
    if (::unlink(quiz_path(*s, code).c_str()) == 0) return kOk;
    return errno == ENOENT ? kUnknown : kFailed;
  } catch (...) {
    return kFailed;
  }
}

int CMQ_RemoveQuizByPtr(CaptchaContext* ctx, CaptchaQuiz* quiz) {
  if (quiz == nullptr) return kFailed;
  // Only the file is removed; the CaptchaQuiz object itself must still be freed with CMQ_FreeQuiz.
  return CM_RemoveQuiz(ctx, quiz->code);
}

// No context is needed because the type is fixed. The buffer must hold at least 4 bytes for "tbi"
// and its terminator.
int CM_GetModuleType(char* buffer, std::size_t size) { return put(buffer, size, kType) ? kOk : kFailed; }

int CMQ_GetQuizNum(CaptchaContext* ctx, CaptchaQuiz* quiz, char* buffer, std::size_t size) {
  if (state_of(ctx) == nullptr || quiz == nullptr) return kFailed;
  // The question's code is what the page sends back to name the question.
  return put(buffer, size, quiz->code) ? kOk : kFailed;
}

int CMQ_GetQuizAns(CaptchaContext* ctx, CaptchaQuiz* quiz, char* buffer, std::size_t size) {
  if (state_of(ctx) == nullptr || quiz == nullptr) return kFailed;
  return put(buffer, size, quiz->answer) ? kOk : kFailed;
}

int CMQ_GetQuizHTML(CaptchaContext* ctx, CaptchaQuiz* quiz, char* buffer, std::size_t size) {
  if (state_of(ctx) == nullptr || quiz == nullptr) return kFailed;
  try {
    std::string html;
    // The text is the question escaped by html_escape, the same as the "%q" of
    // CMQ_GetQuizTemplate.
    html_escape(quiz->question, html);
    return put(buffer, size, html) ? kOk : kFailed;
  } catch (...) {
    return kFailed;
  }
}

// Fills a pattern: "%q" becomes the HTML question, "%c" the code, "%%" a "%".
int CMQ_GetQuizTemplate(CaptchaContext* ctx, CaptchaQuiz* quiz, const char* pattern, char* buffer,
                        std::size_t size) {
  if (state_of(ctx) == nullptr || quiz == nullptr || pattern == nullptr) return kFailed;
  try {
    std::string out;
    for (const char* p = pattern; *p != '\0'; ++p) {
      // A "%" as the last character is copied as it stands, and an unknown pair such as "%x" is
      // kept literally. For example, the pattern "%q [%c] 100%%" gives "What is 7 + 5? [<code>]
      // 100%".
      if (*p != '%' || p[1] == '\0') {
        out += *p;
        continue;
      }
      ++p;
      if (*p == 'q') html_escape(quiz->question, out);
      else if (*p == 'c') out += quiz->code;
      else if (*p == '%') out += '%';
      else {
        out += '%';
        out += *p;
      }
    }
    return put(buffer, size, out) ? kOk : kFailed;
  } catch (...) {
    return kFailed;
  }
}

#ifndef CAPT_OMIT_ENTRY
// The question of a stored code, without using it up: option CAPT_OPT_TEXT
// gives the plain text, CAPT_OPT_HTML the HTML-escaped text. kExpired for an
// expired question, kUnknown for an unknown one.
int CMQ_GetQuizByOpt(CaptchaContext* ctx, const char* code, int option, char* buffer,
                     std::size_t size) {
  State* s = state_of(ctx);
  if (s == nullptr || !valid_code(code) || buffer == nullptr || size == 0) return kFailed;
  buffer[0] = '\0';
  // The buffer is cleared before the option is checked, so after the argument test it is empty on
  // every failure.
  if (option != CAPT_OPT_TEXT && option != CAPT_OPT_HTML) return kFailed;
  try {
    CaptchaQuiz q{};
    const int rc = read_question(*s, code, q);
    if (rc != kOk) return rc;
    // The file stays after this read even when the question has expired; only CM_VerifyAns, the
    // removal calls and the sweep delete it.
    if (expired(q)) return kExpired;
    if (option == CAPT_OPT_TEXT) return put(buffer, size, q.question) ? kOk : kFailed;
    std::string html;
    html_escape(q.question, html);
    return put(buffer, size, html) ? kOk : kFailed;
  } catch (...) {
    return kFailed;
  }
}
#endif

}  // extern "C"

// The entry points match the types the binding calls them through.
static_assert(std::is_same_v<decltype(&CM_Init), CM_Init_fn>);
static_assert(std::is_same_v<decltype(&CM_Release), CM_Release_fn>);
static_assert(std::is_same_v<decltype(&CMQ_NewQuiz), CMQ_NewQuiz_fn>);
static_assert(std::is_same_v<decltype(&CMQ_FreeQuiz), CMQ_FreeQuiz_fn>);
static_assert(std::is_same_v<decltype(&CM_VerifyAns), CM_VerifyAns_fn>);
static_assert(std::is_same_v<decltype(&CMQ_LoadQuiz), CMQ_LoadQuiz_fn>);
static_assert(std::is_same_v<decltype(&CMQ_CkhTimeOut), CMQ_CkhTimeOut_fn>);
static_assert(std::is_same_v<decltype(&CM_GenerateQuiz), CM_GenerateQuiz_fn>);
static_assert(std::is_same_v<decltype(&CMQ_RemoveQuizByPtr), CMQ_RemoveQuizByPtr_fn>);
static_assert(std::is_same_v<decltype(&CM_RemoveQuiz), CM_RemoveQuiz_fn>);
static_assert(std::is_same_v<decltype(&CM_GetModuleType), CM_GetModuleType_fn>);
static_assert(std::is_same_v<decltype(&CMQ_GetQuizNum), CMQ_GetQuizNum_fn>);
static_assert(std::is_same_v<decltype(&CMQ_GetQuizAns), CMQ_GetQuizAns_fn>);
static_assert(std::is_same_v<decltype(&CMQ_GetQuizHTML), CMQ_GetQuizHTML_fn>);
static_assert(std::is_same_v<decltype(&CMQ_GetQuizTemplate), CMQ_GetQuizTemplate_fn>);
#ifndef CAPT_OMIT_ENTRY
static_assert(std::is_same_v<decltype(&CMQ_GetQuizByOpt), CMQ_GetQuizByOpt_fn>);
#endif
