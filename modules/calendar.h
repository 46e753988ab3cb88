// Calendar panels: the user's events of the coming days, the booking
// requests the user sent, or those the user received, chosen by the panel's
// "caltype" setting ("recentday" days from today), shown in the user's time
// zone.
#pragma once

#include "modules/module_table.h"

// The panel of the three calendar modules.
int calendar_render(platform::Request& rq, const PortalPanel* panel);
// deskfeed's "calendar_today": days and type from the form variables
// "recentday" and "caltype".
int calendar_feed_render(platform::Request& rq, const PortalPanel* panel);
