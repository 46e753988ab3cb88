// Kept outputs (platform/kept_output.h).
//
// File layout, big-endian: a 40-byte header (Header), the key, the inputs
// (each a 64-byte InputRecord followed by its path) and the output. The
// checksum covers what comes before the output; the output, which is sent
// to the client straight from the file, must fill the file to its end (a
// kept file is written whole beside the old one and renamed into place).
#include "platform/kept_output.h"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>

#include "platform/be_record.h"
#include "platform/identity_record.h"
#include "platform/kept.h"

namespace platform {
namespace {

namespace be = platform::be;

constexpr unsigned char kMagic[8] = {'W', 'M', 'K', 'E', 'P', 'T', 'P', 'G'};
// Bump whenever the meaning of any byte changes.
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kMaxKeyBytes = 64 * 1024;
constexpr std::size_t kMaxInputs = 4096;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxOutputBytes = 8u << 20;
constexpr std::size_t kMaxFileBytes = 16u << 20;
// Read at once: a kept file's header, key and inputs most often fit.
constexpr std::size_t kFirstRead = 8192;

struct Header {
  static constexpr std::size_t kSize = 40;
  using Magic = be::Raw<0, 8>;
  using Version = be::U32<8>;
  using KeyBytes = be::U32<12>;
  using Inputs = be::U32<16>;
  using OutputBytes = be::U32<20>;
  using Reserved = be::U64<24>;
  using Checksum = be::U64<32>;  // of the name, the key and the inputs
};
static_assert(be::layout_ok<Header::kSize, Header::Magic, Header::Version, Header::KeyBytes, Header::Inputs,
                            Header::OutputBytes, Header::Reserved, Header::Checksum>());

struct InputRecord {
  static constexpr std::size_t kSize = 64;
  using PathBytes = be::U32<0>;
  using Exists = be::U8<4>;
  using Reserved = be::Raw<5, 3>;
  using Identity = be::IdentityAt<8>;  // zero when the path did not exist
  using Reserved2 = be::U64<56>;
};
static_assert(be::layout_ok<InputRecord::kSize, InputRecord::PathBytes, InputRecord::Exists, InputRecord::Reserved,
                            InputRecord::Identity, InputRecord::Reserved2>());

KeptOutputUse g_use = KeptOutputUse::kOn;

template <std::size_t N>
void append(std::string& out, const be::Bytes<N>& rec) {
  out.append(reinterpret_cast<const char*>(rec.data()), N);
}

// Unchanged for the settling time, as platform::settled asks of a file.
bool settled_stamp(const InputStamp& s, std::int64_t now) {
  return g_use == KeptOutputUse::kAlways ||
         (s.identity.mtime_sec <= now - kSettleSeconds && s.identity.ctime_sec <= now - kSettleSeconds);
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(::time(nullptr)); }

// The GNU build id among the notes of the program's own segments.
int find_build_id(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::string*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const std::size_t align = ph.p_align == 8 ? 8 : 4;
    const auto pad = [align](std::size_t n) { return (n + align - 1) & ~(align - 1); };
    const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    std::size_t left = ph.p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, p, sizeof note);
      const std::size_t name = pad(note.n_namesz);
      const std::size_t desc = pad(note.n_descsz);
      if (name > left - sizeof note || desc > left - sizeof note - name) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(p + sizeof note, "GNU", 4) == 0) {
        out->assign(p + sizeof note + name, note.n_descsz);
        return 1;
      }
      p += sizeof note + name + desc;
      left -= sizeof note + name + desc;
    }
  }
  return 1;  // the first object is the program itself
}

std::string make_build_identity() {
  std::string id;
  dl_iterate_phdr(find_build_id, &id);
  if (!id.empty()) return "build-id:" + id;
  // Without one: the executable's own identity, which an installation of
  // another build changes.
  const InputStamp self = stamp_input("/proc/self/exe");
  std::string out = "exe:";
  for (const long v : {static_cast<long>(self.identity.dev), static_cast<long>(self.identity.ino),
                       static_cast<long>(self.identity.size), self.identity.mtime_sec, self.identity.mtime_nsec,
                       self.identity.ctime_sec, self.identity.ctime_nsec}) {
    out += std::to_string(v);
    out += ',';
  }
  return out;
}

}  // namespace

void set_kept_output_use(KeptOutputUse use) { g_use = use; }

void key_field(std::string& key, std::string_view value) {
  std::array<char, 24> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value.size());
  (void)ec;  // 24 digits hold every size
  key.append(digits.data(), end);
  key += ':';
  key += value;
}

InputStamp stamp_input(std::string path) {
  InputStamp s;
  struct stat st {};
  // What the path leads to: a zone file that is a link changes with the
  // file it names.
  s.exists = ::stat(path.c_str(), &st) == 0;
  if (s.exists) s.identity = file_identity(st);
  s.path = std::move(path);
  return s;
}

std::string_view build_identity() {
  static const std::string id = make_build_identity();
  return id;
}

namespace kept_output_detail {

std::string encode(std::string_view name, std::string_view key, std::span<const InputStamp> inputs,
                   std::string_view output) {
  std::string body(key);
  for (const InputStamp& s : inputs) {
    be::Bytes<InputRecord::kSize> r{};
    be::put<InputRecord::PathBytes>(r, static_cast<std::uint32_t>(s.path.size()));
    be::put<InputRecord::Exists>(r, s.exists ? 1 : 0);
    if (s.exists) be::put_identity<InputRecord::Identity>(r, s.identity);
    append(body, r);
    body += s.path;
  }
  be::Bytes<Header::kSize> h{};
  be::put_raw<Header::Magic>(h, std::span<const unsigned char, 8>(kMagic));
  be::put<Header::Version>(h, kVersion);
  be::put<Header::KeyBytes>(h, static_cast<std::uint32_t>(key.size()));
  be::put<Header::Inputs>(h, static_cast<std::uint32_t>(inputs.size()));
  be::put<Header::OutputBytes>(h, static_cast<std::uint32_t>(output.size()));
  be::put<Header::Checksum>(h, kept_checksum(name, body));
  std::string out;
  out.reserve(Header::kSize + body.size() + output.size());
  append(out, h);
  out += body;
  out += output;
  return out;
}

std::size_t head_bytes(std::string_view first, std::uint64_t file_size) {
  const auto h = be::view<Header::kSize>(first, 0);
  if (!h || file_size < Header::kSize || file_size > kMaxFileBytes) return 0;
  const std::uint64_t output = be::get<Header::OutputBytes>(*h);
  if (output > kMaxOutputBytes || output > file_size - Header::kSize) return 0;
  return static_cast<std::size_t>(file_size - output);
}

bool decode_head(std::string_view head, std::string_view name, std::uint64_t file_size, Decoded& out) {
  const auto h = be::view<Header::kSize>(head, 0);
  if (!h || std::memcmp(h->data(), kMagic, sizeof kMagic) != 0 || be::get<Header::Version>(*h) != kVersion ||
      be::get<Header::Reserved>(*h) != 0 || head_bytes(head, file_size) != head.size())
    return false;
  const std::string_view body = head.substr(Header::kSize);
  if (kept_checksum(name, body) != be::get<Header::Checksum>(*h)) return false;
  const std::size_t key_bytes = be::get<Header::KeyBytes>(*h);
  const std::size_t inputs = be::get<Header::Inputs>(*h);
  if (key_bytes > kMaxKeyBytes || key_bytes > body.size() || inputs > kMaxInputs) return false;
  out.key = body.substr(0, key_bytes);
  out.output = {};
  out.output_offset = head.size();
  out.output_bytes = static_cast<std::size_t>(file_size - head.size());
  out.inputs.clear();
  out.inputs.reserve(inputs);
  std::string_view rest = body.substr(key_bytes);
  for (std::size_t i = 0; i < inputs; ++i) {
    const auto r = be::view<InputRecord::kSize>(rest, 0);
    if (!r) return false;
    const std::size_t path_bytes = be::get<InputRecord::PathBytes>(*r);
    const std::uint8_t exists = be::get<InputRecord::Exists>(*r);
    if (path_bytes == 0 || path_bytes > kMaxPathBytes || path_bytes > rest.size() - InputRecord::kSize ||
        exists > 1 || be::get<InputRecord::Reserved2>(*r) != 0)
      return false;
    // Bytes the reader does not use are zero (the reserved ones, and the
    // identity of a path that did not exist): a file holds nothing unseen.
    const auto zero = [&r](std::size_t from, std::size_t to) {
      return std::all_of(r->begin() + static_cast<std::ptrdiff_t>(from), r->begin() + static_cast<std::ptrdiff_t>(to),
                         [](unsigned char b) { return b == 0; });
    };
    constexpr std::size_t kReservedAt = InputRecord::Reserved::offset;
    constexpr std::size_t kIdentityAt = InputRecord::Identity::offset;
    if (!zero(kReservedAt, kReservedAt + InputRecord::Reserved::width) ||
        (exists == 0 && !zero(kIdentityAt, InputRecord::kSize)))
      return false;
    InputStamp s;
    s.path.assign(rest.substr(InputRecord::kSize, path_bytes));
    s.exists = exists == 1;
    if (s.exists) s.identity = be::get_identity<InputRecord::Identity>(*r);
    out.inputs.push_back(std::move(s));
    rest.remove_prefix(InputRecord::kSize + path_bytes);
  }
  return rest.empty();  // the inputs end where the output starts
}

bool decode(std::string_view file, std::string_view name, Decoded& out) {
  const std::size_t head = head_bytes(file, file.size());
  if (head == 0 || !decode_head(file.substr(0, head), name, file.size(), out)) return false;
  out.output = file.substr(head);
  return true;
}

}  // namespace kept_output_detail

KeptOutput::KeptOutput(std::string_view store, std::string_view name, std::string key,
                       std::vector<std::string> inputs)
    : store_(store), path_(kept_path(store, name)), name_(name), inputs_(std::move(inputs)) {
  size_t room = build_identity().size() + key.size() + 16 * (inputs_.size() + 2);
  for (const std::string& input : inputs_) room += input.size();
  key_.reserve(room);
  key_field(key_, build_identity());
  key_field(key_, key);
  for (const std::string& input : inputs_) key_field(key_, input);
}

bool KeptOutput::replay(std::vector<InputStamp>* files, const std::function<void()>& before) {
  if (g_use == KeptOutputUse::kOff) return false;
  struct stat own {};
  const UniqueFd fd = open_kept(path_, own, Header::kSize, kMaxFileBytes);
  if (!fd.valid()) return false;
  // The header, key and inputs: most often within the first read.
  const auto file_size = static_cast<std::uint64_t>(own.st_size);
  std::string first(static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kFirstRead)), '\0');
  if (!pread_full(fd.get(), first.data(), first.size(), 0)) return false;
  const std::size_t head_size = kept_output_detail::head_bytes(first, file_size);
  if (head_size == 0) return false;
  std::string_view head = std::string_view(first).substr(0, head_size);
  std::string longer;
  if (head_size > first.size()) {
    longer = first;
    longer.resize(head_size);
    if (!pread_full(fd.get(), longer.data() + first.size(), head_size - first.size(), static_cast<off_t>(first.size())))
      return false;
    head = longer;
  }
  kept_output_detail::Decoded kept;
  if (!kept_output_detail::decode_head(head, name_, file_size, kept) || kept.key != key_) return false;
  for (const InputStamp& s : kept.inputs)
    if (stamp_input(s.path) != s) return false;
  if (files) files->insert(files->end(), std::make_move_iterator(kept.inputs.begin()),
                           std::make_move_iterator(kept.inputs.end()));
  if (before) before();
  // The file is never changed in place (a new one is renamed over it): what
  // was checked is what is sent. A small one was read whole already.
  if (first.size() == file_size) {
    out_write(std::string_view(first).substr(kept.output_offset));
  } else {
    (void)out_send_file(fd.get(), static_cast<off_t>(kept.output_offset), kept.output_bytes);
  }
  return true;
}

void KeptOutput::record() {
  if (g_use == KeptOutputUse::kOff) return;
  before_.clear();
  for (const std::string& input : inputs_) before_.push_back(stamp_input(input));
  started_ = std::chrono::steady_clock::now();
  copy_.emplace();
}

void KeptOutput::keep(std::span<const std::string> found, std::span<const InputStamp> seen) {
  if (!copy_) return;
  std::optional<std::string> bytes = copy_->take();
  copy_.reset();
  if (!bytes || bytes->size() > kMaxOutputBytes || key_.size() > kMaxKeyBytes ||
      found.size() + seen.size() + inputs_.size() > kMaxInputs)
    return;
  const std::int64_t now = now_seconds();
  // Files found while drawing are settled when unchanged since two seconds
  // ago: the drawing must have taken less than that, with room for the
  // clock's steps.
  const auto took = std::chrono::steady_clock::now() - started_;
  if (g_use != KeptOutputUse::kAlways && took >= std::chrono::seconds(1)) return;
  // Two kinds of request that want different copies under one name would
  // replace each other's every time: the copy is replaced once in a
  // settling time at most.
  if (struct stat old {}; g_use != KeptOutputUse::kAlways && ::stat(path_.c_str(), &old) == 0 &&
                          old.st_mtim.tv_sec > now - kSettleSeconds)
    return;
  std::vector<InputStamp> stamps;
  stamps.reserve(inputs_.size() + found.size());
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    if (inputs_[i].empty() || inputs_[i].size() > kMaxPathBytes) return;
    InputStamp after = stamp_input(inputs_[i]);
    if (after != before_[i] || (after.exists && !settled_stamp(after, now))) return;
    stamps.push_back(std::move(after));
  }
  for (const std::string& path : found) {
    if (path.empty() || path.size() > kMaxPathBytes) return;
    InputStamp s = stamp_input(path);
    if (s.exists && !settled_stamp(s, now)) return;
    stamps.push_back(std::move(s));
  }
  for (const InputStamp& earlier : seen) {
    if (earlier.path.empty() || earlier.path.size() > kMaxPathBytes) return;
    InputStamp s = stamp_input(earlier.path);
    if (s != earlier || (s.exists && !settled_stamp(s, now))) return;
    stamps.push_back(std::move(s));
  }
  (void)write_kept(store_, path_, kept_output_detail::encode(name_, key_, stamps, *bytes));
}

}  // namespace platform
