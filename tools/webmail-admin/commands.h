// The sub-commands of webmail-admin: each takes the arguments after its name.
#pragma once

#include "cli.h"

namespace admin {

int cmd_init(Args args);
int cmd_user(Args args);
int cmd_session(Args args);
int cmd_priv(Args args);

}  // namespace admin
