// Mailbox summary panel: one row per folder of the user with its messages,
// unread messages and size, the spam and trash folders and the published
// folders marked, and totals over all folders.
#include "modules/mbox_info.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "maildata/folder_pub.h"
#include "modules/render.h"
#include "platform/charset.h"
#include "platform/folder.h"
#include "platform/oml.h"

namespace {

constexpr size_t kTitleBuffer = 256;
constexpr std::string_view kTemplate = "portal_allboxinfo_xml.dat";

// A size in kilobytes shown in thousands: single precision, "%5.2f".
std::string thousands(long kb) {
  const float v = static_cast<float>(kb) / 1000.0f;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%5.2f", static_cast<double>(v));
  return buf;
}

struct Totals {
  long size = 0;
  long unread = 0;
  long messages = 0;
};

// One pass of $lpInfo per folder, in the folder list's order. With `totals`
// (the panel) the marks, the formatted sizes and the totals too.
void fill_folders(const platform::Request& rq, OML_Template* h, OML_State& state, Totals* totals) {
  const std::string& user = rq.session().user_id;
  const int to = MLC_CharsetWEncToValue(rq.preference().charset);
  // One read of the folder list (kept by the process) gives every counter.
  const std::vector<FolderRecord>& folders = platform::folder_list(user);
  std::vector<MFP_CacheRecord> cache;
  (void)MFP_GetFolderCache(user, cache);  // none: the folders' own files decide
  const std::vector<uint8_t> published =
      MFP_PublishedFolders({rq.session().user_id, rq.session().domain}, user, folders, cache);
  std::array<char, kTitleBuffer> title{};
  for (size_t i = 0; i < folders.size(); ++i) {
    const FolderRecord& f = folders[i];
    int messages = 0;
    int unread = 0;
    int fresh = 0;
    int size = 0;
    // The last-login value only completes the call; the counters do not use it.
    (void)count_mails2(user, f, messages, unread, fresh, size, 0);  // a failure leaves them 0
    const int n = MLC_Text2UEnc(f.title(), title, f.title_charset(), to);
    OML_StrSet(h, "$szMBox", f.id());
    OML_StrSet(h, "$szTitle", std::string_view(title.data(), n > 0 ? static_cast<size_t>(n) : 0));
    OML_IntSet(h, "$nUnRd", unread);
    OML_IntSet(h, "$nNum", messages);
    OML_IntSet(h, "$nSize", size);
    OML_IntSet(h, "$bBlog", published[i]);
    if (totals) {
      OML_IntSet(h, "$ifUnRd", unread != 0 ? 1 : 2);
      OML_IntSet(h, "$ifNum", messages != 0 ? 1 : 2);
      OML_StrSet(h, "$fmsSize", thousands(size));
      OML_IntSet(h, "$ifSpam", f.id() == "@.spam" ? 1 : 2);
      OML_IntSet(h, "$ifTrash", f.id() == "@.trash" ? 1 : 2);
      OML_IntSet(h, "$ifBlog", published[i] ? 1 : 2);
      totals->size += size;
      totals->unread += unread;
      totals->messages += messages;
    }
    OML_Execute(h, state);
  }
}

}  // namespace

int mbox_info_render(platform::Request& rq, const PortalPanel* /*panel*/) {
  static constexpr OML_Decl kDecls[] = {
      {"$szMBox", OML_STRING, ""},    {"$szTitle", OML_STRING, ""},  {"$nUnRd", OML_INT, "0"},
      {"$nNum", OML_INT, "0"},        {"$nSize", OML_INT, "0"},      {"$fmsSize", OML_STRING, ""},
      {"$nTtlUnRd", OML_INT, "0"},    {"$nTtlNum", OML_INT, "0"},    {"$nTtlSize", OML_INT, "0"},
      {"$fmsTtlSize", OML_STRING, ""}, {"$lpInfo", OML_LOOP, ""},    {"$bBlog", OML_INT, "0"},
      {"$szUID", OML_STRING, ""},     {"$ifTtlNum", OML_IF, "2"},    {"$ifTtlUnRd", OML_IF, "2"},
      {"$ifNum", OML_IF, "2"},        {"$ifUnRd", OML_IF, "2"},      {"$ifSpam", OML_IF, "2"},
      {"$ifTrash", OML_IF, "2"},      {"$ifBlog", OML_IF, "2"},
  };
  const OML_LoopFill fills[] = {
      {"$lpInfo", [&rq](OML_Template* h, OML_State& state) {
         // Each stop at the loop shows the totals of its own rows.
         Totals totals;
         fill_folders(rq, h, state, &totals);
         OML_IntSet(h, "$nTtlSize", totals.size);
         OML_StrSet(h, "$fmsTtlSize", thousands(totals.size));
         OML_IntSet(h, "$nTtlUnRd", totals.unread);
         OML_IntSet(h, "$ifTtlUnRd", totals.unread != 0 ? 1 : 2);
         OML_IntSet(h, "$nTtlNum", totals.messages);
         OML_IntSet(h, "$ifTtlNum", totals.messages != 0 ? 1 : 2);
       }},
  };
  return portal::render_fragment(
      rq, kTemplate, kDecls, [&rq](OML_Template* h) { OML_StrSet(h, "$szUID", rq.session().user_id); }, fills);
}

int mbox_info_feed_render(platform::Request& rq, const PortalPanel* /*panel*/) {
  static constexpr OML_Decl kDecls[] = {
      {"$szMBox", OML_STRING, ""}, {"$szTitle", OML_STRING, ""}, {"$nUnRd", OML_INT, "0"},
      {"$nNum", OML_INT, "0"},     {"$nSize", OML_INT, "0"},     {"$lpInfo", OML_LOOP, ""},
      {"$bBlog", OML_INT, "0"},    {"$szUID", OML_STRING, ""},
  };
  const OML_LoopFill fills[] = {
      {"$lpInfo", [&rq](OML_Template* h, OML_State& state) { fill_folders(rq, h, state, nullptr); }},
  };
  return portal::render_fragment(
      rq, kTemplate, kDecls, [&rq](OML_Template* h) { OML_StrSet(h, "$szUID", rq.session().user_id); }, fills);
}
