// Capacity panel: how the user's storage quota is used by documents and
// mail, as numbers, sizes and percentages, and a three-part bar (documents,
// mail, free space) with its end caps.
#pragma once

#include "modules/module_table.h"

int capacity_render(platform::Request& rq, const PortalPanel* panel);
// deskfeed's "capacity": the numbers and percentages only.
int capacity_feed_render(platform::Request& rq, const PortalPanel* panel);
