// deskfeed: renders one portal module on its own, named by "cmd".
#include "feed/feed.h"
#include "platform/output.h"

int main() { platform::out_finish(platform::serve_cgi(deskfeed_main)); }
