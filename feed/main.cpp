// deskfeed: renders one portal module on its own, named by "cmd".
#include "feed.h"
#include "platform/output.h"

int main() {
  platform::out_finish(deskfeed_main());
}
