// deskview: the portal page program.
#include <cstdlib>

#include "commands.h"
#include "platform/output.h"

int main() {
  const int status = deskview_main();
  platform::out_flush();
  return status;
}
