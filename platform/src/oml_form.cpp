// Compiled templates kept between requests.
//
// Each program runs once per request, and parsing a template costs more
// than running it. So the first request that parses a template file leaves
// its compiled form in "/webmail/tmp/templates", and later requests read
// that instead of parsing, as long as the file is the one it was made from
// (same device, inode, size, modification and change times).
//
// The store is one of the kept-file stores (platform/kept.h): a stored
// form is used only when the service's user alone may have written it, when
// its checksum holds (a form spoiled on disk is never used), and when every
// index and jump in it checks out (decode_form). A form that fails is
// parsed again and replaced, written whole beside the old one and renamed
// into place.
//
// File layout, big-endian: a 96-byte header (FormFile), the resolved path of
// the template, then the form: counts (FormCounts), nodes, switch cases and
// tables (12 bytes each), the variable names (a 2-byte length each) and the
// literal text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

#include "oml_internal.h"
#include "platform/be_record.h"
#include "platform/files.h"
#include "platform/kept.h"
#include "platform/root.h"

namespace oml_detail {
namespace {

namespace be = platform::be;

constexpr std::string_view kStore = "templates";  // "/webmail/tmp/templates"
// Bump whenever the meaning of any byte of the form changes.
constexpr std::uint32_t kFormVersion = 1;
constexpr unsigned char kMagic[8] = {'W', 'M', 'T', 'P', 'L', 'F', 'O', 'R'};
// Larger than any form of a template within kMaxTemplateBytes.
constexpr std::size_t kMaxFormBytes = 32u << 20;

struct FormFile {
  static constexpr std::size_t kSize = 96;
  using Magic = be::Raw<0, 8>;
  using Version = be::U32<8>;
  using PathBytes = be::U32<12>;
  using Dev = be::U64<16>;
  using Ino = be::U64<24>;
  using Size = be::U64<32>;
  using MtimeSec = be::U64<40>;
  using MtimeNsec = be::U32<48>;
  using CtimeNsec = be::U32<52>;
  using CtimeSec = be::U64<56>;
  using FormBytes = be::U64<64>;
  using Checksum = be::U64<72>;  // of the path and the form
};
static_assert(be::layout_ok<FormFile::kSize, FormFile::Magic, FormFile::Version, FormFile::PathBytes, FormFile::Dev,
                            FormFile::Ino, FormFile::Size, FormFile::MtimeSec, FormFile::MtimeNsec,
                            FormFile::CtimeNsec, FormFile::CtimeSec, FormFile::FormBytes, FormFile::Checksum>());

struct FormCounts {
  static constexpr std::size_t kSize = 20;
  using Nodes = be::U32<0>;
  using Cases = be::U32<4>;
  using Switches = be::U32<8>;
  using Names = be::U32<12>;
  using Literals = be::U32<16>;
};
static_assert(be::layout_ok<FormCounts::kSize, FormCounts::Nodes, FormCounts::Cases, FormCounts::Switches,
                            FormCounts::Names, FormCounts::Literals>());

struct NodeRecord {
  static constexpr std::size_t kSize = 12;
  using Op = be::U8<0>;
  using Esc = be::U8<1>;
  using Negate = be::U8<2>;
  using Reserved = be::U8<3>;
  using A = be::U32<4>;
  using B = be::U32<8>;
};
static_assert(be::layout_ok<NodeRecord::kSize, NodeRecord::Op, NodeRecord::Esc, NodeRecord::Negate,
                            NodeRecord::Reserved, NodeRecord::A, NodeRecord::B>());

struct CaseRecord {
  static constexpr std::size_t kSize = 12;
  using Value = be::U64<0>;  // two's complement
  using Target = be::U32<8>;
};
static_assert(be::layout_ok<CaseRecord::kSize, CaseRecord::Value, CaseRecord::Target>());

struct SwitchRecord {
  static constexpr std::size_t kSize = 12;
  using Begin = be::U32<0>;
  using Count = be::U32<4>;
  using Default = be::U32<8>;
};
static_assert(be::layout_ok<SwitchRecord::kSize, SwitchRecord::Begin, SwitchRecord::Count, SwitchRecord::Default>());

// The form's size checks count twelve bytes for each of them.
static_assert(NodeRecord::kSize == 12 && CaseRecord::kSize == 12 && SwitchRecord::kSize == 12);

template <std::size_t N>
void append(std::string& out, const be::Bytes<N>& rec) {
  out.append(reinterpret_cast<const char*>(rec.data()), N);
}

// Reads the form front to back.
struct Reader {
  std::string_view rest;
  template <std::size_t N>
  std::optional<be::View<N>> take() {
    auto v = be::view<N>(rest, 0);
    if (v) rest.remove_prefix(N);
    return v;
  }
  std::optional<std::string_view> take_bytes(std::size_t n) {
    if (rest.size() < n) return std::nullopt;
    const std::string_view v = rest.substr(0, n);
    rest.remove_prefix(n);
    return v;
  }
};

// Checks what the runner relies on: every node's operands in range, the
// program ending with its only End, loops nested with matching ends and
// never inside a loop of the same name, and every jump (branch, case,
// default) going forward to a node inside the same loop body. Then every
// pass of execution moves forward and stops at its loop's end.
bool valid_program(const OML_Compiled& c) {
  const std::size_t n = c.nodes.size();
  const std::size_t slots = c.slot_names.size();
  if (n == 0 || c.nodes.back().op != Op::End) return false;
  // The innermost loop around each node (kNone outside every loop); a
  // loop's end counts as inside its loop.
  std::vector<std::uint32_t> loop_of(n, kNone);
  std::vector<std::uint32_t> open;
  for (std::uint32_t i = 0; i < n; ++i) {
    const Node& x = c.nodes[i];
    loop_of[i] = open.empty() ? kNone : open.back();
    if (x.op != Op::Var && x.esc != Esc::Html) return false;
    if (x.op != Op::Branch && x.negate) return false;
    switch (x.op) {
      case Op::Text:
        if (static_cast<std::uint64_t>(x.a) + x.b > c.literals.size()) return false;
        break;
      case Op::Var:
      case Op::Call:
        if (x.a >= slots) return false;
        break;
      case Op::Branch:
        if (x.a >= slots || x.b <= i || x.b >= n) return false;
        break;
      case Op::Jump:
        if (x.b <= i || x.b >= n) return false;
        break;
      case Op::Switch:
        if (x.a >= slots || x.b >= c.switches.size()) return false;
        break;
      case Op::LoopStart:
        if (x.a >= slots || x.b <= i || x.b >= n || open.size() >= kMaxDepth) return false;
        if (c.nodes[x.b].op != Op::LoopEnd || c.nodes[x.b].b != i || c.nodes[x.b].a != x.a) return false;
        for (const std::uint32_t outer : open)
          if (c.nodes[outer].a == x.a) return false;
        open.push_back(i);
        break;
      case Op::LoopEnd:
        if (open.empty() || open.back() != x.b) return false;
        open.pop_back();
        break;
      case Op::End:
        if (i + 1 != n) return false;
        break;
    }
  }
  if (!open.empty()) return false;
  const auto same_body = [&](std::uint32_t from, std::uint32_t to) {
    return to > from && to < n && loop_of[to] == loop_of[from];
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    const Node& x = c.nodes[i];
    if ((x.op == Op::Branch || x.op == Op::Jump) && !same_body(i, x.b)) return false;
    if (x.op == Op::Switch) {
      const SwitchTable& t = c.switches[x.b];
      if (t.begin > c.cases.size() || t.count > c.cases.size() - t.begin) return false;
      if (!same_body(i, t.default_target)) return false;
      for (std::uint32_t k = t.begin; k < t.begin + t.count; ++k)
        if (!same_body(i, c.cases[k].target)) return false;
    }
  }
  return true;
}

// The header fields that tie a stored form to the file it was made from.
void put_source(be::Bytes<FormFile::kSize>& h, const struct stat& st) {
  be::put<FormFile::Dev>(h, static_cast<std::uint64_t>(st.st_dev));
  be::put<FormFile::Ino>(h, static_cast<std::uint64_t>(st.st_ino));
  be::put<FormFile::Size>(h, static_cast<std::uint64_t>(st.st_size));
  be::put<FormFile::MtimeSec>(h, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  be::put<FormFile::MtimeNsec>(h, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  be::put<FormFile::CtimeSec>(h, static_cast<std::uint64_t>(st.st_ctim.tv_sec));
  be::put<FormFile::CtimeNsec>(h, static_cast<std::uint32_t>(st.st_ctim.tv_nsec));
}

}  // namespace

std::string encode_form(const OML_Compiled& code) {
  std::string out;
  out.reserve(FormCounts::kSize + 12 * (code.nodes.size() + code.cases.size() + code.switches.size()) +
              code.literals.size() + 16 * code.slot_names.size());
  be::Bytes<FormCounts::kSize> counts{};
  be::put<FormCounts::Nodes>(counts, static_cast<std::uint32_t>(code.nodes.size()));
  be::put<FormCounts::Cases>(counts, static_cast<std::uint32_t>(code.cases.size()));
  be::put<FormCounts::Switches>(counts, static_cast<std::uint32_t>(code.switches.size()));
  be::put<FormCounts::Names>(counts, static_cast<std::uint32_t>(code.slot_names.size()));
  be::put<FormCounts::Literals>(counts, static_cast<std::uint32_t>(code.literals.size()));
  append(out, counts);
  for (const Node& x : code.nodes) {
    be::Bytes<NodeRecord::kSize> r{};
    be::put<NodeRecord::Op>(r, static_cast<std::uint8_t>(x.op));
    be::put<NodeRecord::Esc>(r, static_cast<std::uint8_t>(x.esc));
    be::put<NodeRecord::Negate>(r, static_cast<std::uint8_t>(x.negate ? 1 : 0));
    be::put<NodeRecord::A>(r, x.a);
    be::put<NodeRecord::B>(r, x.b);
    append(out, r);
  }
  for (const CaseEntry& e : code.cases) {
    be::Bytes<CaseRecord::kSize> r{};
    be::put<CaseRecord::Value>(r, static_cast<std::uint64_t>(e.value));
    be::put<CaseRecord::Target>(r, e.target);
    append(out, r);
  }
  for (const SwitchTable& t : code.switches) {
    be::Bytes<SwitchRecord::kSize> r{};
    be::put<SwitchRecord::Begin>(r, t.begin);
    be::put<SwitchRecord::Count>(r, t.count);
    be::put<SwitchRecord::Default>(r, t.default_target);
    append(out, r);
  }
  for (const std::string_view name : code.slot_names) {
    out += static_cast<char>((name.size() >> 8) & 0xff);
    out += static_cast<char>(name.size() & 0xff);
    out += name;
  }
  out += code.literals;
  return out;
}

bool decode_form(std::string_view form, OML_Compiled& out) {
  Reader in{form};
  const auto counts = in.take<FormCounts::kSize>();
  if (!counts) return false;
  const std::uint32_t nodes = be::get<FormCounts::Nodes>(*counts);
  const std::uint32_t cases = be::get<FormCounts::Cases>(*counts);
  const std::uint32_t switches = be::get<FormCounts::Switches>(*counts);
  const std::uint32_t names = be::get<FormCounts::Names>(*counts);
  const std::uint32_t literals = be::get<FormCounts::Literals>(*counts);
  // Each count must fit in what is left before anything is reserved for it.
  const std::uint64_t records = std::uint64_t{nodes} + cases + switches;
  if (records * 12 + 2ull * names + literals > in.rest.size()) return false;
  out = OML_Compiled{};
  // The fixed records lie one after the other in what was just measured.
  const auto* at = reinterpret_cast<const unsigned char*>(in.rest.data());
  const auto record = [&at]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    const be::View<N> r(at, N);
    at += N;
    return r;
  };
  out.nodes.resize(nodes);
  for (Node& x : out.nodes) {
    const auto r = record(std::integral_constant<std::size_t, NodeRecord::kSize>{});
    const std::uint8_t op = be::get<NodeRecord::Op>(r);
    const std::uint8_t esc = be::get<NodeRecord::Esc>(r);
    const std::uint8_t negate = be::get<NodeRecord::Negate>(r);
    if (op > kLastOp || esc > kLastEsc || negate > 1 || be::get<NodeRecord::Reserved>(r) != 0) return false;
    x = Node{static_cast<Op>(op), static_cast<Esc>(esc), negate == 1, be::get<NodeRecord::A>(r), be::get<NodeRecord::B>(r)};
  }
  out.cases.resize(cases);
  for (CaseEntry& e : out.cases) {
    const auto r = record(std::integral_constant<std::size_t, CaseRecord::kSize>{});
    e = CaseEntry{static_cast<long>(be::get<CaseRecord::Value>(r)), be::get<CaseRecord::Target>(r)};
  }
  out.switches.resize(switches);
  for (SwitchTable& t : out.switches) {
    const auto r = record(std::integral_constant<std::size_t, SwitchRecord::kSize>{});
    t = SwitchTable{be::get<SwitchRecord::Begin>(r), be::get<SwitchRecord::Count>(r), be::get<SwitchRecord::Default>(r)};
  }
  in.rest.remove_prefix(static_cast<std::size_t>(records) * 12);
  out.slot_names.reserve(names);
  out.slot_index.reserve(names);
  for (std::uint32_t i = 0; i < names; ++i) {
    const auto size = in.take_bytes(2);
    if (!size) return false;
    const auto name = in.take_bytes(static_cast<std::size_t>(static_cast<unsigned char>((*size)[0])) << 8 |
                                    static_cast<unsigned char>((*size)[1]));
    if (!name || !valid_var_name(*name)) return false;
    const auto [it, added] = out.slot_index.try_emplace(*name, i);
    if (!added) return false;  // named twice
    out.slot_names.push_back(it->first);
  }
  const auto text = in.take_bytes(literals);
  if (!text || !in.rest.empty()) return false;
  out.literals.assign(*text);
  return valid_program(out);
}

std::shared_ptr<OML_Compiled> load_stored_form(const std::string& path, const struct stat& st) {
  std::string data;
  if (!platform::read_kept(platform::kept_path(kStore, path), data, FormFile::kSize, kMaxFormBytes)) return nullptr;
  be::Bytes<FormFile::kSize> h{};
  if (!be::load(data, 0, h)) return nullptr;
  be::Bytes<FormFile::kSize> want{};
  put_source(want, st);
  const auto same = [&](auto field) {
    using F = decltype(field);
    return be::get<F>(h) == be::get<F>(want);
  };
  if (std::memcmp(be::raw<FormFile::Magic>(h).data(), kMagic, sizeof kMagic) != 0 ||
      be::get<FormFile::Version>(h) != kFormVersion || !same(FormFile::Dev{}) || !same(FormFile::Ino{}) ||
      !same(FormFile::Size{}) || !same(FormFile::MtimeSec{}) || !same(FormFile::MtimeNsec{}) ||
      !same(FormFile::CtimeSec{}) || !same(FormFile::CtimeNsec{}))
    return nullptr;
  const std::string_view rest = std::string_view(data).substr(FormFile::kSize);
  const std::uint32_t path_bytes = be::get<FormFile::PathBytes>(h);
  if (path_bytes > rest.size() || be::get<FormFile::FormBytes>(h) != rest.size() - path_bytes) return nullptr;
  const std::string_view stored_path = rest.substr(0, path_bytes);
  const std::string_view form = rest.substr(path_bytes);
  if (stored_path != path || be::get<FormFile::Checksum>(h) != platform::kept_checksum(stored_path, form)) return nullptr;
  auto code = std::make_shared<OML_Compiled>();
  if (!decode_form(form, *code)) return nullptr;
  return code;
}

void store_form(const std::string& path, const struct stat& st, const OML_Compiled& code) {
  const std::string form = encode_form(code);
  be::Bytes<FormFile::kSize> h{};
  be::put_raw<FormFile::Magic>(h, std::span<const unsigned char, 8>(kMagic));
  be::put<FormFile::Version>(h, kFormVersion);
  be::put<FormFile::PathBytes>(h, static_cast<std::uint32_t>(path.size()));
  put_source(h, st);
  be::put<FormFile::FormBytes>(h, form.size());
  be::put<FormFile::Checksum>(h, platform::kept_checksum(path, form));
  std::string data;
  data.reserve(FormFile::kSize + path.size() + form.size());
  append(data, h);
  data += path;
  data += form;
  if (data.size() > kMaxFormBytes) return;

  (void)platform::write_kept(kStore, platform::kept_path(kStore, path), data);  // not kept: parsed again next time
}

}  // namespace oml_detail
