#include "portal/commands.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "portal/page.h"
#include "modules/render.h"
#include "platform/cgi.h"
#include "platform/config.h"
#include "platform/files.h"
#include "platform/oml.h"
#include "platform/output.h"
#include "platform/log.h"

namespace {

int32_t number(OptStr text) {
  const long v = MSTR_ToLong(text);
  return static_cast<int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

PortalText text_or_empty(OptStr text) { return std::string(text.value_or("")); }

// A panel of module `type`, order `order` and the geometry of the request
// (missing texts empty, missing numbers 0).
PortalPanel panel_from_form(const platform::Request& rq) {
  PortalPanel panel;
  panel.module = text_or_empty(MCGI_VarStrGet(rq, "type", 0));
  panel.order = text_or_empty(MCGI_VarStrGet(rq, "order", 0));
  panel.x = number(MCGI_VarStrGet(rq, "x", 0));
  panel.y = number(MCGI_VarStrGet(rq, "y", 0));
  panel.width = number(MCGI_VarStrGet(rq, "width", 0));
  panel.height = number(MCGI_VarStrGet(rq, "height", 0));
  return panel;
}

// A change that could not be stored is logged, and the page drawn after it
// tells the user.
void note_save(PortalPage& page, int result, std::string_view cmd) {
  if (result >= 0) return;
  page.save_failed = true;
  LOG_FileLine("/webmail/log/error.log", "deskview: %.*s for %s could not be saved",
               static_cast<int>(cmd.size()), cmd.data(), page.rq.session().user_id.c_str());
}

// Draws the page from a freshly initialised profile.
int redraw(PortalPage& page, PortalProfile* profile) {
  portal_profile_free(profile);
  portal_profile_init(page.rq.session().user_id, profile);
  portal_page_show(page, profile);
  portal_profile_free(profile);
  return 0;
}

// How a command that changes the page is answered. Answering with the page
// itself leaves a browser at the address the form was sent to, and a reload
// sends the form again (a second panel, a second removal). So the answer
// depends on who asks, told by the Accept header:
//  - a browser sending a form (Accept names text/html) is sent on to the
//    page: 303 See Other to "deskview?cmd=show", with "saveerror=1" when the
//    change could not be stored (the page reads it and shows its notice) and
//    "#panel-<id>" naming the panel the change was about; the browser loads
//    the page with GET, and a reload only draws it again;
//  - the page's script (Accept names text/plain and not text/html) uses
//    only the outcome: 204 No Content when stored, 500 with one line when
//    not, and no page;
//  - any other client (a program reading the answer) gets the page, drawn
//    from a fresh read of the file.
// The exit status is 0 in every case.
enum class ChangeAnswer { kPage, kRedirect, kOutcome };

ChangeAnswer change_answer(const platform::Request& rq) {
  if (platform::accepts_media(rq, "text/html")) return ChangeAnswer::kRedirect;
  if (platform::accepts_media(rq, "text/plain")) return ChangeAnswer::kOutcome;
  return ChangeAnswer::kPage;
}

// Sends the browser to the start page; `query` and `fragment` are appended
// as they are (the callers make them of fixed texts and numbers).
void redirect_to_page(std::string_view query, std::string_view fragment) {
  std::string location = platform::conf_text("CGI_BASE") + "/deskview?cmd=show";
  location += query;
  location += fragment;
  platform::out_header("Status: 303 See Other\r\nLocation: " + location + "\r\nCache-Control: no-store\r\n\r\n");
}

// Ends a change command: `panel_id` is the panel the change was about (0
// for none), which the browser's page scrolls to.
int answer_change(PortalPage& page, PortalProfile* profile, int32_t panel_id = 0) {
  switch (change_answer(page.rq)) {
    case ChangeAnswer::kRedirect:
      redirect_to_page(page.save_failed ? "&saveerror=1" : "",
                       panel_id > 0 && !page.save_failed ? "#panel-" + std::to_string(panel_id) : "");
      break;
    case ChangeAnswer::kOutcome:
      if (page.save_failed) {
        platform::out_header(
            "Status: 500 Internal Server Error\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Cache-Control: no-store\r\n\r\n");
        platform::out_write("Your change could not be saved.\n");
      } else {
        platform::out_header("Status: 204 No Content\r\nCache-Control: no-store\r\n\r\n");
      }
      break;
    case ChangeAnswer::kPage:
      return redraw(page, profile);
  }
  portal_profile_free(profile);
  return 0;
}

// The order number of a panel added now: a new panel goes to the top of the
// first column, where the user sees it first, in every layout. That is an
// order below every panel's and a multiple of 6, which leaves 0 when divided
// by 1, 2 or 3 columns (negative multiples of 6 too).
long new_panel_order(const PortalProfile& profile) {
  bool any = false;
  long lowest = 0;
  for (const auto& p : profile.panels) {
    if (p.id == 0) continue;
    const long order = std::clamp<long>(portal::panel_order(p), INT32_MIN + 12L, INT32_MAX);
    lowest = any ? std::min(lowest, order) : order;
    any = true;
  }
  if (!any) return 0;
  const long below = lowest - 1;
  return (below >= 0 ? below / 6 : -((-below + 5) / 6)) * 6;  // rounded down to a multiple of 6
}

struct Command {
  std::string_view name;
  int (*run)(PortalPage&, PortalProfile*);
};

constexpr Command kCommands[] = {
    {"show", portal_cmd_show},         {"showadd", portal_cmd_showadd},
    {"showconfpanel", portal_cmd_show}, {"addpanel", portal_cmd_addpanel},
    {"delpanel", portal_cmd_delpanel}, {"updpanel", portal_cmd_updpanel},
    {"setconf", portal_cmd_setconf},   {"getconf", portal_cmd_getconf},
    {"setlayout", portal_cmd_setlayout},
};

bool changes_profile(std::string_view cmd) {
  return cmd == "addpanel" || cmd == "delpanel" || cmd == "updpanel" || cmd == "setconf" || cmd == "setlayout";
}

int command_not_found(platform::Request& rq) {
  portal::error_answer(rq, "Command not found!");
  return -1;
}

}  // namespace

int portal_cmd_show(PortalPage& page, PortalProfile* profile) {
  // Set by the redirect after a change that could not be stored.
  if (MCGI_VarStrGet(page.rq, "saveerror", 0) == "1") page.save_failed = true;
  portal_page_show(page, profile);
  portal_profile_free(profile);
  return 0;
}

int portal_cmd_showadd(PortalPage& page, PortalProfile* profile) {
  platform::Request& rq = page.rq;
  const OML_Decl kDecls[] = {
      {"$ifNotDup", OML_INT, "2"},
      {"$szModule", OML_STRING, ""},
      {"$lpModule", OML_LOOP, ""},
      {"$swModule", OML_SWITCH, "0"},
      {"$usermail", OML_STRING, ""},
  };
  OML_Handle handle;
  if (!portal::open_template(rq, "portal_addpanel.dat", 1, handle, kDecls)) {
    return 0;
  }
  form_setdefault(rq, handle.get());
  portal_profile_load(profile, 0);
  OML_StrSet(handle.get(), "$usermail", rq.session().user_id);
  portal_module_filter(page, handle.get());
  // Ours, after the page's own variables: the order the add forms send.
  OML_VarbAppend(handle.get(), "$nNewOrder", OML_INT, "0");
  OML_IntSet(handle.get(), "$nNewOrder", new_panel_order(*profile));
  auto& catalogue = page.catalogue;
  for (auto& row : catalogue)
    for (const auto& p : profile->panels)
      if (MSTR_Cmp(row.module->name, p.module ? OptStr(*p.module) : std::nullopt) == 0) row.on_page = true;

  const OML_LoopFill fills[] = {{"$lpModule", [&catalogue](OML_Template* h, OML_State& state) {
                                   for (auto& row : catalogue) {
                                     if (!row.renderer || (row.module->single && row.on_page)) continue;
                                     OML_StrSet(h, "$szModule", row.module->name);
                                     OML_IntSet(h, "$swModule", row.module->switch_number);
                                     row.on_page = true;
                                     OML_Execute(h, state);
                                   }
                                 }}};
  (void)OML_Run(handle.get(), fills);  // a page that fails midway has written what it could
  OML_Close(handle);
  portal_profile_free(profile);
  return 0;
}

int portal_cmd_addpanel(PortalPage& page, PortalProfile* profile) {
  PortalPanel panel = panel_from_form(page.rq);
  note_save(page, portal_panel_add(profile, panel), "addpanel");
  return answer_change(page, profile, panel.id);
}

int portal_cmd_delpanel(PortalPage& page, PortalProfile* profile) {
  const OptStr lmid = MCGI_VarStrGet(page.rq, "lmid", 0);
  if (!lmid || lmid->empty()) return answer_change(page, profile);
  // Ids below 1 name no panel (0 is the layout record): nothing changes.
  if (const int32_t id = number(lmid); id >= 1) note_save(page, portal_panel_delete(profile, id), "delpanel");
  return answer_change(page, profile);
}

int portal_cmd_updpanel(PortalPage& page, PortalProfile* profile) {
  PortalPanel panel = panel_from_form(page.rq);
  panel.id = number(MCGI_VarStrGet(page.rq, "lmid", 0));
  note_save(page, portal_panel_update(profile, &panel), "updpanel");
  return answer_change(page, profile, panel.id);
}

int portal_cmd_setconf(PortalPage& page, PortalProfile* profile) {
  const platform::Request& rq = page.rq;
  PortalPanel panel;
  panel.id = static_cast<int32_t>(std::clamp<long>(MCGI_VarIntGet(rq, "lmid", nullptr), INT32_MIN, INT32_MAX));
  panel.module = std::string();
  panel.order = std::string();
  size_t filled = 0;
  const int count = MCGI_VarCntGet(rq);
  for (int i = 0; i < count && filled < panel.params.size(); ++i) {
    OptStr name;
    OptStr value;
    if (MCGI_VarEntryGet(rq, i, name, value) != 0 || !name || !value || name->empty()) continue;
    if (*name == "m" || *name == "lmid" || *name == "cmd" || *name == "crumb") continue;
    std::string param = std::string(*name) + "=" + std::string(*value);
    if (param.size() > kPortalMaxParam) param.resize(kPortalMaxParam);
    panel.params[filled++] = std::move(param);
  }
  // Storable variables past the twentieth are dropped.
  for (size_t i = filled; i < panel.params.size(); ++i) panel.params[i] = std::string();

  platform::LockedFile file(portal_profile_load(profile, 1));
  int saved = -1;
  if (file.valid()) {
    bool found = false;
    for (auto& p : profile->panels) {
      if (p.id != panel.id) continue;
      p.params = panel.params;
      found = true;
      break;
    }
    if (!found) (void)portal_profile_append(profile, panel, 0);  // no duplicate check: cannot refuse
    saved = portal_profile_save(profile, file.fd());
    file.unlock();
  }
  note_save(page, saved, "setconf");
  return answer_change(page, profile, panel.id);
}

int portal_cmd_getconf(PortalPage& page, PortalProfile* profile) {
  const platform::Request& rq = page.rq;
  portal_profile_load(profile, 0);
  // The settings are the user's own texts, printed as they are: plain text,
  // which a browser must not take for a page.
  platform::out_header("Pragma: no-cache\r\nCache-Control: no-cache\r\nContent-Type: text/plain; charset=" +
                       std::string(platform::out_charset()) + "\r\nX-Content-Type-Options: nosniff\r\n\r\n");
  const OptStr showall = MCGI_VarStrGet(rq, "showall", 0);
  const bool all = showall && !showall->empty() && showall->front() == '1';
  for (const auto& p : profile->panels) {
    bool listed = all;
    int position = 0;
    while (!listed) {
      const OptStr v = MCGI_VarStrMGet(rq, "lmid", position, 0);
      if (!v) break;
      listed = number(v) == p.id;
    }
    if (!listed) continue;
    std::string line = std::to_string(p.id);
    for (const auto& param : p.params) {
      line += '\t';
      if (param) line += *param;
    }
    line += '\n';
    platform::out_write(line);
  }
  portal_profile_free(profile);
  return 0;
}

int portal_cmd_setlayout(PortalPage& page, PortalProfile* profile) {
  const platform::Request& rq = page.rq;
  const std::string layout(MCGI_VarStrGet(rq, "layout", 0).value_or(""));
  platform::LockedFile file(portal_profile_load(profile, 1));
  int saved = -1;
  if (file.valid()) {
    for (auto& p : profile->panels) {
      if (p.id != 0) continue;
      p.module = layout;
      break;
    }
    int at_lmid = 0, at_order = 0, at_x = 0, at_y = 0, at_w = 0, at_h = 0;
    for (;;) {
      const OptStr lmid = MCGI_VarStrMGet(rq, "lmid", at_lmid, 0);
      if (!lmid) break;
      const OptStr order = MCGI_VarStrMGet(rq, "order", at_order, 0);
      const int32_t x = number(MCGI_VarStrMGet(rq, "x", at_x, 0));
      const int32_t y = number(MCGI_VarStrMGet(rq, "y", at_y, 0));
      const int32_t w = number(MCGI_VarStrMGet(rq, "width", at_w, 0));
      const int32_t h = number(MCGI_VarStrMGet(rq, "height", at_h, 0));
      const int32_t id = number(lmid);
      for (auto& p : profile->panels) {
        if (p.id != id) continue;
        p.order = order ? PortalText(std::string(*order)) : std::nullopt;
        p.x = x;
        p.y = y;
        p.width = w;
        p.height = h;
        break;
      }
    }
    saved = portal_profile_save(profile, file.fd());
    file.unlock();
  }
  note_save(page, saved, "setlayout");
  return answer_change(page, profile);
}

int deskview_main(platform::Request& rq) {
  if (MCGI_VarStrGet(rq, "sleep", 0) && MCGI_VarIntGet(rq, "sleep", nullptr) == 1) portal::debug_pause();
  if (user_login(rq, 0) == 0) return 0;
  portal::use_display_charset(rq);
  const OptStr cmd = MCGI_VarStrGet(rq, "cmd", 0);
  if (cmd && (*cmd == "chadd" || *cmd == "chdel") && MCGI_CrumbCheck(rq, 0) != 1) return 0;
  // Commands that change the page must come from the user's own page: a
  // link or form on another site cannot know the session's crumb.
  if (cmd && changes_profile(*cmd) && MCGI_CrumbCheck(rq, 0) != 1) return 0;
  PortalPage page{rq};
  PortalProfile profile;
  portal_profile_init(rq.session().user_id, &profile);
  if (!cmd) {
    // A browser that lands on the program's bare address (a bookmark, an
    // address typed in, a form's address reloaded) is sent on to the page.
    // Other requests without a command keep the answer programs read:
    // "Command not found!" with exit status -1.
    if (rq.env.method == "GET" && platform::accepts_media(rq, "text/html")) {
      redirect_to_page("", "");
      return 0;
    }
    return command_not_found(rq);
  }
  for (const auto& c : kCommands)
    if (MSTR_Cmp(cmd, c.name) == 0) return c.run(page, &profile);
  return command_not_found(rq);
}
