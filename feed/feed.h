// The module output program.
#pragma once

#include "platform/request.h"

// Runs one request of deskfeed (read already) and returns its exit status.
int deskfeed_main(platform::Request& rq);
