// Virus statistic panel: a fixed template.
#include "modules/virus_statistic.h"

#include "modules/render.h"
#include "platform/oml.h"

int virus_statistic_render(platform::Request& rq, const PortalPanel* /*panel*/) {
  const OML_Decl kDecls[] = {{"$type", OML_INT, "0"}};
  // Drawn from its template and its panel record only.
  portal::drawn_from_template(rq, "portal_virusstat_xml.dat");
  return portal::render_fragment(rq, "portal_virusstat_xml.dat", kDecls, nullptr);
}
