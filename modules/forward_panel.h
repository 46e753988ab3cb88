// Forwarding panel: where the user's incoming mail goes.
#pragma once

#include "modules/module_table.h"

// The panel, and deskfeed's "forward" (no panel): whether forwarding is on
// and in which time window, the forward addresses, and the addresses the
// filter rules forward or redirect to with each rule's state.
int forward_render(platform::Request& rq, const PortalPanel* panel);
