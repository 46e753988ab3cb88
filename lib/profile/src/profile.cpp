/*
 * Reads, edits and rewrites the user's portal profile file. portal_profile_init prepares an empty
 * profile. portal_profile_load copies the default file in when the user has none, reads the text
 * (optionally under an exclusive lock) and parses it with parse_profile into the panel list.
 * portal_profile_save formats every panel back with format_panel and replaces the locked file. The
 * add, delete and update calls each lock through a load, change the in-memory list and save
 * through the same descriptor, so the lock covers the whole read-change-write. The damaged flag
 * set by a load decides whether a save first copies the old file aside.
 */
#include "profile/profile.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/users.h"

namespace portal {
namespace {

constexpr std::string_view kDefaultProfile = "/webmail/etc/def_portal";
constexpr std::string_view kErrorLog = "/webmail/log/error.log";

// Calls fn for every field between separators, empty ones included: "a\t\tb" gives "a", "", "b",
// and "a\n" gives "a" then "". An empty text still gives one empty field.
template <typename Fn>
void split(std::string_view text, char sep, Fn&& fn) {
  // Fields are a few bytes long: one pass over the bytes costs less than a
  // search call per field.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != sep) continue;
    fn(text.substr(start, i - start));
    start = i + 1;
  }
  fn(text.substr(start));
}

// Values outside the int32 range are clamped rather than wrapped, so a field of 3000000000 becomes
// 2147483647.
int32_t to_int32(std::string_view text) {
  const long v = MSTR_ToLong(text);
  return static_cast<int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

// A text as stored: bytes that would break the record become spaces.
std::string clean(const PortalText& text) {
  // A missing text is written as an empty field, so after the next load it comes back as an empty
  // string, not as missing.
  if (!text) return {};
  std::string out = *text;
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r' || c == '\0') c = ' ';
  return out;
}

// Cuts a text to at most `size` bytes without splitting a UTF-8 character.
void cut_utf8(std::string& text, size_t size) {
  if (text.size() <= size) return;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  text.resize(size);
}

// Keeps the damaged file held by `fd` beside `path` under a name of its own,
// before a save replaces it. False (logged) when it could not be kept.
bool keep_damaged(const std::string& path, int fd) {
  std::string old;
  struct stat st {};
  // The whole file is read by its size from offset 0 through the locked descriptor, so the kept
  // copy holds exactly what the save is about to replace.
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
  old.resize(static_cast<size_t>(st.st_size));
  if (!platform::pread_full(fd, old.data(), old.size(), 0)) {
    LOG_FileLine(kErrorLog, "profile: cannot read the damaged %s to keep it", path.c_str());
    return false;
  }
  std::array<char, 32> stamp{};
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::strftime(stamp.data(), stamp.size(), "%Y%m%d%H%M%S", &local);
  const std::string base = path + ".damaged-" + stamp.data();
  std::string kept = base;
  platform::Status st_kept;
  // Another copy of the same second keeps its name: this one takes the next.
  for (int n = 2; n < 100; ++n) {
    // The next numbered name is tried only on EEXIST; success or any other error ends the loop,
    // and the check below reports a failure.
    st_kept = platform::write_new_file(kept, old, 0600);
    if (st_kept.ok() || st_kept.code() != EEXIST) break;
    kept = base + "-" + std::to_string(n);
  }
  // With no copy written, the caller returns -1 and the damaged file stays in place untouched.
  if (!st_kept.ok()) {
    const std::string why(st_kept.context());
    LOG_FileLine(kErrorLog, "profile: %s is damaged and could not be kept aside (%s); not replaced", path.c_str(),
                 why.c_str());
    return false;
  }
  LOG_FileLine(kErrorLog, "profile: %s held lines that could not be read; kept as %s", path.c_str(), kept.c_str());
  return true;
}

}  // namespace

std::string profile_path(std::string_view user) {
  const std::string home = user_home(user);
  // A user without a home, or a path over the length limit, gives "", which every caller here
  // treats as failure.
  if (home.empty()) return {};
  std::string path = home + "/.portal";
  if (path.size() > 510) return {};
  return path;
}

// Appends to out rather than replacing it; the reserve allows one record per newline plus one.
bool parse_profile(std::string_view text, std::vector<PortalPanel>& out) {
  std::array<std::string_view, kPortalFieldCount> fields;
  bool whole = true;
  out.reserve(out.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  split(text, '\n', [&out, &fields, &whole](std::string_view line) {
    // A zero byte is damage: the rest of its line is lost, not the lines
    // after it.
    if (const size_t nul = line.find('\0'); nul != std::string_view::npos) {
      line = line.substr(0, nul);
      whole = false;
    }
    // Lines of only spaces, tabs and carriage returns are skipped without marking damage,
    // including the empty field after the file's last newline.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank
    size_t n = 0;
    // Fields past the 40th are dropped silently; n counts only the fields kept.
    split(line, '\t', [&fields, &n](std::string_view f) {
      if (n < fields.size()) fields[n++] = f;
    });
    // Fewer than 7 fields cannot fill the fixed columns, so the line is dropped and the text
    // counts as damaged. A line of 7 to 39 fields leaves the remaining spare and parameter texts
    // missing.
    if (n < 7) {
      whole = false;
      return;
    }
    PortalPanel& p = out.emplace_back();
    p.id = to_int32(fields[0]);
    p.module.emplace(fields[1]);
    p.order.emplace(fields[2]);
    p.x = to_int32(fields[3]);
    p.y = to_int32(fields[4]);
    p.width = to_int32(fields[5]);
    p.height = to_int32(fields[6]);
    // Fields 7 to 19 fill spare[0..12] and fields 20 to 39 fill params[0..19]; field 20, for
    // example, is params[0].
    for (size_t i = 7; i < n; ++i) {
      if (i < 7 + kPortalSpareCount) p.spare[i - 7].emplace(fields[i]);
      else p.params[i - 7 - kPortalSpareCount].emplace(fields[i]);
    }
  });
  return whole;
}

std::string format_panel(const PortalPanel& panel) {
  std::vector<std::string> texts;
  texts.reserve(2 + kPortalSpareCount + kPortalParamCount);
  texts.push_back(clean(panel.module));
  texts.push_back(clean(panel.order));
  for (const auto& s : panel.spare) texts.push_back(clean(s));
  for (const auto& s : panel.params) texts.push_back(clean(s));

  const std::string numbers[] = {std::to_string(panel.id), std::to_string(panel.x), std::to_string(panel.y),
                                 std::to_string(panel.width), std::to_string(panel.height)};
  size_t fixed = kPortalFieldCount;  // 39 tabs and the line end
  for (const auto& n : numbers) fixed += n.size();
  size_t total = fixed;
  for (const auto& t : texts) total += t.size();
  // Too long: cut the longest texts to one common length, the largest that
  // lets the line fit, so every setting keeps as much as it can.
  if (total > kPortalMaxLine) {
    // The min keeps the subtraction from wrapping; a budget of 0 empties every text.
    const size_t budget = kPortalMaxLine - std::min(fixed, kPortalMaxLine);
    size_t low = 0;
    size_t high = kPortalMaxLine;
    while (low < high) {
      const size_t cap = (low + high + 1) / 2;
      size_t sum = 0;
      for (const auto& t : texts) sum += std::min(t.size(), cap);
      if (sum <= budget) low = cap;
      else high = cap - 1;
    }
    for (auto& t : texts) cut_utf8(t, low);
  }

  // Column order: id, module, order, x, y, width, height, then the 13 spares and the 20
  // parameters.
  std::string line = numbers[0] + "\t" + texts[0] + "\t" + texts[1];
  for (int i = 1; i < 5; ++i) line += "\t" + numbers[i];
  for (size_t i = 2; i < texts.size(); ++i) {
    line += '\t';
    line += texts[i];
  }
  line += '\n';
  return line;
}

long panel_order(const PortalPanel& panel) {
  if (!panel.order) return 0;
  return MSTR_ToLong(std::string_view(*panel.order));
}

}  // namespace portal

int portal_profile_init(std::optional<std::string_view> user, PortalProfile* profile) {
  if (!profile) return -1;
  *profile = PortalProfile{};
  // The profile is reset before the user is checked, so a failed init leaves ready false and later
  // loads and saves return without touching any file.
  if (!user || user->empty()) return -1;
  profile->user = std::string(*user);
  profile->panels.reserve(32);
  profile->ready = true;
  return 0;
}

int portal_profile_load(PortalProfile* profile, int lock) {
  // Without a ready profile or a path, lock 1 gets -1, which callers treat as a failed lock, and
  // lock 0 gets 0.
  if (!profile || !profile->ready) return lock == 1 ? -1 : 0;
  const std::string path = portal::profile_path(profile->user);
  if (path.empty()) return lock == 1 ? -1 : 0;
  struct stat st {};
  // Any lstat failure, a missing file included, leads to a copy of the default profile with mode
  // 0600 before reading.
  if (::lstat(path.c_str(), &st) != 0) MFILE_Copy(portal::kDefaultProfile, path, 0, 0600);
  std::string buffer;
  long length = 0;
  int fd = 0;
  if (lock == 1) {
    fd = MFILE_LockRW(path, buffer, length, 1);
    if (fd < 0) return fd;
  } else {
    MFILE_Read(path, buffer, length, 1);
  }
  const size_t before = profile->panels.size();
  if (length > 0 && !portal::parse_profile(buffer, profile->panels)) profile->damaged = true;
  // When parsing added no panel (an empty file, or only blank or short lines), one layout record
  // with id 0 and empty module and order is added, so the profile has a record to save.
  if (profile->panels.size() == before) {
    PortalPanel layout;
    layout.module = std::string();
    layout.order = std::string();
    profile->panels.push_back(std::move(layout));
  }
  return fd;
}

int portal_profile_save(const PortalProfile* profile, int fd) {
  // -1 is the failed-lock result of portal_profile_load with lock 1.
  if (!profile || fd == -1) return -1;
  const std::string path = portal::profile_path(profile->user);
  if (path.empty()) return -1;
  // A damaged file is replaced only after its old content was kept aside, so unreadable lines are
  // not lost by a rewrite.
  if (profile->damaged && !portal::keep_damaged(path, fd)) return -1;
  std::string text;
  // The whole text is built before anything is written, so the file is replaced in one step.
  for (const auto& p : profile->panels) text += portal::format_panel(p);
  if (const platform::Status st = platform::replace_locked_file(fd, path, text); !st.ok()) {
    const std::string why(st.context());
    LOG_FileLine(portal::kErrorLog, "profile: cannot save: %s", why.c_str());
    return -1;
  }
  return 0;
}

int portal_profile_free(PortalProfile* profile) {
  if (profile) *profile = PortalProfile{};
  return -1;
}

int portal_profile_has_id(const PortalProfile* profile, int32_t id) {
  if (!profile) return 0;
  return std::any_of(profile->panels.begin(), profile->panels.end(),
                     [id](const PortalPanel& p) { return p.id == id; })
             ? 1
             : 0;
}

int portal_profile_append(PortalProfile* profile, const PortalPanel& panel, int check) {
  if (!profile) return -1;
  // With check 1 an id already present is not appended: duplicate becomes 1 and 1 is returned.
  // Only this line ever sets duplicate; nothing here resets it to 0.
  if (check == 1 && portal_profile_has_id(profile, panel.id)) {
    profile->duplicate = 1;
    return 1;
  }
  // Capacity grows in steps of 32 records.
  if (profile->panels.size() == profile->panels.capacity()) profile->panels.reserve(profile->panels.size() + 32);
  profile->panels.push_back(panel);
  return 0;
}

int32_t portal_new_panel_id(const PortalProfile* profile) {
  // Drawn from the system's random source: a generator seeded with the
  // time would give every request of the same second the same sequence, and
  // so hand a just-deleted panel's id to the next new panel.
  for (;;) {
    uint32_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
      ::srandom(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(::getpid()));
      bits = static_cast<uint32_t>(::random());
    }
    // Masking the top bit keeps the id non-negative; the loop draws again on 0 or on an id already
    // among the loaded panels.
    const auto id = static_cast<int32_t>(bits & 0x7fffffff);
    // 0 is the layout record's id: never hand it out to a panel.
    if (id != 0 && !portal_profile_has_id(profile, id)) return id;
  }
}

int portal_panel_add(PortalProfile* profile, PortalPanel& panel) {
  if (!profile) return -1;
  // LockedFile holds the descriptor from the load, so the lock lasts through the save until the
  // function returns.
  const platform::LockedFile file(portal_profile_load(profile, 1));
  if (!file.valid()) return -1;
  // The id is drawn against the panels just read under the lock and is written into the caller's
  // panel as well.
  panel.id = portal_new_panel_id(profile);
  portal_profile_append(profile, panel, 1);
  // Nothing is saved when the append refused the id; the function then returns the duplicate flag,
  // 1.
  if (profile->duplicate == 0 && portal_profile_save(profile, file.fd()) != 0) return -1;
  return profile->duplicate;
}

int portal_panel_delete(PortalProfile* profile, int32_t id) {
  // Ids below 1 are refused, so the layout record (id 0) cannot be deleted here.
  if (!profile || id < 1) return -1;
  const platform::LockedFile file(portal_profile_load(profile, 1));
  if (!file.valid()) return -1;
  auto& panels = profile->panels;
  // The last record takes the place of a deleted one; the moved record is
  // not tested again.
  for (size_t i = 0; i < panels.size(); ++i) {
    if (panels[i].id != id) continue;
    // Deleting B from A, B, C, D moves D into B's slot, leaving A, D, C.
    if (i != panels.size() - 1) panels[i] = std::move(panels.back());
    panels.pop_back();
  }
  return portal_profile_save(profile, file.fd());
}

int portal_panel_update(PortalProfile* profile, const PortalPanel* panel) {
  if (!profile || !panel) return -1;
  const platform::LockedFile file(portal_profile_load(profile, 1));
  if (!file.valid()) return -1;
  // Only the first record with the id changes, and only module, order, position and size; spares
  // and parameters keep the file's values. An id not found still leads to a save of the unchanged
  // list.
  for (auto& p : profile->panels) {
    if (p.id != panel->id) continue;
    p.module = panel->module;
    p.order = panel->order;
    p.x = panel->x;
    p.y = panel->y;
    p.width = panel->width;
    p.height = panel->height;
    break;
  }
  return portal_profile_save(profile, file.fd());
}

OptStr portal_panel_param(const PortalPanel* panel, OptStr key) {
  if (!panel || !key) return std::nullopt;
  for (const auto& param : panel->params) {
    if (!param) continue;
    const size_t eq = param->find('=');
    if (eq == std::string::npos) continue;
    // The first key->size() bytes of each "name=value" text are compared with key, so key "col"
    // matches "color=red" and gives "red"; texts without "=" are skipped. The view returned points
    // into the panel's text.
    if (MSTR_NCmp(std::string_view(*param), key, key->size()) == 0)
      return std::string_view(*param).substr(eq + 1);
  }
  return std::nullopt;
}
