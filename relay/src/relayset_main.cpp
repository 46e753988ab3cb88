// relayset: the auto-forward settings program (relay/relayset.h).
#include "platform/output.h"
#include "platform/request.h"
#include "relay/relayset.h"

int main() { platform::out_finish(platform::serve_cgi(relay::relayset_main)); }
