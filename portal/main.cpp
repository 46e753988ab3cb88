// deskview: the portal page program.
#include <cstdlib>

#include "commands.h"
#include "platform/output.h"

int main() {
  platform::out_finish(deskview_main());
}
