// deskview: the portal page program.
#include "platform/output.h"
#include "platform/request.h"
#include "portal/commands.h"

int main() { platform::out_finish(platform::serve_cgi(deskview_main)); }
