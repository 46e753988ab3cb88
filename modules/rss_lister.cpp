// RSS lister panel: hands the panel's feed address to its template, which
// shows it and lets the user change it in the configuration state.
#include "modules/rss_lister.h"

#include "modules/render.h"
#include "platform/oml.h"

int rss_lister_render(platform::Request& rq, const PortalPanel* panel) {
  OptStr link = portal_panel_param(panel, std::string_view("rss_link"));
  static constexpr OML_Decl kDecls[] = {
      {"$ifConfiguration", OML_IF, "2"},
      {"$ifParam", OML_IF, "2"},
      {"$nModuleID", OML_INT, "0"},
      {"$szRSSLink", OML_STRING, ""},
  };
  OML_Handle handle;
  if (!portal::open_fragment(rq, "portal_rsslist_xml.dat", handle, kDecls)) return -1;
  const bool has_link = link && !link->empty();
  OML_IntSet(handle.get(), "$ifParam", has_link ? 1 : 2);
  OML_IntSet(handle.get(), "$ifConfiguration", portal::configuration_state(rq, panel));
  OML_IntSet(handle.get(), "$nModuleID", panel ? panel->id : 0);
  OML_StrSet(handle.get(), "$szRSSLink", has_link ? *link : std::string_view());
  // Only web addresses become links: escaping alone does not stop a
  // "javascript:" address from running when clicked.
  const bool web = has_link && (MSTR_CaseCmp(link->substr(0, 7), std::string_view("http://")) == 0 ||
                                MSTR_CaseCmp(link->substr(0, 8), std::string_view("https://")) == 0);
  OML_VarbAppend(handle.get(), "$ifWebLink", OML_IF, "2");
  OML_IntSet(handle.get(), "$ifWebLink", web ? 1 : 2);
  OML_State state;
  while (OML_Execute(handle.get(), state) > 0) OML_ExitLoop(handle.get());
  OML_Close(handle);
  return 0;
}
