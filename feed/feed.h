// The module output program.
#pragma once

// Runs one request of deskfeed and returns its exit status.
int deskfeed_main();
