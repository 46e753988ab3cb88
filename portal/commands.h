// The commands of the portal page program (deskview).
#pragma once

#include "platform/request.h"
#include "portal/page.h"
#include "profile/profile.h"

// Runs one request of deskview (read already) and returns its exit status.
int deskview_main(platform::Request& rq);

int portal_cmd_show(PortalPage& page, PortalProfile* profile);
int portal_cmd_showadd(PortalPage& page, PortalProfile* profile);
int portal_cmd_addpanel(PortalPage& page, PortalProfile* profile);
int portal_cmd_delpanel(PortalPage& page, PortalProfile* profile);
int portal_cmd_updpanel(PortalPage& page, PortalProfile* profile);
int portal_cmd_setconf(PortalPage& page, PortalProfile* profile);
int portal_cmd_getconf(PortalPage& page, PortalProfile* profile);
int portal_cmd_setlayout(PortalPage& page, PortalProfile* profile);
