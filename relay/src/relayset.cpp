// The auto-forward settings program (relayset.h).
#include "relay/relayset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "forward/forward_list.h"
#include "platform/cgi.h"
#include "platform/config.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/mstr.h"
#include "platform/oml.h"
#include "platform/output.h"
#include "platform/privilege.h"
#include "platform/request.h"
#include "platform/session.h"
#include "platform/users.h"
#include "relay/captcha.h"
#include "relay/time_window.h"

namespace relay {
namespace {

constexpr std::string_view kErrorLog = "/webmail/log/error.log";
constexpr std::string_view kAccountLog = "/webmail/log/account.log";
constexpr std::string_view kTemplateName = "relayset.dat";
constexpr std::string_view kAdminPrivilege = "220";
constexpr uint32_t kLevelBit = 2048;
constexpr std::size_t kMaxOwnAddress = 255;
constexpr std::string_view kWindowOff = "@t:A";
constexpr std::size_t kMaxShownValue = 1024;
constexpr long kMaxDebugPause = 300;

bool is_printable(char c) { return c >= 0x20 && c <= 0x7e; }

// The reasons of MailVerdict that the address itself gives, or kTaken. The
// rule is the list's own: an "@" and a "." anywhere ("x.y@localhost" is
// taken); refused are only the forms that the forward list or a delivery
// program would read as something else, and what does not fit an entry.
MailVerdict address_verdict(std::string_view a) {
  if (std::string_view("|/:@").find(a.front()) != std::string_view::npos ||
      a.find_first_of("#,\"\\") != std::string_view::npos)
    return MailVerdict::kReserved;
  if (a.find('@') == std::string_view::npos || a.find('.') == std::string_view::npos)
    return MailVerdict::kNotAnAddress;
  if (a.size() > kMaxAddress) return MailVerdict::kTooLong;
  return MailVerdict::kTaken;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

int max_relayset() {
  const long v = platform::conf_number("MAX_RELAYSET");
  if (v <= 0) return kDefaultMaxRelayset;
  return static_cast<int>(std::min<long>(v, kMaxRelaysetLimit));
}

MailVerdict check_mail_value(std::string_view value, std::span<const std::string> taken,
                             int dup_scan, std::string& address) {
  address.clear();
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return MailVerdict::kEmpty;
  if (!std::all_of(value.begin(), value.end(), is_printable)) return MailVerdict::kBadByte;
  const std::string_view candidate = value.substr(0, value.find(' '));
  if (const MailVerdict v = address_verdict(candidate); v != MailVerdict::kTaken) return v;
  // The address counts, not the note after it: "a@x.org (home)" repeats
  // "a@x.org", which the list would otherwise hold twice.
  const std::size_t scan =
      dup_scan <= 0 ? 0 : std::min(taken.size(), static_cast<std::size_t>(dup_scan));
  for (std::size_t i = 0; i < scan && !taken[i].empty(); ++i) {
    if (taken[i] == candidate) return MailVerdict::kDuplicate;
  }
  address.assign(candidate);
  return MailVerdict::kTaken;
}

namespace {

// One request's way through the program.
struct Flow {
  explicit Flow(platform::Request& request) : rq(request) {}
  platform::Request& rq;
  int max_rows = kDefaultMaxRelayset;
  bool update = false;
  OptStr id;
  std::string target;  // account id whose list is handled
  std::string home;
  std::string own_address;
  forward::ForwardForm form;
  std::vector<std::string> list;  // shown rows, or the addresses taken in
  int error = kErrNone;
  bool reshow = false;  // a refused save: rows, flags and window as posted
  std::vector<std::string> posted;  // the `mail` values in row order, as typed
  std::vector<int> row_error;       // MailVerdict of each refused row, else 0
  WindowFaults window_faults{};
  bool input_refused = false;  // a row or the window was refused
};

void debug_pause() {
  const long seconds = std::min(kMaxDebugPause, platform::conf_number("DEBUG_PAUSE"));
  for (long i = 0; i < seconds; ++i) ::sleep(1);
}

int fatal_line(std::string_view line, int status) {
  OML_HeaderPrint(32);
  platform::out_write(line);
  return status;
}

// The account named by `id`, checked, in the host's form; or an exit status.
int resolve_target(Flow& rq) {
  const Session& session = rq.rq.session();
  if (!rq.id || rq.id->empty()) {
    rq.target = session.user_id;
    return 0;
  }
  if (MAU_PrivilegeCheckByUID(session.user_id, session.domain, kAdminPrivilege) != 1)
    return fatal_line("Only Administrator allowed for this action\n", kExitRefused);
  if (user_exist(*rq.id) == 0) return fatal_line("User not exist!\n", kExitRefused);
  std::string name;
  std::string domain;
  // The target is the account's stored id (lower case; the name alone on a
  // single-domain host, name@domain on a multi-domain one), not `id` as
  // typed: the own address is made from it, and "bob@example.com" on a
  // single-domain host would make it "bob@example.com@example.com", a kept
  // copy that goes nowhere. The account log names the account the same way.
  if (!platform::split_user_id(*rq.id, name, domain) ||
      MUSER_IDNormalize(*rq.id, platform::default_domain(), rq.target) != 0)
    return fatal_line("User not exist!\n", kExitRefused);
  // On a multi-domain host the privilege must hold in the account's own
  // domain too: a domain's administrator does not handle other domains.
  if (isMultiDomain() && MSTR_CaseCmp(domain, session.domain) != 0 &&
      MAU_PrivilegeCheckByUID(session.user_id, domain, kAdminPrivilege) != 1)
    return fatal_line("Only Administrator allowed for this action\n", kExitRefused);
  return 0;
}

std::string own_address_of(const Flow& rq, std::string_view target) {
  std::string own(target);
  if (!isMultiDomain()) own += "@" + rq.rq.session().domain;
  if (own.size() > kMaxOwnAddress) own.resize(kMaxOwnAddress);
  return own;
}

// A posted value as the page shows it again: control bytes as spaces, cut
// to a length no address row needs.
std::string shown_again(std::string_view value) {
  std::string text(value.substr(0, kMaxShownValue));
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

// Takes in the posted addresses and the window line the save would write.
// Every refused value and window field is noted for the page: a save never
// drops what the user typed.
void take_in_form(Flow& rq) {
  LOG_FileLine(kAccountLog, "[forward-%d] update %s by %s, enabled=%d, backup=%d",
               static_cast<int>(::getpid()), rq.target.c_str(), rq.rq.session().user_id.c_str(),
               rq.form.use_forward ? 1 : 0, rq.form.has_backup ? 1 : 0);
  rq.list.clear();
  rq.posted.assign(static_cast<std::size_t>(rq.max_rows) + 1, std::string());
  rq.row_error.assign(rq.posted.size(), 0);
  int position = 0;
  std::string address;
  for (int i = 0; i <= rq.max_rows; ++i) {
    const OptStr value = MCGI_VarStrMGet(rq.rq, "mail", position, 0);
    if (!value) continue;
    rq.posted[i] = shown_again(*value);
    const MailVerdict verdict = check_mail_value(*value, rq.list, rq.rq.settings().max_dup_scan, address);
    if (refuses(verdict)) {
      rq.row_error[i] = static_cast<int>(verdict);
      rq.input_refused = true;
    }
    if (verdict != MailVerdict::kTaken) continue;
    rq.list.push_back(address);
    LOG_FileLine(kAccountLog, "[forward-%d] >> %s", static_cast<int>(::getpid()),
                 address.c_str());
  }
  // A window that cannot be written as the user set it is refused, not
  // bent into another one (31 February is no 3 March).
  if (!DATE_FormLineChecked(rq.rq, rq.form.window_line, rq.window_faults).ok()) rq.input_refused = true;
}

// The page's names of the window field groups, in WindowField order: the
// switch that carries the reason and the field a "first refused" link goes to.
struct WindowGroupVar {
  const char* error_var;
  const char* first_field;
};
constexpr WindowGroupVar kWindowGroupVars[kWindowFieldCount] = {
    {"$swErrStart", "st_year"},        {"$swErrEnd", "ed_year"},
    {"$swErrDailyStart", "d_st_hour"}, {"$swErrDailyEnd", "d_ed_hour"},
    {"$swErrWeekdays", "w_st_wday"},   {"$swErrWeeklyStart", "w_st_hour"},
    {"$swErrWeeklyEnd", "w_ed_hour"},
};

// The id of the first refused field on the page, or "".
std::string first_refused_field(const Flow& rq) {
  for (std::size_t i = 0; i < rq.row_error.size(); ++i) {
    if (rq.row_error[i] != 0) return "mail-" + std::to_string(i);
  }
  for (std::size_t g = 0; g < kWindowFieldCount; ++g) {
    if (rq.window_faults[g] == kWindowOk) continue;
    if (rq.window_faults[g] == kWindowNothingChosen) return "week_enable";
    return kWindowGroupVars[g].first_field;
  }
  return {};
}

// Reads the list file in force under a shared lock; empty when there is
// none or it cannot be read.
std::string read_list_text(const std::string& home) {
  const std::string path = forward::existing_list_path(home);
  if (path.empty()) return {};
  // Not blocking: a FIFO in place of the list must not hang the request.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  std::string text;
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      MFILE_Lock(fd.get(), MFILE_LOCK_SHARED) != 0 || !platform::read_all(fd.get(), text)) {
    LOG_FileLine(kErrorLog, "relayset: cannot read %s", path.c_str());
    return {};
  }
  MFILE_Lock(fd.get(), MFILE_LOCK_RELEASE);
  return text;
}

int build_page(Flow& rq) {
  const Session& session = rq.rq.session();
  const OML_Decl kDecls[] = {
      {"$ERRORMSG", OML_SWITCH, "0"},
      {"$useForward", OML_STRING},
      {"$hasBackup", OML_STRING},
      {"$mail_loop", OML_LOOP},
      {"$mail_idx", OML_INT},
      {"$mailaddr", OML_STRING},
      {"$id", OML_STRING},
      {"$ifCaptSupported", OML_IF, "2"},
      {"$szCaptSrvId", OML_STRING, ""},
      {"$szCaptCode", OML_STRING, ""},
      {"$szCaptQuestion", OML_STRING, ""},
      {"$nMaxRelayset", OML_INT},
      {"$nMailNo", OML_INT},
      {"$swMailError", OML_SWITCH, "0"},
      {"$swErrStart", OML_SWITCH, "0"},
      {"$swErrEnd", OML_SWITCH, "0"},
      {"$swErrDailyStart", OML_SWITCH, "0"},
      {"$swErrDailyEnd", OML_SWITCH, "0"},
      {"$swErrWeekdays", OML_SWITCH, "0"},
      {"$swErrWeeklyStart", OML_SWITCH, "0"},
      {"$swErrWeeklyEnd", OML_SWITCH, "0"},
      {"$szFirstError", OML_STRING, ""},
  };
  OML_Handle page;
  if (OML_Init(rq.rq.template_path(kTemplateName), 0, page, kDecls) != 0)
    return fatal_line("Missing System File.", kExitMissingTemplate);
  OML_Template* h = page.get();
  form_setdefault(rq.rq, h);

  std::size_t rows = static_cast<std::size_t>(rq.max_rows);
  if (rq.reshow) {
    // The window comes back as it was posted, not from the line the save
    // would write: a refused window has no line, and a form without a
    // window keeps the kind and times the user left in it.
    DATE_TemplateSetForm(h, rq.rq);
    OML_StrSet(h, "$useForward", rq.form.use_forward ? "checked" : "");
    OML_StrSet(h, "$hasBackup", rq.form.has_backup ? "checked" : "");
    // The rows as typed, each beside its reason; a value posted past the
    // rows gets a row of its own when it holds anything.
    rq.list = rq.posted;
    if (rq.list.size() > rows && !rq.list[rows].empty()) ++rows;
    for (std::size_t g = 0; g < kWindowFieldCount; ++g)
      OML_IntSet(h, kWindowGroupVars[g].error_var, rq.window_faults[g]);
    OML_StrSet(h, "$szFirstError", first_refused_field(rq));
  } else {
    const std::string text = read_list_text(rq.home);
    rq.list = forward::list_entries_of(text, static_cast<std::size_t>(rq.max_rows) + 1);
    const std::string window = forward::window_line_of(text);
    DATE_TemplateSet(h, window.empty() ? kWindowOff : window);
    OML_StrSet(h, "$useForward",
               path_exists(rq.home + std::string(forward::kForwardName)) ? "checked" : "");
    bool backup = false;
    for (std::string& entry : rq.list) {
      if (!entry.empty() && MSTR_CaseCmp(entry, rq.own_address) == 0) {
        backup = true;
        entry.clear();  // the kept copy is a checkbox, not a forward row
        break;
      }
    }
    OML_StrSet(h, "$hasBackup", backup ? "checked" : "");
  }
  OML_StrSet(h, "$id", rq.id.value_or(""));
  OML_IntSet(h, "$nMaxRelayset", rq.max_rows);

  const int gate = CAPT_Required(session.domain, session.user_id, kCaptchaRelayService, rq.rq.preference());
  if (gate == 1) {
    // Besides the code, the page shows the question's text, which only the
    // module has: CAPT_QuestionText asks it through CMQ_GetQuizByOpt. A
    // question whose text cannot be had cannot be answered, so that failure
    // counts as a question that could not be made (error 2).
    std::array<char, 128> code{};
    std::string question;
    if (CAPT_MakeQuestion(session.domain, kCaptchaRelayService, 0, std::nullopt, code) == 0 &&
        CAPT_QuestionText(session.domain, kCaptchaRelayService, std::string_view(code.data()),
                          CAPT_OPT_TEXT, question) == 0) {
      OML_IntSet(h, "$ifCaptSupported", 1);
      OML_StrSet(h, "$szCaptSrvId", kCaptchaRelayService);
      OML_StrSet(h, "$szCaptCode", code.data());
      OML_StrSet(h, "$szCaptQuestion", question);
    } else {
      rq.error = kErrCaptchaService;
    }
  } else if (gate == 0) {
    OML_IntSet(h, "$ifCaptSupported", 2);
  } else {
    rq.error = kErrCaptchaService;
  }
  OML_IntSet(h, "$ERRORMSG", rq.error);

  const OML_LoopFill fills[] = {{"$mail_loop",
                                 [&rq, rows](OML_Template* t, OML_State& state) {
                                   for (std::size_t i = 0; i < rows; ++i) {
                                     OML_IntSet(t, "$mail_idx", static_cast<long>(i));
                                     OML_IntSet(t, "$nMailNo", static_cast<long>(i) + 1);
                                     OML_StrSet(t, "$mailaddr", i < rq.list.size() ? rq.list[i] : std::string());
                                     OML_IntSet(t, "$swMailError", i < rq.row_error.size() ? rq.row_error[i] : 0);
                                     if (OML_Execute(t, state) != 1) break;
                                   }
                                 },
                                 OML_Match::kExact}};
  (void)OML_Run(h, fills);  // a page that fails midway has written what it could
  OML_Close(page);
  return 0;
}

void redirect_to_options(const Flow& rq) {
  // A 303 sends the browser on with a GET, so a reload does not post the
  // form again; the page number is printed without padding, as a URL needs.
  // "saved=forward" tells the option page that a save led there: the page
  // number alone cannot, since every page header links to the option page
  // with the same number.
  platform::out_header("Status: 303 See Other\r\nLocation: " + platform::conf_text("CGI_BASE") +
                       "/option?m=" + std::to_string(rq.rq.session().option_page) +
                       "&saved=forward\r\nCache-Control: no-store\r\n\r\n");
}

int save_flow(Flow& rq) {
  const Session& session = rq.rq.session();
  int error = kErrNone;
  const int gate = CAPT_Required(session.domain, session.user_id, kCaptchaRelayService, rq.rq.preference());
  if (gate == 1) {
    const int answer = CAPT_CheckAnswer(rq.rq, session.domain, kCaptchaRelayService);
    error = answer == 1    ? kErrNone
            : answer == 0  ? kErrCaptchaWrong
            : answer == -1 ? kErrCaptchaRefused
                           : kErrCaptchaService;
  } else if (gate != 0) {
    error = kErrCaptchaService;
  }

  // The take-in is logged whether the save goes through or not.
  take_in_form(rq);
  if (error == kErrNone && rq.input_refused) error = kErrInputRefused;
  if (error == kErrNone) {
    if (forward::save_list(rq.home, rq.own_address, rq.form, rq.list) == 0) {
      redirect_to_options(rq);
      return 0;
    }
    error = kErrSaveFailed;
  }
  rq.error = error;
  rq.reshow = true;
  return build_page(rq);
}

}  // namespace

int relayset_main(platform::Request& request) {
  Flow rq(request);
  rq.max_rows = max_relayset();
  if (MCGI_VarStrGet(request, "sleep", 0)) debug_pause();
  if (user_login(request, 0) == 0) return 0;
  // Asked for every request as the platform expects; the page offers the
  // same to every service level, so the answer changes nothing here.
  (void)level_user_check(request.session().level_word, kLevelBit);

  rq.update = MCGI_VarStrGet(request, "action", 0) == std::string_view("update");
  if (rq.update && MCGI_CrumbCheck(request, 0) != 1) return 0;
  rq.form.use_forward = MCGI_VarStrGet(request, "useForward", 0).has_value();
  rq.form.has_backup = MCGI_VarStrGet(request, "hasBackup", 0).has_value();
  rq.id = MCGI_VarStrGet(request, "id", 0);
  if (const int status = resolve_target(rq); status != 0) return status;

  rq.home = user_home(rq.target);
  if (rq.home.empty()) return fatal_line("User not exist!\n", kExitRefused);
  rq.own_address = own_address_of(rq, rq.target);
  return rq.update ? save_flow(rq) : build_page(rq);
}

}  // namespace relay
