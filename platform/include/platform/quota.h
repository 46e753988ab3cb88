// The storage quota of an account: a total in kilobytes (1024 bytes) that
// the operator sets ("<home>/.quota"), shared by the user's mail and
// documents. Mail counts with the size of every folder whose flag byte does
// not have bit 0 set (folder.h); documents with the byte count the document
// store keeps in "<home>/dc/.quota", rounded up to whole kilobytes.
//
// Both files hold one decimal number as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kQuotaName = ".quota";
// Below an owner's directory (a home or a public space): the documents'
// total size in bytes.
inline constexpr std::string_view kDocumentUsageName = "dc/.quota";
// Quotas are kept in kilobytes that fit a signed 32-bit number.
inline constexpr int64_t kMaxQuotaKb = INT32_MAX;

// Reads a number file: at most its first 60 bytes, under a shared lock, as a
// plain decimal conversion (leading blanks and a sign accepted, stops at the
// first other byte, no digits give 0). 0 with the value (0 for a missing or
// empty file), -1 when the file exists but cannot be read (value 0).
int read_number_file(std::string_view path, int64_t& value);
// Writes a number file whole (beside it, synced, renamed into place). 0 or
// -1.
int write_number_file(std::string_view path, int64_t value);

// Sets the account's quota total in kilobytes (0: no quota). 0, or -1 for an
// unknown account, a value outside 0 to kMaxQuotaKb or a failed write.
int quota_set(std::string_view user_id, int64_t kb);
// The size of the account's mail in kilobytes: the folders that count.
int64_t mail_size_kb(std::string_view user_id);
// The documents' size of the account in bytes: 0 when none is recorded, -1
// when the file cannot be read.
int64_t document_size(std::string_view user_id);

// The quota and its parts, each read once.
struct QuotaUsage {
  int64_t total_kb = 0;   // get_quota
  int64_t mail_kb = 0;    // mail_size_kb
  int64_t documents = 0;  // document_size (bytes; -1 unreadable)
  int64_t left_kb = 0;    // quota_check
};
QuotaUsage quota_usage(std::string_view user_id);
// The files quota_usage reads: the quota, the document usage record and the
// folder list (empty paths when the user has no home).
std::vector<std::string> quota_usage_files(std::string_view user_id);

}  // namespace platform

// The account's quota total in kilobytes; 0 when it has none (or the
// account is unknown).
int get_quota(std::string_view user_id);
// What is left of the quota in kilobytes: the total less the mail and the
// documents, never below 0 (so 0 without a quota).
int quota_check(std::string_view user_id);
