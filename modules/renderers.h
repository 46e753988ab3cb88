// The module renderers.
#pragma once

#include "portal/common.h"

// RSS lister panel: the feed address kept in the panel's "rss_link" setting.
int rss_lister_render(const PortalPanel* panel);
// Virus statistic panel: a fixed template.
int virus_statistic_render(const PortalPanel* panel);
