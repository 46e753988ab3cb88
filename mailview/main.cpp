// mailview: reads the user's mail, a folder page or a message at a time.
#include "mailview/mailview.h"
#include "platform/output.h"

int main() { platform::out_finish(platform::serve_cgi(mailview::mailview_main)); }
