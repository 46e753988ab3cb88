// deskfeed: renders one portal module on its own, named by "cmd".
#include "feed.h"
#include "platform/output.h"

int main() {
  const int status = deskfeed_main();
  platform::out_flush();
  return status;
}
