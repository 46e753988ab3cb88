// Document usage: the documents' total size (bytes) and a public space's
// size limit (kilobytes), each a decimal number in a small text file below
// the owner's directory.
//
// Owners:
//   "@"          the system's public space: /webmail/public/dc/.quota and
//                /webmail/public/dc.limit
//   "@name"      the public space of the domain "name" (GetPublicPath):
//                <space>/dc/.quota and <space>/dc.limit
//   "/..."       no owner: empty paths, read as 0
//   "*user", "user"
//                a user: <home>/dc/.quota and <home>/dc.limit
// A name that is not a valid user or domain gives empty paths too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

// The used-size file of the owner, or "" when it has none.
std::string DC_QuotaPath(std::string_view owner);
// The limit file of the owner, or "" when it has none.
std::string DC_LimitPath(std::string_view owner);
// The documents' size in bytes: 0 when nothing is recorded (no file, an
// empty one, no owner), -1 when the file cannot be read.
int64_t DC_ReadUsed(std::string_view owner);
// The space's limit in kilobytes, read as DC_ReadUsed (0: no limit).
int64_t DC_ReadLimit(std::string_view owner);
// Records the documents' size of the owner (whole file, beside and renamed
// into place; the directory "dc" is made when missing).
platform::Status DC_WriteUsed(std::string_view owner, int64_t bytes);
