// The template engine's compiled form, shared by the parser and runner
// (oml.cpp) and by the compiled-form store that keeps it between requests
// (oml_form.cpp). Not part of the platform's interface.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/oml.h"
#include "platform/text_hash.h"

namespace oml_detail {

inline constexpr std::size_t kMaxTemplateBytes = 4u << 20;  // 4 MiB
inline constexpr std::size_t kMaxDepth = 64;                // nested blocks
inline constexpr std::uint32_t kNone = UINT32_MAX;

// Names are short keys: hashed as the platform hashes them (text_hash.h).
inline std::uint64_t name_hash(std::string_view s) noexcept { return platform::text_hash(s); }

// Copies of names, kept in blocks that never move: a name costs no
// allocation of its own, and a view of it holds as long as the arena.
class NameArena {
 public:
  NameArena() = default;
  NameArena(NameArena&&) noexcept = default;
  NameArena& operator=(NameArena&&) noexcept = default;
  NameArena(const NameArena&) = delete;
  NameArena& operator=(const NameArena&) = delete;

  std::string_view keep(std::string_view s) {
    if (s.size() > left_) {
      // Small at first: most maps hold a few dozen short names.
      const std::size_t block = blocks_.empty() ? kFirstBlock : kBlock;
      const std::size_t n = s.size() > block ? s.size() : block;
      blocks_.push_back(std::make_unique<char[]>(n));
      next_ = blocks_.back().get();
      left_ = n;
    }
    if (!s.empty()) std::memcpy(next_, s.data(), s.size());
    const std::string_view kept(next_, s.size());
    next_ += s.size();
    left_ -= s.size();
    return kept;
  }

 private:
  static constexpr std::size_t kFirstBlock = 256;
  static constexpr std::size_t kBlock = 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

// Names with their index, in the order they were added; the names are
// copied into the map's own arena. A few names are compared one after the
// other (by hash first); past kLinear an open-addressing hash index is kept
// over them, so that every look-up and every addition costs about the same
// whatever the number of names.
class NameMap {
 public:
  using value_type = std::pair<std::string_view, std::uint32_t>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  void reserve(std::size_t n) {
    items_.reserve(n);
    hashes_.reserve(n);
    if (n > kLinear && buckets_.size() < 2 * n) rehash(2 * n);  // none to make while adding
  }
  void clear() {
    items_.clear();
    hashes_.clear();
    buckets_.clear();
  }
  iterator find(std::string_view name) { return items_.begin() + static_cast<std::ptrdiff_t>(position(name)); }
  const_iterator find(std::string_view name) const {
    return items_.begin() + static_cast<std::ptrdiff_t>(position(name));
  }
  // Adds the name unless it is there; the entry, and whether it was added.
  // The entry's name is the map's own copy, valid as long as the map.
  std::pair<iterator, bool> try_emplace(std::string_view name, std::uint32_t value) {
    const auto hash = static_cast<std::uint32_t>(name_hash(name));
    const std::size_t at = position(name, hash);
    if (at != items_.size()) return {items_.begin() + static_cast<std::ptrdiff_t>(at), false};
    items_.emplace_back(names_.keep(name), value);
    hashes_.push_back(hash);
    if (!buckets_.empty() && 2 * items_.size() <= buckets_.size()) {
      place(static_cast<std::uint32_t>(items_.size() - 1), hash);
    } else if (items_.size() > kLinear) {
      rehash(2 * items_.size());
    }
    return {items_.end() - 1, true};
  }
  std::pair<iterator, bool> emplace(std::string_view name, std::uint32_t value) { return try_emplace(name, value); }
  // (The name's copy stays in the arena.)
  void erase(iterator it) {
    const auto at = static_cast<std::size_t>(it - items_.begin());
    items_.erase(it);
    hashes_.erase(hashes_.begin() + static_cast<std::ptrdiff_t>(at));
    buckets_.clear();
    if (items_.size() > kLinear) rehash(2 * items_.size());
  }

 private:
  static constexpr std::size_t kLinear = 8;

  std::size_t position(std::string_view name) const {
    return items_.empty() ? 0 : position(name, static_cast<std::uint32_t>(name_hash(name)));
  }
  std::size_t position(std::string_view name, std::uint32_t hash) const {
    if (buckets_.empty()) {
      for (std::size_t i = 0; i < items_.size(); ++i)
        if (hashes_[i] == hash && items_[i].first == name) return i;
      return items_.size();
    }
    const std::size_t mask = buckets_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint32_t at = buckets_[i];
      if (at == kNone) return items_.size();
      if (hashes_[at] == hash && items_[at].first == name) return at;
    }
  }
  void place(std::uint32_t at, std::uint32_t hash) {
    const std::size_t mask = buckets_.size() - 1;
    std::size_t i = hash & mask;
    while (buckets_[i] != kNone) i = (i + 1) & mask;
    buckets_[i] = at;
  }
  // At least `wanted` buckets (a power of two), filled again.
  void rehash(std::size_t wanted) {
    std::size_t n = 32;
    while (n < wanted) n *= 2;
    buckets_.assign(n, kNone);
    for (std::uint32_t i = 0; i < items_.size(); ++i) place(i, hashes_[i]);
  }

  NameArena names_;
  std::vector<value_type> items_;
  std::vector<std::uint32_t> hashes_;   // of items_
  std::vector<std::uint32_t> buckets_;  // index into items_, or kNone; none while the names are few
};

enum class Op : std::uint8_t {
  Text,       // a = offset in literals, b = length
  Var,        // a = slot, esc
  Branch,     // a = slot, negate; falls through when true, else jumps to b
  Jump,       // b = target
  Switch,     // a = slot, b = switch table index
  LoopStart,  // a = slot (the loop's name), b = index of the matching LoopEnd
  LoopEnd,    // b = index of the matching LoopStart
  Call,       // a = slot
  End,
};
inline constexpr std::uint8_t kLastOp = static_cast<std::uint8_t>(Op::End);

enum class Esc : std::uint8_t { Html, Raw, Url, Js };
inline constexpr std::uint8_t kLastEsc = static_cast<std::uint8_t>(Esc::Js);

struct Node {
  Op op = Op::End;
  Esc esc = Esc::Html;
  bool negate = false;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

struct CaseEntry {
  long value = 0;
  std::uint32_t target = 0;
};

struct SwitchTable {
  std::uint32_t begin = 0;  // into cases
  std::uint32_t count = 0;
  std::uint32_t default_target = 0;
};

// "$" followed by letters, digits and "_".
inline bool valid_var_name(std::string_view s) {
  if (s.size() < 2 || s.front() != '$') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace oml_detail

struct OML_Binding;

// A parsed template. It never changes after parsing, so every handle of the
// same file in a process shares one.
struct OML_Compiled {
  std::vector<oml_detail::Node> nodes;
  std::string literals;
  std::vector<oml_detail::CaseEntry> cases;
  std::vector<oml_detail::SwitchTable> switches;
  // The variable names the template uses (views of slot_index's copies).
  std::vector<std::string_view> slot_names;
  oml_detail::NameMap slot_index;
  std::vector<std::shared_ptr<OML_Binding>> bindings;  // by declaration table, made on first use
};

namespace oml_detail {

// The compiled form as bytes (oml_form.cpp): what the store keeps, and its
// reading back with every index, jump and name checked, so that a form that
// reads back runs like one the parser made (every jump forward and inside
// its own loop body, loops nested, names valid and distinct). False, with
// `out` unspecified, for anything else.
std::string encode_form(const OML_Compiled& code);
bool decode_form(std::string_view form, OML_Compiled& out);

// The compiled template a handle runs, and a handle made from a compiled
// template (oml.cpp): 0, or -1 for a mode that does not exist.
std::shared_ptr<OML_Compiled> compiled_of(const OML_Template* handle);
int init_from_compiled(std::shared_ptr<OML_Compiled> code, int mode, OML_Handle& handle,
                       std::span<const OML_Decl> declarations);

// The compiled form of the template file at `path` (resolved) with status
// `st`, from the store under the data root; null when there is none that is
// valid and made from the file as it is now.
std::shared_ptr<OML_Compiled> load_stored_form(const std::string& path, const struct stat& st);
// Keeps the compiled form of the file at `path` (resolved) as read with
// status `st`. Failures are silent: the store only saves work.
void store_form(const std::string& path, const struct stat& st, const OML_Compiled& code);

}  // namespace oml_detail
