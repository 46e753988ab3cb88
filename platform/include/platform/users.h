// Accounts, homes and domains.
//
// A user id is "name" on a single-domain host and "name@domain" on a
// multi-domain host (MULTI_DOMAIN=1 in qmxapp.conf). Homes are
// "/webmail/usr/<name>" and "/webmail/usr/<domain>/<name>". A name or domain
// that is empty, holds "/", "..", a control byte, or starts with "." is
// refused everywhere and never becomes a path.
#pragma once

#include <string>
#include <string_view>

#include "platform/mstr.h"

// The user's home directory, or the empty string for an invalid id.
std::string user_home(std::string_view user_id);
// Non-zero when the account exists.
int user_exist(std::string_view user_id);
namespace platform {
// The user's home in `home` (empty for an invalid id), and whether the
// account exists there. An account found in the request being served
// (served_request) is taken as found for the rest of it: the panels of a
// page each ask, and no request removes an account.
bool account_home(std::string_view user_id, std::string& home);
// The text of the account's file ("<home>/.account"), read once per request
// like account_home: false when the account does not exist.
bool account_file(std::string_view user_id, std::string& text);
// After a change of an account's file: what the request keeps of it is
// dropped, and read again when asked for.
void account_changed();
}  // namespace platform
int isMultiDomain();
// The domain's data directory ("/webmail/domains/<domain>", resolved).
// 0, or -1 for an invalid domain (out left empty).
int GetDomainDir(std::string_view domain, std::string& out);
// The directory of a public space: "/webmail/public/<name>" on a
// single-domain host or without a domain, "<domain dir>/public/<name>" with
// one. `sub` is appended. With create 1 the directory is made when missing.
// 0, or -1 for invalid names.
int GetPublicPath(OptStr domain, std::string_view sub, std::string& out, int create);
// The user id in the host's canonical form: lower case; on a multi-domain
// host "name@domain" (the given domain added when missing), else the name
// alone. 0, or -1 when invalid.
int MUSER_IDNormalize(std::string_view user_id, std::string_view domain, std::string& out);

namespace platform {

// A single path component that is safe to use as a file name.
bool valid_name(std::string_view name);
// Splits a user id into name and domain (the default domain when none).
bool split_user_id(std::string_view user_id, std::string& name, std::string& domain);
// The host's default mail domain (DEFAULT_DOMAIN in qmxapp.conf).
std::string default_domain();

}  // namespace platform
