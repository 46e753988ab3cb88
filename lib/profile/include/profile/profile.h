// The user's portal profile: the file ".portal" in the home directory, one
// line per panel plus a layout record (id 0) naming the page layout.
//
// Line format: 40 tab-separated fields: id, module, order, x, y, width,
// height, 13 spare texts kept as they are, 20 parameters ("name=value").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mstr.h"

inline constexpr int kPortalSpareCount = 13;
inline constexpr int kPortalParamCount = 20;
inline constexpr int kPortalFieldCount = 7 + kPortalSpareCount + kPortalParamCount;
// Longest line of the file, line end included.
inline constexpr size_t kPortalMaxLine = 2047;
// Longest parameter text taken from a request.
inline constexpr size_t kPortalMaxParam = 255;

using PortalText = std::optional<std::string>;

struct PortalPanel {
  int32_t id = 0;
  PortalText module;
  PortalText order;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::array<PortalText, kPortalSpareCount> spare;
  std::array<PortalText, kPortalParamCount> params;
};

struct PortalProfile {
  std::string user;
  std::vector<PortalPanel> panels;  // file order
  int duplicate = 0;                // set by an append that found the id present
  bool ready = false;               // initialised and not yet freed
  // The file loaded held lines that could not be read (a line too short to
  // be a record, a zero byte): it is kept aside before a save replaces it.
  bool damaged = false;
};

int portal_profile_init(std::optional<std::string_view> user, PortalProfile* profile);
// Reads the file into the profile (created from /webmail/etc/def_portal when
// missing). With lock 1 returns the descriptor of the file, open under an
// exclusive lock (negative when that failed); with lock 0 returns 0.
int portal_profile_load(PortalProfile* profile, int lock);
// Replaces the whole file held under lock by `fd` (from portal_profile_load
// with lock 1): the new content is written beside it, synced and renamed
// into place, so a failed save (a full disk) leaves the old file as it was.
// A damaged file is first kept as ".portal.damaged-<YYYYmmddHHMMSS>" beside
// it (never over an older copy) and logged. 0, or -1 when nothing was
// written (logged to error.log).
int portal_profile_save(const PortalProfile* profile, int fd);
int portal_profile_free(PortalProfile* profile);
int portal_profile_has_id(const PortalProfile* profile, int32_t id);
int portal_profile_append(PortalProfile* profile, const PortalPanel& panel, int check);
int32_t portal_new_panel_id(const PortalProfile* profile);
// Changes of one panel, each a read-change-write under the file's lock:
// 0 when saved (add: 1 when the drawn id was taken), -1 when the file could
// not be locked or written (the change is then not stored).
int portal_panel_add(PortalProfile* profile, PortalPanel& panel);
int portal_panel_delete(PortalProfile* profile, int32_t id);
int portal_panel_update(PortalProfile* profile, const PortalPanel* panel);
// The value of the panel's first parameter whose name begins with `key`.
OptStr portal_panel_param(const PortalPanel* panel, OptStr key);

namespace portal {

// The path of the user's profile file, or "" for an invalid user.
std::string profile_path(std::string_view user);
// Splits file text into panels. Blank lines are skipped; a zero byte ends
// its own line; a line of fewer than 7 fields is skipped. False when the
// text held anything that could not be read (a zero byte, a short line).
bool parse_profile(std::string_view text, std::vector<PortalPanel>& out);
// One record as its file line, "\n" included. Tabs, line breaks and zero
// bytes in texts become spaces, and texts are cut (longest first, on
// character boundaries) so the line never exceeds kPortalMaxLine bytes.
std::string format_panel(const PortalPanel& panel);
// Decimal value of an order text (missing or empty: 0).
long panel_order(const PortalPanel& panel);

}  // namespace portal
