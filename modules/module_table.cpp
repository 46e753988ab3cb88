/*
 * Holds the start page's twelve module rows as one constant array. portal_modules hands out the
 * whole table in row order, so FORWARD (switch 12) comes before the calendars (9 to 11).
 * feed_module scans the same rows for deskfeed's command.
 */
#include "modules/module_table.h"

#include "modules/forward_panel.h"
#include "modules/calendar.h"
#include "modules/capacity.h"
#include "modules/mbox_info.h"
#include "modules/msg_lister.h"
#include "modules/rss_lister.h"
#include "modules/user_log.h"
#include "modules/virus_statistic.h"

namespace {

// Each needs set turns on one ModuleNeeds flag and leaves the rest false.
constexpr ModuleNeeds kNone{};
constexpr ModuleNeeds kGroup{.group = true};
constexpr ModuleNeeds kOnline{.online = true};
constexpr ModuleNeeds kCalendar{.calendar = true};
constexpr ModuleNeeds kPriv8000{.priv_8000 = true};

// A module that is not built has no renderer and counts as not available.
constexpr PortalModule kModules[] = {
    // name, switch, configurable, single, needs, panel renderer, deskfeed cmd, deskfeed renderer, template
    {"VIRUS_STATISTIC", 1, false, true, kOnline, virus_statistic_render, "", nullptr, "portal_virusstat_xml.dat"},
    {"USER_LOG", 2, false, true, kNone, user_log_render, "alllogininfo", user_log_feed_render, "portal_userlog_xml.dat"},
    {"RSS_LISTER", 3, true, false, kPriv8000, rss_lister_render, "", nullptr, "portal_rsslist_xml.dat"},
    {"MSG_LISTER", 4, true, false, kNone, msg_list_render, "msg_list", msg_list_feed_render, "portal_msglist_xml.dat"},
    {"ADB_STATISTIC", 5, false, true, kNone, nullptr, "adbrank", nullptr, "portal_adbrank_xml.dat"},
    {"ALL_MBOX_INFO", 6, false, true, kNone, mbox_info_render, "allmboxinfo", mbox_info_feed_render, "portal_allboxinfo_xml.dat"},
    {"ANNOUNCE_BOARD", 7, false, true, kGroup, nullptr, "announceboard", nullptr, "portal_ann_xml.dat"},
    {"CAPACITY", 8, false, true, kNone, capacity_render, "capacity", capacity_feed_render, "portal_capacity_xml.dat"},
    {"FORWARD", 12, false, true, kNone, forward_render, "forward", forward_render, "portal_forward_xml.dat"},
    {"CALENDAR_TODAY", 9, true, true, kCalendar, calendar_render, "calendar_today", calendar_feed_render, "portal_calendar_xml.dat"},
    {"CALENDAR_BOOKS", 10, true, true, kCalendar, calendar_render, "", nullptr, "portal_calendar_xml.dat"},
    {"CALENDAR_BOOKED", 11, true, true, kCalendar, calendar_render, "", nullptr, "portal_calendar_xml.dat"},
};
// A row added or dropped breaks the count of twelve that the header promises, and stops the build
// here.
static_assert(std::size(kModules) == 12);

}  // namespace

std::span<const PortalModule> portal_modules() { return kModules; }

const PortalModule* feed_module(std::string_view cmd) {
  // An empty cmd is refused first, so rows with no deskfeed command (VIRUS_STATISTIC, RSS_LISTER,
  // the booking calendars) can never match.
  if (cmd.empty()) return nullptr;
  // Rows with a command but no feed renderer (adbrank, announceboard) are passed over, so those
  // commands give null.
  for (const auto& m : kModules)
    if (m.feed && m.feed_cmd == cmd) return &m;
  return nullptr;
}
