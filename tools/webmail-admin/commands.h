// The sub-commands of webmail-admin: each takes the arguments after its name.
#pragma once

#include <string>

#include "cli.h"

namespace admin {

int cmd_init(Args args);
int cmd_user(Args args);
int cmd_session(Args args);
int cmd_priv(Args args);
int cmd_captcha(Args args);
int cmd_folder(Args args);
int cmd_filter(Args args);
int cmd_demo_seed(Args args);
int cmd_calendar(Args args);
// demo-seed's calendars: a week of events and bookings from today (with
// `large`, two busy years besides) in calendars that have no events yet.
int seed_demo_calendar(const std::string& user, const std::string& address, bool large, long& added);
int cmd_quota(Args args);
int cmd_docs(Args args);
int cmd_login(Args args);
// Copies the built captcha modules into <root>/captcha/lib (init calls it).
int install_captcha_modules(const std::string& root);

}  // namespace admin
