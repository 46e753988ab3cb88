// The commands of the portal page program (deskview).
#pragma once

#include "profile.h"

// Runs one request of deskview and returns its exit status.
int deskview_main();

int portal_cmd_show(PortalProfile* profile);
int portal_cmd_showadd(PortalProfile* profile);
int portal_cmd_addpanel(PortalProfile* profile);
int portal_cmd_delpanel(PortalProfile* profile);
int portal_cmd_updpanel(PortalProfile* profile);
int portal_cmd_setconf(PortalProfile* profile);
int portal_cmd_getconf(PortalProfile* profile);
int portal_cmd_setlayout(PortalProfile* profile);
