#include "page.h"

#include <errno.h>  // program_invocation_short_name

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "modules/render.h"
#include "platform/cgi.h"
#include "platform/config.h"
#include "platform/kept_output.h"
#include "platform/output.h"
#include "platform/privilege.h"
#include "platform/root.h"

namespace {

constexpr std::array<PortalLayout, 5> kLayouts = {{
    {"Layout", 1, {1, 2, 2, 2, 2, 2, 2}},
    {"TwoColLayout", 2, {2, 1, 2, 2, 2, 1, 2}},
    {"BalanceLayout", 2, {2, 2, 1, 2, 2, 1, 2}},
    {"RightTwoColLayout", 2, {2, 2, 2, 1, 2, 1, 2}},
    {"ThreeColLayout", 3, {2, 2, 2, 2, 1, 1, 1}},
}};

constexpr std::string_view kLayoutSwitches[7] = {"$ifLayout",         "$ifTwoColLayout",     "$ifBalanceLayout",
                                                 "$ifRightTwoColLayout", "$ifThreeColLayout", "$ifColTwo",
                                                 "$ifColThree"};

bool switch_on(const OML_Template* handle, std::string_view name) {
  const OML_Var* v = FindVariable(handle, name);
  return v && v->type == OML_IF && v->value == 1;
}

// Kept pages: "/webmail/tmp/pages".
constexpr std::string_view kKeptPages = "pages";

// The page as a whole is kept (platform/kept_output.h) once drawn, so that
// a later request with nothing changed sends it without reading the
// profile or drawing a panel. Its key holds every value of the request that
// the page or a panel may be drawn by: the request's query, the session,
// the user's preferences and the host's settings, the standard variables,
// the time zone and where the zone files lie, and the user's date (panels
// show the day, never the time of day). Its files are the profile, the
// page's templates, the configuration the privileges and the panels read,
// and what each panel says it was drawn from (portal::draw_panel). Only
// the page as first shown (a GET of "cmd=show") is kept; a page that tells
// of a failed save is drawn.
std::optional<platform::KeptOutput> kept_page(const PortalPage& page) {
  platform::Request& rq = page.rq;
  const Session& session = rq.session();
  if (page.save_failed || rq.env.method != "GET" || rq.home().empty() ||
      MSTR_Cmp(MCGI_VarStrGet(rq, "cmd", 0), std::string_view("show")) != 0)
    return std::nullopt;
  std::string key;
  key.reserve(1536);
  const auto field = [&key](std::string_view s) { platform::key_field(key, s); };
  const char* tz = std::getenv("TZ");
  const char* tzdir = std::getenv("TZDIR");  // where the zone files are
  const Preference& pref = rq.preference();
  const GlobalIni& settings = rq.settings();
  for (const std::string_view s :
       {std::string_view(rq.env.query), std::string_view(session.user_id), std::string_view(session.template_dir),
        std::string_view(session.domain), std::string_view(session.mail_address), std::string_view(session.crumb),
        std::string_view(rq.home()), std::string_view(pref.charset), std::string_view(pref.lang),
        std::string_view(pref.timezone), std::string_view(settings.default_charset),
        std::string_view(settings.timezone), platform::out_charset(), std::string_view(tz ? tz : "-"),
        std::string_view(tzdir ? tzdir : "-")})
    field(s);
  for (const long n : {static_cast<long>(session.level_word), static_cast<long>(session.option_page),
                       static_cast<long>(pref.option), static_cast<long>(settings.max_dup_scan),
                       static_cast<long>(ReadUserLevel(session.user_id)), rq.signed_in ? 1L : 0L})
    field(std::to_string(n));
  field(portal::user_date(rq));
  if (!OML_SharedKey(form_standard_vars(rq).get(), key)) return std::nullopt;
  std::vector<std::string> inputs = {
      portal::profile_path(session.user_id),
      platform::resolve_path(rq.template_path("portal.dat")),
      platform::resolve_path(rq.template_path("portal_panel.dat")),
      platform::resolve_path(platform::kAppConf),
      platform::resolve_path(platform::kLevelConf),
  };
  if (inputs.front().empty()) return std::nullopt;
  return std::optional<platform::KeptOutput>(
      std::in_place, kKeptPages, std::string("show\n") + program_invocation_short_name + "\n" + rq.home(),
      std::move(key), std::move(inputs));
}

// The files a drawn page's panels named, each once (as first stamped: one
// that changed between two panels is then seen to have changed).
std::vector<platform::InputStamp> panel_files(std::vector<platform::InputStamp> files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const platform::InputStamp& a, const platform::InputStamp& b) { return a.path < b.path; });
  files.erase(std::unique(files.begin(), files.end(),
                          [](const platform::InputStamp& a, const platform::InputStamp& b) { return a.path == b.path; }),
              files.end());
  return files;
}

}  // namespace

const std::array<PortalLayout, 5>& portal_layouts() { return kLayouts; }

ModuleCatalogue portal_catalogue() {
  ModuleCatalogue rows{};
  const auto modules = portal_modules();
  for (size_t i = 0; i < rows.size() && i < modules.size(); ++i) {
    rows[i].module = &modules[i];
    rows[i].renderer = modules[i].panel;
  }
  return rows;
}

int portal_panel_compare(const PortalPanel& a, const PortalPanel& b) {
  const long oa = portal::panel_order(a);
  const long ob = portal::panel_order(b);
  return oa < ob ? -1 : (oa > ob ? 1 : 0);
}

int portal_module_filter(PortalPage& page, OML_Template* handle) {
  const int level = ReadUserLevel(page.rq.session().user_id);
  const bool group = switch_on(handle, "$IF_GROUP");
  const bool online = switch_on(handle, "$IF_ONLINE");
  const bool calendar = switch_on(handle, "$IF_CALENDAR");
  for (auto& row : page.catalogue) {
    const ModuleNeeds& needs = row.module->needs;
    const bool refused = (needs.group && !group) || (needs.online && !online) ||
                         (needs.calendar && !(calendar && level_priv_check(level, 0x10000))) ||
                         (needs.priv_20000 && !level_priv_check(level, 0x20000)) ||
                         (needs.priv_8000 && !level_priv_check(level, 0x8000));
    if (refused) row.renderer = nullptr;
  }
  return 0;
}

int portal_panel_frame(PortalPage& page, const PortalPanel* panel) {
  if (!panel) return -1;
  const OML_Decl kDecls[] = {
      {"$nErr", OML_SWITCH, "0"},       {"$nID", OML_INT, "0"},         {"$szModule", OML_STRING, ""},
      {"$szOrder", OML_STRING, ""},     {"$nX", OML_INT, "0"},          {"$nY", OML_INT, "0"},
      {"$nWidth", OML_INT, "0"},        {"$nHeight", OML_INT, "0"},     {"$fpContent", OML_CALLBACK, ""},
      {"$ifHaveConf", OML_IF, "2"},     {"$swModule", OML_SWITCH, "0"}, {"$ifConfiguration", OML_IF, "2"},
  };
  OML_Handle handle;
  platform::Request& rq = page.rq;
  if (!portal::open_template(rq, "portal_panel.dat", 3, handle, kDecls)) {
    return -1;
  }
  form_setdefault(rq, handle.get());
  for (const auto& row : page.catalogue) {
    if (MSTR_Cmp(row.module->name, panel->module ? OptStr(*panel->module) : std::nullopt) != 0) continue;
    if (!row.renderer) {
      OML_Close(handle);
      return -1;
    }
    const PortalRenderer renderer = row.renderer;
    OML_FPSet(handle.get(), "$fpContent", [renderer, &rq, panel] { return portal::draw_panel(rq, renderer, panel); });
    OML_IntSet(handle.get(), "$swModule", row.module->switch_number);
    OML_IntSet(handle.get(), "$ifHaveConf", row.module->configurable ? 1 : 2);
    break;
  }
  if (MSTR_Cmp(MCGI_VarStrGet(rq, "cmd", 0), std::string_view("showconfpanel")) == 0)
    OML_IntSet(handle.get(), "$ifConfiguration", portal::configuration_state(rq, panel));
  OML_IntSet(handle.get(), "$nID", panel->id);
  OML_StrSet(handle.get(), "$szModule", panel->module.value_or(""));
  OML_StrSet(handle.get(), "$szOrder", panel->order.value_or(""));
  OML_IntSet(handle.get(), "$nX", panel->x);
  OML_IntSet(handle.get(), "$nY", panel->y);
  OML_IntSet(handle.get(), "$nWidth", panel->width);
  OML_IntSet(handle.get(), "$nHeight", panel->height);
  (void)OML_Run(handle.get());  // a frame that fails midway has written what it could
  OML_Close(handle);
  return 0;
}

int portal_page_show(PortalPage& page, PortalProfile* profile) {
  const OML_Decl kDecls[] = {
      {"$nErr", OML_SWITCH, "0"},
      {"$szLayout", OML_STRING, ""},
      {"$ifLayout", OML_IF, "2"},
      {"$ifTwoColLayout", OML_IF, "2"},
      {"$ifBalanceLayout", OML_IF, "2"},
      {"$ifRightTwoColLayout", OML_IF, "2"},
      {"$ifThreeColLayout", OML_IF, "2"},
      {"$ifColTwo", OML_IF, "2"},
      {"$ifColThree", OML_IF, "2"},
      {"$lpDIV", OML_LOOP, ""},
      {"$fpDIV", OML_CALLBACK, ""},
      {"$ifHaveConf", OML_IF, "2"},
      {"$swModule", OML_SWITCH, "0"},
      {"$ifConfiguration", OML_IF, "2"},
      {"$usermail", OML_STRING, ""},
  };
  platform::Request& rq = page.rq;
  std::optional<platform::KeptOutput> kept = kept_page(page);
  if (kept && kept->replay(nullptr, [] { OML_HeaderPrint(32); })) return 0;
  OML_Handle handle;
  if (!portal::open_template(rq, "portal.dat", 1, handle, kDecls)) {
    return -1;
  }
  // The header goes first: what is kept is the body.
  platform::KeptGather gather;
  struct Gathering {
    platform::Request& rq;
    ~Gathering() { rq.kept_gather = nullptr; }
  } gathering{rq};
  if (kept) {
    OML_HeaderPrint(32);
    kept->record();
    rq.kept_gather = &gather;
  }
  form_setdefault(rq, handle.get());
  portal_profile_load(profile, 0);

  // The panels in page order (their records are large: sorted by address).
  std::vector<const PortalPanel*> panels;
  panels.reserve(profile->panels.size());
  for (const PortalPanel& p : profile->panels) panels.push_back(&p);
  std::stable_sort(panels.begin(), panels.end(),
                   [](const PortalPanel* a, const PortalPanel* b) { return portal_panel_compare(*a, *b) < 0; });

  std::string layout_name;
  for (const PortalPanel* p : panels) {
    if (p->id == 0) {
      layout_name = p->module.value_or("");
      break;
    }
  }
  int columns = 0;
  for (const auto& layout : kLayouts) {
    if (MSTR_Cmp(std::string_view(layout.name), std::string_view(layout_name)) != 0) continue;
    for (size_t i = 0; i < layout.switches.size(); ++i)
      OML_IntSet(handle.get(), kLayoutSwitches[i], layout.switches[i]);
    columns = layout.columns;
    break;
  }
  OML_StrSet(handle.get(), "$szLayout", layout_name);
  OML_StrSet(handle.get(), "$usermail", rq.session().user_id);
  // Ours, after the page's own variables: the change asked for was not stored.
  OML_VarbAppend(handle.get(), "$ifSaveError", OML_IF, "2");
  OML_IntSet(handle.get(), "$ifSaveError", page.save_failed ? 1 : 2);
  portal_module_filter(page, handle.get());

  // One $lpDIV loop per column, the first for column 0.
  long column = 0;
  const OML_LoopFill fills[] = {{"$lpDIV", [&](OML_Template* h, OML_State& state) {
                                   for (const PortalPanel* panel : panels) {
                                     if (panel->id == 0) continue;
                                     const long n = portal::panel_order(*panel);
                                     if (columns != 0 && n % columns != column) continue;
                                     OML_FPSet(h, "$fpDIV", [&page, panel] { return portal_panel_frame(page, panel); });
                                     OML_Execute(h, state);
                                   }
                                   ++column;
                                 }}};
  (void)OML_Run(handle.get(), fills);  // a page that fails midway has written what it could
  OML_Close(handle);
  rq.kept_gather = nullptr;
  if (kept && gather.complete && !rq.ended_status) kept->keep({}, panel_files(std::move(gather.files)));
  return 0;
}
