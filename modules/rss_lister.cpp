// RSS lister panel: hands the panel's feed address to its template, which
// shows it and lets the user change it in the configuration state.
#include "modules/rss_lister.h"

#include "modules/render.h"
#include "platform/oml.h"

int rss_lister_render(platform::Request& rq, const PortalPanel* panel) {
  OptStr link = portal_panel_param(panel, std::string_view("rss_link"));
  const OML_Decl kDecls[] = {
      {"$ifConfiguration", OML_IF, "2"},
      {"$ifParam", OML_IF, "2"},
      {"$nModuleID", OML_INT, "0"},
      {"$szRSSLink", OML_STRING, ""},
  };
  const bool has_link = link && !link->empty();
  // Only web addresses become links: escaping alone does not stop a
  // "javascript:" address from running when clicked.
  const bool web = has_link && (MSTR_CaseCmp(link->substr(0, 7), std::string_view("http://")) == 0 ||
                                MSTR_CaseCmp(link->substr(0, 8), std::string_view("https://")) == 0);
  // Drawn from its template and its panel record only.
  portal::drawn_from_template(rq, "portal_rsslist_xml.dat");
  return portal::render_fragment(rq, "portal_rsslist_xml.dat", kDecls, [&](OML_Template* h) {
    OML_IntSet(h, "$ifParam", has_link ? 1 : 2);
    OML_IntSet(h, "$ifConfiguration", portal::configuration_state(rq, panel));
    OML_IntSet(h, "$nModuleID", panel ? panel->id : 0);
    OML_StrSet(h, "$szRSSLink", has_link ? *link : std::string_view());
    OML_VarbAppend(h, "$ifWebLink", OML_IF, "2");
    OML_IntSet(h, "$ifWebLink", web ? 1 : 2);
  });
}
