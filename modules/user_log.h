// Login log panel: the user's latest sign-ins (the newest two web sign-ins
// and the newest two failed ones), and, when the host switches the
// diagnosis on, the latest sign-ins from networks the user rarely signs in
// from.
#pragma once

#include "modules/module_table.h"

int user_log_render(platform::Request& rq, const PortalPanel* panel);
// deskfeed's "alllogininfo": the same without $swtype.
int user_log_feed_render(platform::Request& rq, const PortalPanel* panel);
