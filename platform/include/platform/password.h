// Account passwords, hashed with Argon2id (libsodium).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The Argon2id hash string of a password. 0, or -1 when hashing failed.
int password_hash(std::string_view password, std::string& out);
// Sets the account's password (its ".account" "password=" line) and ends
// the user's other sessions: every one but `keep_session` (the session of a
// user who changes their own password; none from the operator tool). 0, or
// -1 when the password could not be set or the sessions not ended.
int password_set(std::string_view user_id, std::string_view password,
                 std::string_view keep_session = {});
// 1 when the account exists, has a password and it matches; else 0.
// Takes about the same time whether or not the account exists.
int password_verify(std::string_view user_id, std::string_view password);

}  // namespace platform
