// Where the module renderers are plugged in: the panel renderer of each
// module name of the page catalogue, and the table of the module output
// program (deskfeed). A module that is not built has no entry and counts as
// not available.
#pragma once

#include <span>
#include <string_view>

#include "portal/common.h"

// The panel renderer of a catalogue module name, or null.
PortalRenderer module_panel_renderer(std::string_view module_name);

struct FeedModule {
  std::string_view cmd;
  PortalRenderer renderer;  // called with no panel
};
// deskfeed's table, in look-up order.
std::span<const FeedModule> feed_modules();
