// Mail folders of a user and their counters.
//
// Every user has the system folders "@" (inbox), "@.sent", "@.draft",
// "@.trash" and "@.spam", listed first, whether or not mail has arrived;
// the user's own folders follow in the order they were made. A folder id is
// "@" or "@." followed by letters, digits and "._-+" (no "..", at most 63
// bytes). Each folder keeps its messages as a Maildir in
// "<home>/<folder id>.DIR" (cur/, new/, tmp/) with its index beside them
// (mbx.h); the list and the counters live in "<home>/.folders"
// (mail_format.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mail_format.h"

// One folder as the folder calls return it: 292 bytes, the fields at the
// offsets of mail_format.h (id at 0, title at 64, flag byte at 106, title
// charset at 233), so an array of records has a stride of 292 bytes.
struct FolderRecord {
  platform::be::Bytes<platform::mailfmt::Folder::kSize> raw{};

  std::string_view id() const { return platform::be::text<platform::mailfmt::Folder::Id>(raw); }
  std::string_view title() const { return platform::be::text<platform::mailfmt::Folder::Title>(raw); }
  uint8_t flag() const { return platform::be::get<platform::mailfmt::Folder::Flag>(raw); }
  uint8_t title_charset() const { return platform::be::get<platform::mailfmt::Folder::TitleCharset>(raw); }
};
static_assert(sizeof(FolderRecord) == 292);

inline constexpr std::string_view kSystemFolders[] = {"@", "@.sent", "@.draft", "@.trash", "@.spam"};

// The record of one folder of the user. Always a record: for a folder the
// user does not have (or an invalid id) one with an empty title, no
// counters, and the id when it is a valid one.
FolderRecord folder_get(std::string_view user_id, std::string_view folder_id);
// All the user's folders, system folders first, and their number in
// `count`. Empty for an unknown user. The three further arguments are
// unused (pass 0).
std::vector<FolderRecord> folder_load_all(std::string_view user_id, int& count, int, int, int);
void folder_unload_all(std::vector<FolderRecord>& folders);

// The time (seconds since 1970) of the user's previous web sign-in, 0 when
// there is none.
long getlast_login(std::string_view user_id);
// The folder's counters from its record: messages, unread messages, fresh
// messages (delivered and not yet seen by any mail reader) and the size in
// kilobytes (rounded up). Costs no file access: the record carries them.
// The last-login value is accepted for the call's form and not used. 0, or
// -1 for a record without a valid folder id (counters then untouched).
int count_mails2(std::string_view user_id, const FolderRecord& folder, int& messages, int& unread,
                 int& fresh, int& size_kb, long last_login);

namespace platform {

// A folder's counters as count_mails2 gives them: each at most INT32_MAX,
// the size in kilobytes rounded up.
struct FolderCounts {
  int messages = 0;
  int unread = 0;
  int fresh = 0;
  int size_kb = 0;
};
// The counters of a record of folder_list, whose ids are valid already:
// count_mails2 without the look at the id.
FolderCounts folder_counts(const FolderRecord& folder);

bool valid_folder_id(std::string_view id);
bool is_system_folder(std::string_view id);

// An account's home, looked up once: the calls below take it in place of
// the user id, so a caller that makes several of them works the home out
// once. `exists` is false for an invalid id or an account that is not there.
struct MailHome {
  std::string home;
  bool exists = false;
};
MailHome mail_home(std::string_view user_id);

// "<home>/<id>.DIR", or "" for an invalid user or folder id.
std::string folder_dir(const MailHome& home, std::string_view folder_id);
std::string folder_dir(std::string_view user_id, std::string_view folder_id);
// True when the user has the folder.
bool folder_exists(const MailHome& home, std::string_view folder_id);
bool folder_exists(std::string_view user_id, std::string_view folder_id);
// The user's folders, system folders first; every id in it is valid and
// none is repeated. The list is read once per process and again only when
// its file changes; the records stay valid until the next call.
std::span<const FolderRecord> folder_list(const MailHome& home);
std::span<const FolderRecord> folder_list(std::string_view user_id);
// The file folder_list reads: "<home>/.folders" (empty when the user has no
// home).
std::string folder_list_path(std::string_view user_id);
// The size in kilobytes of the user's mail: folder_counts' sizes summed
// over folder_list's records whose flag does not leave them out (bit 0).
// Sums the list the process keeps, or else reads the file a few pages at a
// time without keeping it, so that a large list costs no memory of its own.
int64_t listed_mail_kb(const MailHome& home);

// Adds a folder of the user and makes its Maildir: 0; -1 invalid id, title
// or charset; -2 the folder exists; -3 no such user; -4 the list cannot be
// written.
// The title is stored in `charset` and must fit 41 bytes.
int folder_add(std::string_view user_id, std::string_view folder_id, std::string_view title,
               int charset, uint8_t flag);

struct FolderCounters {
  uint32_t messages = 0;
  uint32_t unread = 0;
  uint32_t fresh = 0;
  uint64_t bytes = 0;
  uint64_t last_arrival = 0;
};
// Copies a folder's counters into its record of the folder list. Called by
// the index writer with the folder's index lock held. 0 or -1.
int folder_counters_store(std::string_view user_id, std::string_view folder_id,
                          const FolderCounters& counters);

// Reads folder list file content: the valid records, in file order (records
// with an invalid or repeated id are skipped); the system folders that the
// file lacks are added at the front. 0, or -1 when the content is not a
// folder list (then `out` holds only the system folders).
int parse_folder_list(std::string_view data, std::vector<FolderRecord>& out);

}  // namespace platform
