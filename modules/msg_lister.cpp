// Message list panel: the newest messages of one of the user's folders, with
// a configuration view that picks the folder and how many to show.
#include <array>
#include <span>
#include <string>
#include <vector>

#include "modules/msg_lister.h"

#include "modules/render.h"
#include "platform/cgi.h"
#include "platform/charset.h"
#include "platform/config.h"
#include "platform/folder.h"
#include "platform/mbx.h"
#include "platform/oml.h"
#include "platform/time_text.h"

namespace {

constexpr long kDefaultCount = 6;
constexpr long kMaxMarked = 20;
constexpr size_t kIdBuffer = 64;
constexpr size_t kSubjectBuffer = 512;
constexpr size_t kTitleBuffer = 256;

// strncasecmp(name, want, n) == 0, for want of at least n characters.
bool loop_is(std::string_view name, std::string_view want, size_t n) {
  if (name.size() < n) return false;
  return MSTR_CaseCmp(name.substr(0, n), want.substr(0, n)) == 0;
}

// Messages to list: 6, or the count text's value when it is 0 or more.
long list_count(OptStr text) {
  if (!text || text->empty()) return kDefaultCount;
  const long v = MSTR_ToLong(*text);
  return v >= 0 ? v : kDefaultCount;
}

// The count marked in the selector: the number of messages the panel lists
// when it is one of the choices 1 to 20, else the default 6. The settings
// thus say what the panel shows (a new panel lists 6 and marks 6).
long marked_count(OptStr text) {
  const long listed = list_count(text);
  return (listed >= 1 && listed <= kMaxMarked) ? listed : kDefaultCount;
}

std::string convert(std::string_view text, int from, int to, size_t limit) {
  std::string buf(limit, '\0');
  const int n = MLC_Text2UEnc(text, buf, from, to);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

int user_charset(const platform::Request& rq) { return MLC_CharsetWEncToValue(rq.preference().charset); }

// One pass of $lpFolder per folder of the user.
void fill_folders(const platform::Request& rq, OML_Template* h, OML_State& state, std::string_view listed, bool mark, int to) {
  std::array<char, kTitleBuffer> title{};
  OML_Var* const set_fdr = mark ? OML_VarRef(h, "$ifSetFdr") : nullptr;
  OML_Var* const id = OML_VarRef(h, "$szID");
  OML_Var* const title_var = OML_VarRef(h, "$szTitle");
  for (const FolderRecord& f : platform::folder_list(rq.session().user_id)) {
    const std::string_view folder = f.id();
    portal::set_var(set_fdr, folder == listed ? 1 : 2);
    portal::set_var(id, folder);
    const int n = MLC_Text2UEnc(f.title(), title, f.title_charset(), to);
    portal::set_var(title_var, std::string_view(title.data(), n > 0 ? static_cast<size_t>(n) : 0));
    OML_Execute(h, state);
  }
}

// $ifReadError, declared after the template's own variables: 1 when the
// folder's index is damaged or cannot be read, which the page tells the user
// instead of showing the folder as empty.
constexpr std::string_view kReadError = "$ifReadError";

// Variables beyond the module's own, declared after them by both renderers:
// the listed folder's id for the links to the mail pages, and per message
// its sender, its arrival date and whether it is unread.
void declare_extras(OML_Template* h, std::string_view folder) {
  const OML_Decl kMessageExtras[] = {
      {"$szMbox", OML_STRING, ""}, {"$szFrom", OML_STRING, ""}, {"$szDate", OML_STRING, ""}, {"$ifUnread", OML_IF, "2"},
  };
  for (const OML_Decl& d : kMessageExtras) OML_VarbAppend(h, d.name, d.type, d.def);
  OML_StrSet(h, "$szMbox", folder);
}

std::string zone_name(const platform::Request& rq) {
  return rq.preference().timezone.empty() ? rq.settings().timezone : rq.preference().timezone;
}

// One pass of $lpMsg per listed message; returns the number of entries the
// index gave (0 when it did not open).
int fill_messages(const platform::Request& rq, OML_Template* h, OML_State& state, std::string_view folder, long n, int to,
                  bool set_no_entry, portal::KeptDraw& drawn) {
  std::vector<MBX_IdxEntry> list;
  int count = 0;
  MBX_Handle mbx;
  const int opened = MBX_Open(mbx, rq.session().user_id, folder, MBX_READ);
  // Only the lists of the user's own folders are kept: a kept copy per
  // folder, however many other names are asked for.
  if (opened != 0) drawn.keep = false;
  bool unreadable = false;
  if (opened == 0) {
    unreadable = MBX_IdxListGet(mbx, 0, n - 1, 1, list, count) != 0;
    MBX_Close(mbx);
  } else {
    // A name that is not one of the user's folders has no messages; a
    // damaged (-3) or unreadable (-4) index is a failure.
    unreadable = opened == -3 || opened == -4;
  }
  if (set_no_entry) OML_IntSet(h, "$ifNoEntry", count <= 0 ? 1 : 2);
  OML_IntSet(h, kReadError, unreadable ? 1 : 2);
  const platform::TimeZone zone(zone_name(rq));
  std::array<char, 32> date{};
  for (long i = 0; i < n && i < count; ++i) {
    const MBX_IdxEntry& e = list[static_cast<size_t>(i)];
    std::array<char, kIdBuffer> id{};
    MBX_MsgIDGen(e, id);
    std::string subject;
    if (!e.subject().empty()) {
      subject = convert(e.subject(), e.subject_charset(), to, kSubjectBuffer);
    } else {
      std::array<char, kSubjectBuffer> none{};
      const size_t len = MSTR_Copy(none, lang_env(rq, "MSG_NOTITLE"));
      subject.assign(none.data(), len);
    }
    for (char& c : subject)
      if (c == '\x0b') c = ' ';
    OML_StrSet(h, "$szID", id.data());
    OML_StrSet(h, "$szTitle", subject);
    OML_StrSet(h, "$szFrom", convert(e.from(), MLC_UTF8, to, kSubjectBuffer));
    OML_StrSet(h, "$szDate", MTM_ToStr2(date, "%Y-%m-%d %H:%M", static_cast<std::time_t>(e.arrival()), &zone));
    OML_IntSet(h, "$ifUnread", (e.flags() & platform::mailfmt::kSeen) ? 2 : 1);
    OML_Execute(h, state);
  }
  return count;
}

// Opens the list's template with the variables both renderers add.
bool open_list(platform::Request& rq, OML_Handle& handle, std::span<const OML_Decl> decls, const std::string& folder) {
  if (!portal::open_fragment(rq, "portal_msglist_xml.dat", handle, decls)) return false;
  OML_VarbAppend(handle.get(), kReadError, OML_IF, "2");
  declare_extras(handle.get(), folder);
  return true;
}

// A list is drawn from the folder list, the folder's index, the message
// files (the text shown for a message without a subject) and the user's
// zone file, and kept (portal::draw_kept).
portal::KeptPanel kept_list(const platform::Request& rq, std::string name, const std::string& folder,
                            std::vector<std::string> key) {
  const std::string& user = rq.session().user_id;
  std::vector<std::string> inputs = lang_env_files(rq);
  inputs.push_back(platform::folder_list_path(user));
  // An id that names no folder directory gives no index: drawn every time.
  const std::string dir = platform::folder_dir(user, folder);
  inputs.push_back(dir.empty() ? std::string() : dir + "/" + std::string(platform::mailfmt::kIndexName));
  const std::string zone = zone_name(rq);
  if (std::string file = platform::TimeZone::file_of(zone); !file.empty()) inputs.push_back(std::move(file));
  key.insert(key.end(), {folder, zone});
  return {std::move(name), "portal_msglist_xml.dat", std::move(inputs), std::move(key)};
}

}  // namespace

int msg_list_render(platform::Request& rq, const PortalPanel* panel) {
  const int to = user_charset(rq);
  const OptStr mbox = portal_panel_param(panel, std::string_view("mbox"));
  const bool has_mbox = mbox && !mbox->empty();
  const std::string folder = has_mbox ? std::string(*mbox) : std::string("@");
  const OptStr num = portal_panel_param(panel, std::string_view("num"));
  const long n = list_count(num);
  const long marked = marked_count(num);

  const OML_Decl kDecls[] = {
      {"$ifConfiguration", OML_IF, "2"}, {"$ifParam", OML_IF, "2"},   {"$ifNoEntry", OML_IF, "2"},
      {"$ifSetFdr", OML_IF, "2"},        {"$ifNumber", OML_IF, "2"},  {"$nNumber", OML_INT, "0"},
      {"$nModuleID", OML_INT, "0"},      {"$szFdrTitle", OML_STRING, ""}, {"$szFdrID", OML_STRING, ""},
      {"$szID", OML_STRING, ""},         {"$szTitle", OML_STRING, ""}, {"$lpMsg", OML_LOOP, ""},
      {"$lpFolder", OML_LOOP, ""},       {"$lpNumber", OML_LOOP, ""}, {"$ifFolder", OML_IF, "1"},
  };
  const long configuration = portal::configuration_state(rq, panel);
  const OptStr bfolder = MCGI_VarStrGet(rq, "bfolder", 0);
  const bool folder_shown = !(bfolder && !bfolder->empty() && bfolder->front() == '0');
  const long id = panel ? panel->id : 0;
  const portal::KeptPanel kept =
      kept_list(rq, "msg_list:panel:" + std::to_string(id), folder,
                {std::to_string(has_mbox), std::to_string(n), std::to_string(marked), std::to_string(configuration),
                 std::to_string(folder_shown), std::to_string(id)});
  return portal::draw_kept(rq, kept, [&](portal::KeptDraw& drawn) {
    OML_Handle handle;
    if (!open_list(rq, handle, kDecls, folder)) return -1;
    OML_Template* h = handle.get();
    OML_IntSet(h, "$ifParam", has_mbox ? 1 : 2);
    OML_IntSet(h, "$ifConfiguration", configuration);
    OML_IntSet(h, "$ifFolder", folder_shown ? 1 : 2);
    // The title is shown in the page's charset like every other text.
    const FolderRecord record = folder_get(rq.session().user_id, folder);
    OML_StrSet(h, "$szFdrTitle", convert(record.title(), record.title_charset(), to, kTitleBuffer));
    OML_StrSet(h, "$szFdrID", folder);
    OML_IntSet(h, "$nModuleID", id);

    OML_State state;
    while (OML_Execute(h, state) > 0) {
      if (loop_is(state.loop, "$lpFolder", 9)) {
        fill_folders(rq, h, state, folder, true, to);
      } else if (loop_is(state.loop, "$lpNumber", 9)) {
        for (long k = 1; k <= kMaxMarked; ++k) {
          OML_IntSet(h, "$nNumber", k);
          OML_IntSet(h, "$ifNumber", k == marked ? 1 : 2);
          OML_Execute(h, state);
        }
      } else if (loop_is(state.loop, "$lpMsg", 6)) {
        fill_messages(rq, h, state, folder, n, to, true, drawn);
      }
      OML_ExitLoop(h);
    }
    OML_Close(handle);
    return 0;
  });
}

int msg_list_feed_render(platform::Request& rq, const PortalPanel*) {
  const OptStr mbox = MCGI_VarStrGet(rq, "mbox", 0);
  if (!mbox || mbox->empty()) return portal_fatal(rq, "No mbox parameter");
  const std::string folder(*mbox);
  const long n = list_count(MCGI_VarStrGet(rq, "num", 0));
  const int to = user_charset(rq);

  const OML_Decl kDecls[] = {
      {"$szID", OML_STRING, ""}, {"$szTitle", OML_STRING, ""}, {"$lpMsg", OML_LOOP, ""},
      {"$lpFolder", OML_LOOP, ""}, {"$ifFolder", OML_IF, "1"},
  };
  const OptStr bfolder = MCGI_VarStrGet(rq, "bfolder", 0);
  const bool folder_shown = !(bfolder && !bfolder->empty() && bfolder->front() == '0');
  // A copy per folder, count and folder list shown or not (a page may load
  // several); counts beyond the selector's are drawn every time.
  const portal::KeptPanel kept = kept_list(
      rq, "msg_list:feed:" + folder + ":" + std::to_string(n) + ":" + std::to_string(folder_shown), folder, {});
  return portal::draw_kept(rq, kept, [&](portal::KeptDraw& drawn) {
    drawn.keep = n <= kMaxMarked;
    OML_Handle handle;
    if (!open_list(rq, handle, kDecls, folder)) return -1;
    OML_Template* h = handle.get();
    OML_IntSet(h, "$ifFolder", folder_shown ? 1 : 2);

    OML_State state;
    while (OML_Execute(h, state) > 0) {
      if (loop_is(state.loop, "$lpFolder", 9)) fill_folders(rq, h, state, folder, false, to);
      else if (loop_is(state.loop, "$lpMsg", 6)) fill_messages(rq, h, state, folder, n, to, false, drawn);
      OML_ExitLoop(h);
    }
    OML_Close(handle);
    return 0;
  });
}
