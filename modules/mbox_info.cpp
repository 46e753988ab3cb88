// Mailbox summary panel: one row per folder of the user with its messages,
// unread messages and size, the spam and trash folders and the published
// folders marked, and totals over all folders.
#include "modules/mbox_info.h"

#include <array>
#include <span>
#include <string>
#include <vector>

#include "maildata/folder_pub.h"
#include "modules/figures.h"
#include "modules/render.h"
#include "platform/charset.h"
#include "platform/folder.h"
#include "platform/oml.h"

namespace {

constexpr size_t kTitleBuffer = 256;
constexpr std::string_view kTemplate = "portal_allboxinfo_xml.dat";

// A size in kilobytes shown in thousands: single precision, "%5.2f".
std::string_view thousands(long kb, std::span<char, portal::kFixedRoom> out) {
  return portal::fixed_5_2(static_cast<float>(kb) / 1000.0f, out);
}

struct Totals {
  long size = 0;
  long unread = 0;
  long messages = 0;
};

// The variables of one $lpInfo pass, looked up once per stop; those a
// variant does not declare are null and left alone.
struct RowVars {
  explicit RowVars(OML_Template* h)
      : mbox(OML_VarRef(h, "$szMBox")), title(OML_VarRef(h, "$szTitle")), unread(OML_VarRef(h, "$nUnRd")),
        messages(OML_VarRef(h, "$nNum")), size(OML_VarRef(h, "$nSize")), blog(OML_VarRef(h, "$bBlog")),
        fms_size(OML_VarRef(h, "$fmsSize")), if_unread(OML_VarRef(h, "$ifUnRd")), if_num(OML_VarRef(h, "$ifNum")),
        if_spam(OML_VarRef(h, "$ifSpam")), if_trash(OML_VarRef(h, "$ifTrash")), if_blog(OML_VarRef(h, "$ifBlog")) {}
  OML_Var *mbox, *title, *unread, *messages, *size, *blog;
  OML_Var *fms_size, *if_unread, *if_num, *if_spam, *if_trash, *if_blog;  // the panel's
};

using portal::set_var;

// One pass of $lpInfo per folder, in the folder list's order; the totals of
// the rows added to `totals`.
void fill_folders(const platform::Request& rq, OML_Template* h, OML_State& state, Totals& totals,
                  std::vector<std::string>& read) {
  const std::string& user = rq.session().user_id;
  const int to = MLC_CharsetWEncToValue(rq.preference().charset);
  // One read of the folder list (kept by the process) gives every counter.
  const std::span<const FolderRecord> folders = platform::folder_list(user);
  std::vector<MFP_CacheRecord> cache;
  (void)MFP_GetFolderCache(user, cache);  // none: the folders' own files decide
  const std::vector<uint8_t> published =
      MFP_PublishedFolders({rq.session().user_id, rq.session().domain}, user, folders, cache, &read);
  const RowVars v(h);
  std::array<char, kTitleBuffer> title{};
  std::array<char, portal::kFixedRoom> figure;
  for (size_t i = 0; i < folders.size(); ++i) {
    const FolderRecord& f = folders[i];
    const std::string_view id = f.id();
    // The list's ids are valid: its counters are count_mails2's without a
    // second look at the id.
    const platform::FolderCounts c = platform::folder_counts(f);
    const int n = MLC_Text2UEnc(f.title(), title, f.title_charset(), to);
    set_var(v.mbox, id);
    set_var(v.title, std::string_view(title.data(), n > 0 ? static_cast<size_t>(n) : 0));
    set_var(v.unread, c.unread);
    set_var(v.if_unread, c.unread != 0 ? 1 : 2);
    set_var(v.messages, c.messages);
    set_var(v.if_num, c.messages != 0 ? 1 : 2);
    set_var(v.size, c.size_kb);
    if (v.fms_size) set_var(v.fms_size, thousands(c.size_kb, figure));
    set_var(v.if_spam, id == "@.spam" ? 1 : 2);
    set_var(v.if_trash, id == "@.trash" ? 1 : 2);
    set_var(v.blog, published[i]);
    set_var(v.if_blog, published[i] ? 1 : 2);
    totals.size += c.size_kb;
    totals.unread += c.unread;
    totals.messages += c.messages;
    OML_Execute(h, state);
  }
}

// The summary is drawn from the folder list and the publication files (the
// cache, the folder_pub directory, the home holding the folders'
// directories, and the .mfp files read), and kept (portal::draw_kept): a
// user with 200 folders would otherwise have each row drawn on every page.
int render_summary(platform::Request& rq, std::string_view variant, std::span<const OML_Decl> decls,
                   bool totals_shown) {
  std::vector<std::string> read;  // the folders' own files read
  const OML_LoopFill fills[] = {
      {"$lpInfo", [&rq, &read, totals_shown](OML_Template* h, OML_State& state) {
         // Each stop at the loop shows the totals of its own rows.
         Totals totals;
         fill_folders(rq, h, state, totals, read);
         if (!totals_shown) return;
         OML_IntSet(h, "$nTtlSize", totals.size);
         std::array<char, portal::kFixedRoom> figure;
         OML_StrSet(h, "$fmsTtlSize", thousands(totals.size, figure));
         OML_IntSet(h, "$nTtlUnRd", totals.unread);
         OML_IntSet(h, "$ifTtlUnRd", totals.unread != 0 ? 1 : 2);
         OML_IntSet(h, "$nTtlNum", totals.messages);
         OML_IntSet(h, "$ifTtlNum", totals.messages != 0 ? 1 : 2);
       }},
  };
  const Session& session = rq.session();
  std::vector<std::string> inputs = maildata::publication_inputs({session.user_id, session.domain}, session.user_id);
  if (inputs.empty()) inputs.emplace_back();  // cannot be named: drawn every time
  inputs.push_back(platform::folder_list_path(session.user_id));
  return portal::draw_kept(rq, {std::string(variant), kTemplate, std::move(inputs), {}}, [&](portal::KeptDraw& drawn) {
    const int rc = portal::render_fragment(
        rq, kTemplate, decls, [&rq](OML_Template* h) { OML_StrSet(h, "$szUID", rq.session().user_id); }, fills);
    drawn.found = std::move(read);
    return rc;
  });
}

}  // namespace

int mbox_info_render(platform::Request& rq, const PortalPanel* /*panel*/) {
  const OML_Decl kDecls[] = {
      {"$szMBox", OML_STRING, ""},    {"$szTitle", OML_STRING, ""},  {"$nUnRd", OML_INT, "0"},
      {"$nNum", OML_INT, "0"},        {"$nSize", OML_INT, "0"},      {"$fmsSize", OML_STRING, ""},
      {"$nTtlUnRd", OML_INT, "0"},    {"$nTtlNum", OML_INT, "0"},    {"$nTtlSize", OML_INT, "0"},
      {"$fmsTtlSize", OML_STRING, ""}, {"$lpInfo", OML_LOOP, ""},    {"$bBlog", OML_INT, "0"},
      {"$szUID", OML_STRING, ""},     {"$ifTtlNum", OML_IF, "2"},    {"$ifTtlUnRd", OML_IF, "2"},
      {"$ifNum", OML_IF, "2"},        {"$ifUnRd", OML_IF, "2"},      {"$ifSpam", OML_IF, "2"},
      {"$ifTrash", OML_IF, "2"},      {"$ifBlog", OML_IF, "2"},
  };
  return render_summary(rq, "allmboxinfo:panel", kDecls, true);
}

int mbox_info_feed_render(platform::Request& rq, const PortalPanel* /*panel*/) {
  const OML_Decl kDecls[] = {
      {"$szMBox", OML_STRING, ""}, {"$szTitle", OML_STRING, ""}, {"$nUnRd", OML_INT, "0"},
      {"$nNum", OML_INT, "0"},     {"$nSize", OML_INT, "0"},     {"$lpInfo", OML_LOOP, ""},
      {"$bBlog", OML_INT, "0"},    {"$szUID", OML_STRING, ""},
  };
  return render_summary(rq, "allmboxinfo:feed", kDecls, false);  // deskfeed shows no totals
}
