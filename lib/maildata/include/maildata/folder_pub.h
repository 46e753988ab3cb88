// Published folders: a user can publish a mail folder as a public page. Two
// places under the user's home record it, and a reader consults them in
// this order:
//
//   folder_pub/folder_pub_cache  one 276-byte record per folder: the folder
//                                id (at most 15 characters) and a published
//                                flag; the first record of a folder decides
//   folder_pub/<id>.mfp          the folder's description: a 1024-byte header
//                                whose first integer is the published flag,
//                                then 384-byte category records; the file's
//                                mode is 0700 while the folder is published,
//                                0600 while it is not
//
// A folder absent from the cache is published when its .mfp header says so
// and the file's owner bits are all set. The system folders ("@", "@.sent",
// "@.draft", "@.trash", "@.spam") are never published, nor is a folder
// whose directory ("<home>/<id>.DIR") is missing. Folder ids are cut to 15
// characters here, so folders that share their first 15 characters share
// their record and their .mfp file. Integers are big-endian.
//
// Status codes: 0 success; -1 read failure; -2 a required argument missing;
// -3 the user does not exist; -4 empty folder id or missing folder
// directory; -5 a file failed to open; -7 the handle is not valid; -8 the
// folder is a system folder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/be_record.h"
#include "platform/folder.h"
#include "platform/mbx.h"
#include "platform/status.h"

namespace maildata::folderpub {

namespace be = platform::be;

struct CacheRecord {
  static constexpr size_t kSize = 276;
  using Folder = be::Text<0, 16>;
  using Published = be::U32<16>;  // non-zero: published
  using Rest = be::Raw<20, 256>;  // further folder data, kept as it is
};
static_assert(CacheRecord::kSize == 276 && CacheRecord::Published::offset == 16);
static_assert(be::layout_ok<CacheRecord::kSize, CacheRecord::Folder, CacheRecord::Published, CacheRecord::Rest>());

struct Header {
  static constexpr size_t kSize = 1024;
  using Published = be::U32<0>;  // non-zero: published
};
static_assert(be::layout_ok<Header::kSize, Header::Published>());
inline constexpr size_t kCategorySize = 384;

inline constexpr std::string_view kDirName = "folder_pub";
inline constexpr std::string_view kCacheName = "folder_pub_cache";
inline constexpr std::string_view kSuffix = ".mfp";
inline constexpr size_t kMaxFolder = CacheRecord::Folder::width - 1;  // 15

inline constexpr int kOk = 0;
inline constexpr int kReadFailed = -1;
inline constexpr int kMissingArgument = -2;
inline constexpr int kNoUser = -3;
inline constexpr int kNoFolder = -4;
inline constexpr int kOpenFailed = -5;
inline constexpr int kInvalidHandle = -7;
inline constexpr int kExcluded = -8;

}  // namespace maildata::folderpub

struct MFP_CacheRecord {
  platform::be::Bytes<maildata::folderpub::CacheRecord::kSize> raw{};
  std::string_view folder() const;
  uint32_t published() const;
};

using MFP_Header = platform::be::Bytes<maildata::folderpub::Header::kSize>;

// Who reads: the session's user and mail domain (user ids are normalised
// with that domain, and the handle records whether the reader is the owner).
struct MFP_Session {
  std::string_view user;
  std::string_view domain;
};

// One folder of one user, filled by MFP_InitHandle.
struct MFP_Handle {
  std::string user;    // normalised user id
  std::string folder;  // folder id, cut to 15 characters
  std::optional<MBX_MsgRef> message;  // when a message id was given
  bool valid = false;
  // 4: the session's own folder; 1: another user's, for a signed-in reader;
  // 0: no session user (or no user).
  int access = 0;
};

// Reads cache file content: one record per whole 276 bytes, in file order
// (bytes after the last whole record are ignored).
std::vector<MFP_CacheRecord> MFP_ParseFolderCache(std::string_view data);
// The published flag of .mfp file content (its header zero-filled to 1024
// bytes).
bool MFP_HeaderPublished(std::string_view data);

// Loads the user's whole cache. `list` is cleared first; after a read
// failure it holds the records read so far, the rest zero-filled. Status:
// 0, -2 (no user id), -3, -5 (no cache file: not logged), -1.
int MFP_GetFolderCache(std::string_view user_id, std::vector<MFP_CacheRecord>& list);
// Fills a handle on a folder of a user. Status: 0, -2, -3, -4, -8 (the
// handle stays invalid on every failure). An unparsable message id leaves
// `message` empty.
int MFP_InitHandle(MFP_Handle* handle, const MFP_Session& session, std::string_view user_id,
                   std::string_view folder_id, std::optional<std::string_view> message_id = std::nullopt);
// "<home of the handle's user>/folder_pub/<folder>.mfp". 0, -2 (no handle
// or no user), -7.
int MFP_GetMFPPath(const MFP_Handle* handle, std::string& path);
// The first 1024 bytes of the folder's .mfp file, zero-filled beyond what
// was read. 0, -2, -7, -5 (no file: not logged), -1.
int MFP_GetHeader(const MFP_Handle* handle, MFP_Header& header);
// 1 when the handle's folder is published, else 0 (also for a missing or
// invalid handle): the first cache record of the folder decides; without
// one, the .mfp file's header and mode do.
int MFP_IsBlog(const MFP_Handle* handle, std::span<const MFP_CacheRecord> cache);

// For every folder of a folder list, 1 when it is published, else 0: the
// answers MFP_InitHandle and MFP_IsBlog give folder by folder, for a whole
// list at once. The user is looked up once and the folder_pub directory
// listed once; only a folder that the cache or an existing .mfp file may
// mark as published costs a look at its directory and its file.
// `read`, when given, gets the path of each folder's own file that was read.
std::vector<uint8_t> MFP_PublishedFolders(const MFP_Session& session, std::string_view user_id,
                                          std::span<const FolderRecord> folders,
                                          std::span<const MFP_CacheRecord> cache,
                                          std::vector<std::string>* read = nullptr);

namespace maildata {

// The paths whose state decides MFP_PublishedFolders' answers besides the
// folders' own files it reports as read: the publication cache, the
// folder_pub directory (its listing) and the home that holds the folders'
// directories. Empty when the user cannot be named.
std::vector<std::string> publication_inputs(const MFP_Session& session, std::string_view user_id);

// Publishes one of the user's folders (on) or takes it back (off): its cache
// record gets the flag (a record is added when the folder has none), and its
// .mfp file the flag in its header and the mode 0700 or 0600 (a file of one
// empty header is made when missing). Both files are written whole; changes
// of one user take turns on a lock beside them. System folders and folders
// the user does not have are refused.
platform::Status folder_publish(std::string_view user_id, std::string_view folder_id, bool on);

}  // namespace maildata
