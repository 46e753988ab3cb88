// The module table: every panel kind of the start page, in catalogue order,
// with what the page and deskfeed need to know of it. Fixed at compile time.
//
// Adding a module: one source file in modules/ with its renderer(s), one row
// in module_table.cpp, one template in templates/default/.
#pragma once

#include <span>
#include <string_view>

#include "platform/request.h"
#include "profile/profile.h"

// A renderer draws one module's content; `panel` is null in deskfeed.
// Returns 0 when drawn, negative when nothing is drawn (after portal_fatal
// the request has ended).
using PortalRenderer = int (*)(platform::Request& rq, const PortalPanel* panel);

// What a module needs before the page offers it.
struct ModuleNeeds {
  bool group = false;     // the platform switch $IF_GROUP
  bool online = false;    // the platform switch $IF_ONLINE
  bool calendar = false;  // $IF_CALENDAR and the level's privilege 0x10000
  bool priv_20000 = false;
  bool priv_8000 = false;
};

struct PortalModule {
  std::string_view name;         // catalogue name, as kept in .portal
  long switch_number;            // $swModule
  bool configurable;             // has settings ($ifHaveConf)
  bool single;                   // offered only while not on the page
  ModuleNeeds needs;
  PortalRenderer panel;          // the panel renderer; null: not built
  std::string_view feed_cmd;     // deskfeed's cmd, or empty
  PortalRenderer feed;           // deskfeed's renderer (called with no panel)
  std::string_view template_name;
};

// The twelve module kinds, in catalogue order.
std::span<const PortalModule> portal_modules();
// The module deskfeed renders for `cmd` (exact, case-sensitive), or null
// when no built module answers it.
const PortalModule* feed_module(std::string_view cmd);
