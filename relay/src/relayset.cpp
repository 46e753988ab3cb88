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
#include "platform/session.h"
#include "platform/users.h"
#include "relay/captcha.h"
#include "relay/time_window.h"

namespace relay {
namespace {

constexpr std::string_view kAppConf = "/webmail/etc/qmxapp.conf";
constexpr std::string_view kErrorLog = "/webmail/log/error.log";
constexpr std::string_view kAccountLog = "/webmail/log/account.log";
constexpr std::string_view kTemplateName = "relayset.dat";
constexpr std::string_view kAdminPrivilege = "220";
constexpr uint32_t kLevelBit = 2048;
constexpr std::size_t kMaxOwnAddress = 255;
constexpr std::size_t kMaxWindowLine = 254;
constexpr std::string_view kWindowOff = "@t:A";
// A save starts over when another save moved the file away under it; more
// rounds than this means something keeps changing the files.
constexpr int kSaveAttempts = 50;
constexpr long kMaxDebugPause = 300;
// Held while a save runs, beside the list files.
constexpr std::string_view kSaveLockName = "/.relayset.lock";

bool is_printable(char c) { return c >= 0x20 && c <= 0x7e; }

bool is_domain_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// "local@domain" with one "@", a local part that does not start with a byte
// the forward list or the delivery side reads specially, and a host name
// with a dot.
bool plain_address(std::string_view a) {
  if (a.empty() || a.size() > kMaxAddress) return false;
  if (std::string_view("|/:@").find(a.front()) != std::string_view::npos) return false;
  if (a.find_first_of("#,\"\\") != std::string_view::npos) return false;
  const std::size_t at = a.find('@');
  if (at == std::string_view::npos || at == 0 || a.find('@', at + 1) != std::string_view::npos)
    return false;
  const std::string_view domain = a.substr(at + 1);
  if (domain.empty() || domain.front() == '.' || domain.front() == '-') return false;
  if (domain.find('.') == std::string_view::npos || domain.find("..") != std::string_view::npos)
    return false;
  return std::all_of(domain.begin(), domain.end(), is_domain_byte);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string errno_text(int err) { return std::strerror(err); }

// Writes `data` at the start of the file; errno tells why it failed.
bool write_from_start(int fd, std::string_view data) { return platform::pwrite_full(fd, data.data(), data.size(), 0); }

// Replaces the locked file's content. On failure the old content is put
// back as well as it goes, and errno tells why.
bool replace_content(int fd, std::string_view old_text, std::string_view new_text) {
  if (::ftruncate(fd, 0) == 0 && write_from_start(fd, new_text) && ::fdatasync(fd) == 0) return true;
  const int err = errno;
  if (::ftruncate(fd, 0) != 0 || !write_from_start(fd, old_text)) {
    LOG_FileLine(kErrorLog, "relayset: the old list could not be put back either: %s",
                 errno_text(errno).c_str());
  }
  errno = err;
  return false;
}

}  // namespace

int max_relayset() {
  const long v = MSTR_ToLong(file_env(kAppConf, "MAX_RELAYSET"));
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
  if (!plain_address(candidate)) return MailVerdict::kNotAnAddress;
  const std::size_t scan =
      dup_scan <= 0 ? 0 : std::min(taken.size(), static_cast<std::size_t>(dup_scan));
  for (std::size_t i = 0; i < scan && !taken[i].empty(); ++i) {
    if (taken[i] == candidate) return MailVerdict::kDuplicate;
  }
  address.assign(candidate);
  return MailVerdict::kTaken;
}

std::vector<std::string> list_entries_of(std::string_view text, std::size_t capacity) {
  std::vector<std::string> entries;
  std::size_t pos = 0;
  while (pos < text.size() && entries.size() < capacity) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Control lines are told by their own bytes; a NUL ends what is shown.
    if (forward::is_control_line(line)) continue;
    line = line.substr(0, line.find('\0'));
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    entries.emplace_back(line.substr(0, kMaxAddress));
  }
  return entries;
}

std::string window_line_of(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!forward::is_control_line(line)) break;
    if (line[1] != 'T') continue;
    line = line.substr(0, std::min(line.find('\0'), kMaxWindowLine));
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\t', 3) != std::string_view::npos) return std::string(line);
  }
  return {};
}

std::string build_list_text(std::string_view old_text, std::string_view window_line,
                            std::span<const std::string> addresses, std::string_view own_address,
                            bool keep_copy) {
  std::string out;
  // The head of control lines, each complete with its line end.
  std::size_t pos = 0;
  while (pos < old_text.size()) {
    const std::size_t nl = old_text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    const std::string_view line = old_text.substr(pos, nl - pos);
    if (!forward::is_control_line(line)) break;
    if (line[1] != 'T' && line[1] != 't') out.append(old_text.substr(pos, nl + 1 - pos));
    pos = nl + 1;
  }
  if (!window_line.empty()) {
    out.append(window_line);
    out += '\n';
  }
  bool own_seen = false;
  for (const std::string& a : addresses) {
    if (a.empty()) continue;
    if (a == own_address) {
      own_seen = true;
      continue;
    }
    out.append(a);
    out += '\n';
  }
  if (keep_copy || own_seen) {
    out.append(own_address);
    out += '\n';
  }
  return out;
}

int save_list(std::string_view home, std::string_view own_address, const ForwardForm& form,
              std::span<const std::string> addresses) {
  const bool any = std::any_of(addresses.begin(), addresses.end(),
                               [](const std::string& a) { return !a.empty(); });
  const std::string on_path = std::string(home) + std::string(forward::kForwardName);
  const std::string off_path = std::string(home) + std::string(forward::kForwardOldName);

  // Saves of one account run one at a time from choosing the file to moving
  // it, so the choice of file cannot go stale between two renames of other
  // saves. The list file's own lock below still guards its readers.
  const std::string save_lock_path = std::string(home) + std::string(kSaveLockName);
  platform::UniqueFd save_lock(
      ::open(save_lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!save_lock.valid() || MFILE_Lock(save_lock.get(), MFILE_LOCK_EXCLUSIVE) != 0) {
    LOG_FileLine(kErrorLog, "relayset: cannot lock %s: %s", save_lock_path.c_str(),
                 errno_text(errno).c_str());
    return -1;
  }

  for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
    std::string chosen = forward::existing_list_path(home);
    const bool creating = chosen.empty();
    if (creating) {
      if (!any) return 0;  // nothing to remove
      chosen = on_path;
    }
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (any ? O_CREAT : 0);
    platform::UniqueFd fd(::open(chosen.c_str(), flags, 0600));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;  // moved away since it was chosen
      LOG_FileLine(kErrorLog, "relayset: cannot open %s: %s", chosen.c_str(),
                   errno_text(errno).c_str());
      return -1;
    }
    struct stat locked {};
    if (::fstat(fd.get(), &locked) != 0 || !S_ISREG(locked.st_mode)) {
      LOG_FileLine(kErrorLog, "relayset: %s is not a regular file", chosen.c_str());
      return -1;
    }
    // The lock comes first: a save waiting for it has not touched the file.
    if (MFILE_Lock(fd.get(), MFILE_LOCK_EXCLUSIVE) != 0) {
      LOG_FileLine(kErrorLog, "relayset: cannot lock %s: %s", chosen.c_str(),
                   errno_text(errno).c_str());
      return -1;
    }
    // Another save may have moved or replaced the file while this one
    // waited; then this descriptor no longer holds the list in force.
    struct stat named {};
    if (forward::existing_list_path(home) != chosen || ::stat(chosen.c_str(), &named) != 0 ||
        !same_file(locked, named))
      continue;

    if (!any) {
      if (::unlink(chosen.c_str()) != 0 && errno != ENOENT) {
        LOG_FileLine(kErrorLog, "relayset: cannot remove %s: %s", chosen.c_str(),
                     errno_text(errno).c_str());
        return -1;
      }
      return 0;
    }

    std::string old_text;
    if (!platform::read_all(fd.get(), old_text)) {
      LOG_FileLine(kErrorLog, "relayset: cannot read %s: %s", chosen.c_str(),
                   errno_text(errno).c_str());
      return -1;
    }
    // A file this save made is removed again when the save fails, so a
    // failed save leaves no list where there was none.
    const bool made_here = creating && locked.st_size == 0;
    const std::string text =
        build_list_text(old_text, form.window_line, addresses, own_address, form.has_backup);
    if (!replace_content(fd.get(), old_text, text)) {
      LOG_FileLine(kErrorLog, "relayset: cannot write %s: %s", chosen.c_str(),
                   errno_text(errno).c_str());
      if (made_here) ::unlink(chosen.c_str());
      return -1;
    }

    // Move to the name of the flag while still holding the lock, so no other
    // save writes into a file that is about to change its name.
    int rc = 0;
    if (form.use_forward) {
      if (chosen == on_path) {
        // Both files: the list just saved is the one that stays.
        rc = ::unlink(off_path.c_str());
        if (rc != 0 && errno == ENOENT) rc = 0;
      } else {
        rc = ::rename(off_path.c_str(), on_path.c_str());
      }
    } else if (chosen == on_path) {
      rc = ::rename(on_path.c_str(), off_path.c_str());
    }
    if (rc != 0) {
      LOG_FileLine(kErrorLog, "relayset: cannot switch forwarding %s for %s: %s",
                   form.use_forward ? "on" : "off", chosen.c_str(), errno_text(errno).c_str());
      // The old settings stay: the old list goes back into its file.
      if (made_here) {
        ::unlink(chosen.c_str());
      } else if (!replace_content(fd.get(), text, old_text)) {
        LOG_FileLine(kErrorLog, "relayset: cannot put back %s: %s", chosen.c_str(),
                     errno_text(errno).c_str());
      }
      return -1;
    }
    MFILE_Lock(fd.get(), MFILE_LOCK_RELEASE);
    return 0;
  }
  LOG_FileLine(kErrorLog, "relayset: the list in %.*s kept changing; not saved",
               static_cast<int>(home.size()), home.data());
  return -1;
}

namespace {

// Everything one request needs.
struct Request {
  int max_rows = kDefaultMaxRelayset;
  bool update = false;
  OptStr id;
  std::string target;  // account id whose list is handled
  std::string home;
  std::string own_address;
  ForwardForm form;
  std::vector<std::string> list;  // shown rows, or the addresses taken in
  int error = kErrNone;
  bool reshow = false;  // a refused save: flags and window from `form`
};

std::string conf_text(std::string_view key, std::string_view fallback) {
  const OptStr v = file_env(kAppConf, key);
  return (v && !v->empty()) ? std::string(*v) : std::string(fallback);
}

void debug_pause() {
  const long seconds = std::min(kMaxDebugPause, MSTR_ToLong(file_env(kAppConf, "DEBUG_PAUSE")));
  for (long i = 0; i < seconds; ++i) ::sleep(1);
}

int fatal_line(std::string_view line, int status) {
  OML_HeaderPrint(32);
  platform::out_write(line);
  return status;
}

// The account named by `id`, checked, in the host's form; or an exit status.
int resolve_target(Request& rq) {
  if (!rq.id || rq.id->empty()) {
    rq.target = session.user_id;
    return 0;
  }
  if (MAU_PrivilegeCheckByUID(session.user_id, session.domain, kAdminPrivilege) != 1)
    return fatal_line("Only Administrator allowed for this action\n", kExitRefused);
  if (user_exist(*rq.id) == 0) return fatal_line("User not exist!\n", kExitRefused);
  std::string name;
  std::string domain;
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

std::string own_address_of(std::string_view target) {
  std::string own(target);
  if (!isMultiDomain()) own += "@" + session.domain;
  if (own.size() > kMaxOwnAddress) own.resize(kMaxOwnAddress);
  return own;
}

// Takes in the posted addresses and the window line the save would write.
void take_in_form(Request& rq) {
  LOG_FileLine(kAccountLog, "[forward-%d] update %s by %s, enabled=%d, backup=%d",
               static_cast<int>(::getpid()), rq.target.c_str(), session.user_id.c_str(),
               rq.form.use_forward ? 1 : 0, rq.form.has_backup ? 1 : 0);
  rq.list.clear();
  int position = 0;
  std::string address;
  for (int i = 0; i <= rq.max_rows; ++i) {
    const OptStr value = MCGI_VarStrMGet("mail", position, 0);
    if (!value) continue;
    if (check_mail_value(*value, rq.list, GINI.max_dup_scan, address) != MailVerdict::kTaken)
      continue;
    rq.list.push_back(address);
    LOG_FileLine(kAccountLog, "[forward-%d] >> %s", static_cast<int>(::getpid()),
                 address.c_str());
  }
  rq.form.window_line = std::string(DATE_FormLine());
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

int build_page(Request& rq) {
  static constexpr OML_Decl kDecls[] = {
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
  };
  OML_Handle page;
  if (OML_Init(session.template_dir + "/" + std::string(kTemplateName), 0, page, kDecls) != 0)
    return fatal_line("Missing System File.", kExitMissingTemplate);
  OML_Template* h = page.get();
  form_setdefault(h);

  if (rq.reshow) {
    DATE_TemplateSet(h, rq.form.window_line.empty() ? kWindowOff : rq.form.window_line);
    OML_StrSet(h, "$useForward", rq.form.use_forward ? "checked" : "");
    OML_StrSet(h, "$hasBackup", rq.form.has_backup ? "checked" : "");
  } else {
    const std::string text = read_list_text(rq.home);
    rq.list = list_entries_of(text, static_cast<std::size_t>(rq.max_rows) + 1);
    const std::string window = window_line_of(text);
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

  const int gate = CAPT_Required(session.domain, session.user_id, kCaptchaRelayService);
  if (gate == 1) {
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

  OML_State state;
  int rc = OML_Execute(h, state);
  while (rc == 1) {
    if (state.loop == "$mail_loop") {
      for (int i = 0; i < rq.max_rows; ++i) {
        OML_IntSet(h, "$mail_idx", i);
        OML_StrSet(h, "$mailaddr",
                   static_cast<std::size_t>(i) < rq.list.size() ? rq.list[i] : std::string());
        if (OML_Execute(h, state) != 1) break;
      }
    }
    OML_ExitLoop(h);
    rc = OML_Execute(h, state);
  }
  OML_Close(page);
  return 0;
}

void redirect_to_options() {
  // A 303 sends the browser on with a GET, so a reload does not post the
  // form again; the page number is printed without padding, as a URL needs.
  platform::out_header("Status: 303 See Other\r\nLocation: " + conf_text("CGI_BASE", "/cgi-bin") +
                       "/option?m=" + std::to_string(session.option_page) +
                       "\r\nCache-Control: no-store\r\n\r\n");
}

int save_flow(Request& rq) {
  int error = kErrNone;
  const int gate = CAPT_Required(session.domain, session.user_id, kCaptchaRelayService);
  if (gate == 1) {
    const int answer = CAPT_CheckAnswer(session.domain, kCaptchaRelayService);
    error = answer == 1    ? kErrNone
            : answer == 0  ? kErrCaptchaWrong
            : answer == -1 ? kErrCaptchaRefused
                           : kErrCaptchaService;
  } else if (gate != 0) {
    error = kErrCaptchaService;
  }

  // The take-in is logged whether the save goes through or not.
  take_in_form(rq);
  if (error == kErrNone) {
    if (save_list(rq.home, rq.own_address, rq.form, rq.list) == 0) {
      redirect_to_options();
      return 0;
    }
    error = kErrSaveFailed;
  }
  rq.error = error;
  rq.reshow = true;
  return build_page(rq);
}

}  // namespace

int relayset_main() {
  Request rq;
  rq.max_rows = max_relayset();
  if (MCGI_VarStrGet("sleep", 0)) debug_pause();
  if (user_login(0) == 0) return 0;
  (void)level_user_check(session.level_word, kLevelBit);

  rq.update = MCGI_VarStrGet("action", 0) == std::string_view("update");
  if (rq.update && MCGI_CrumbCheck(0) != 1) return 0;
  rq.form.use_forward = MCGI_VarStrGet("useForward", 0).has_value();
  rq.form.has_backup = MCGI_VarStrGet("hasBackup", 0).has_value();
  rq.id = MCGI_VarStrGet("id", 0);
  if (const int status = resolve_target(rq); status != 0) return status;

  rq.home = user_home(rq.target);
  if (rq.home.empty()) return fatal_line("User not exist!\n", kExitRefused);
  rq.own_address = own_address_of(rq.target);
  return rq.update ? save_flow(rq) : build_page(rq);
}

}  // namespace relay
