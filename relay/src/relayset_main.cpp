// relayset: the auto-forward settings program (relay/relayset.h).
#include "platform/output.h"
#include "relay/relayset.h"

int main() {
  const int status = relay::relayset_main();
  platform::out_flush();
  return status;
}
