#include "platform/config.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/root.h"
#include "platform/text_hash.h"

namespace platform {
namespace {

using KeyValues = std::map<std::string, std::string, std::less<>>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A configuration file as read: its text, and each setting as views into
// it, in the file's order (a key written twice counts with its last value).
// A request reads a few keys of the same files many times; a flat list over
// the kept text costs far less to make than a tree of copied strings.
struct ConfigFile {
  std::string text;
  // In the file's order; a key written twice counts with its last value.
  std::vector<std::pair<std::string_view, std::string_view>> entries;

  // A request asks for a hundred settings or so: each is found through a
  // hash index over the keys (made after the last entry is added), in a
  // few steps whatever the file's length.
  void index() {
    size_t n = 16;
    while (n < 2 * entries.size()) n *= 2;
    buckets.assign(n, kEmpty);
    for (uint32_t i = 0; i < entries.size(); ++i) {
      for (size_t b = hash(entries[i].first) & (n - 1);; b = (b + 1) & (n - 1)) {
        if (buckets[b] == kEmpty || entries[buckets[b]].first == entries[i].first) {
          buckets[b] = i;  // a later entry of the same key replaces the earlier
          break;
        }
      }
    }
  }
  OptStr find(std::string_view key) const {
    if (buckets.empty()) return std::nullopt;
    const size_t mask = buckets.size() - 1;
    for (size_t b = hash(key) & mask; buckets[b] != kEmpty; b = (b + 1) & mask)
      if (entries[buckets[b]].first == key) return entries[buckets[b]].second;
    return std::nullopt;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static size_t hash(std::string_view s) { return static_cast<size_t>(text_hash(s)); }
  std::vector<uint32_t> buckets;
};

template <typename Fn>
void for_each_setting(std::string_view text, Fn&& fn);

// Cached configuration files by the path as the caller gave it; a missing
// file caches as none.
std::map<std::string, std::unique_ptr<ConfigFile>, std::less<>>& cache() {
  static std::map<std::string, std::unique_ptr<ConfigFile>, std::less<>> files;
  return files;
}

const ConfigFile* load_cached(std::string_view path) {
  auto& files = cache();
  auto it = files.find(path);
  if (it == files.end()) {
    auto parsed = std::make_unique<ConfigFile>();
    if (MFILE_Read(resolve_path(path), parsed->text, 0) >= 0) {
      for_each_setting(parsed->text, [&parsed](std::string_view key, std::string_view value) {
        parsed->entries.emplace_back(key, value);
      });
      parsed->index();
    } else {
      parsed.reset();
    }
    it = files.emplace(std::string(path), std::move(parsed)).first;
  }
  return it->second.get();
}

template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Calls fn(key, value) for each "key = value" line: blanks around both
// trimmed, a value in double quotes taken without them; empty lines,
// comments ("#") and lines without "=" or without a key left out.
template <typename Fn>
void for_each_setting(std::string_view text, Fn&& fn) {
  for_each_line(text, [&fn](std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key.empty()) return;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    fn(key, value);
  });
}

}  // namespace

KeyValues parse_key_values(std::string_view text) {
  KeyValues out;
  for_each_setting(text, [&out](std::string_view key, std::string_view value) {
    out.insert_or_assign(std::string(key), std::string(value));
  });
  return out;
}

void reset_config_cache_for_tests() { cache().clear(); }

}  // namespace platform

OptStr file_env(std::string_view config_path, std::string_view key) {
  const auto* file = platform::load_cached(config_path);
  if (!file) return std::nullopt;
  return file->find(key);
}

int MFILE_ConfParse(std::span<const MFILE_ConfRow> table, std::string_view path) {
  std::string text;
  if (MFILE_Read(path, text, 1) < 0) return -1;
  const auto values = platform::parse_key_values(text);
  for (const auto& row : table) {
    if (row.key.empty()) break;
    const auto it = values.find(row.key);
    if (it == values.end()) continue;
    if (row.number) {
      *row.number = MSTR_ToLong(std::string_view(it->second));
    } else {
      MSTR_Copy(row.text, std::string_view(it->second));
    }
  }
  return 0;
}

namespace {

// Finds the body of section `name` in a preference-set file: the lines after
// "[name]" up to the next section header.
std::string_view section_body(std::string_view text, std::string_view name, size_t* begin_out,
                              size_t* end_out) {
  size_t pos = 0;
  bool inside = false;
  size_t begin = std::string_view::npos;
  while (pos <= text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    std::string_view t = platform::trim(line);
    if (!t.empty() && t.front() == '[' && t.back() == ']') {
      if (inside) {
        if (begin_out) *begin_out = begin;
        if (end_out) *end_out = pos;
        return text.substr(begin, pos - begin);
      }
      if (t.substr(1, t.size() - 2) == name) {
        inside = true;
        begin = nl == std::string_view::npos ? text.size() : nl + 1;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!inside) return {};
  if (begin_out) *begin_out = begin;
  if (end_out) *end_out = text.size();
  return text.substr(begin);
}

}  // namespace

namespace platform {

std::map<std::string, std::string, std::less<>> parse_pset_section(std::string_view text,
                                                                   std::string_view set_name) {
  return parse_key_values(section_body(text, set_name, nullptr, nullptr));
}

}  // namespace platform

int PSET_FileParse(PSET& set, std::string_view path, std::string_view set_name) {
  set.items.clear();
  std::string text;
  if (MFILE_Read(path, text, 1) < 0) return -1;
  set.items = platform::parse_pset_section(text, set_name);
  return 0;
}

OptStr PSET_GetValue(const PSET& set, int item) { return PSET_GetValue(set, std::to_string(item)); }

OptStr PSET_GetValue(const PSET& set, std::string_view item) {
  const auto it = set.items.find(item);
  if (it == set.items.end()) return std::nullopt;
  return std::string_view(it->second);
}

void PSET_Close(PSET& set) { set.items.clear(); }

namespace platform {

int pset_file_set(std::string_view path, std::string_view set_name, std::string_view item,
                  std::string_view value) {
  return pset_file_update(path, set_name, item, [value](OptStr) { return std::string(value); });
}

int pset_file_update(std::string_view path, std::string_view set_name, std::string_view item,
                     const std::function<std::string(OptStr current)>& change) {
  auto bad = [](std::string_view s) { return s.find_first_of("\n\r[]=") != std::string_view::npos; };
  if (set_name.empty() || item.empty() || bad(set_name) || bad(item)) return -1;
  // Held from the read to the rename of the new content: a change made at
  // the same time waits and then starts from this one's result.
  FileUpdate file(path);
  if (!file.ok()) return -1;
  std::string text = file.text();
  const auto items = parse_pset_section(text, set_name);
  const auto now = items.find(item);
  const std::string value = change(now == items.end() ? OptStr() : OptStr(now->second));
  if (value.find_first_of("\n\r") != std::string::npos) return -1;
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  size_t begin = 0;
  size_t end = 0;
  const std::string line = std::string(item) + "=" + std::string(value) + "\n";
  std::string_view body = section_body(text, set_name, &begin, &end);
  bool has_section = begin != 0 || end != 0;
  if (!has_section) {
    text.push_back('[');
    text.append(set_name);
    text.append("]\n");
    text.append(line);
  } else {
    // Rebuild the section: replace the item's line or add it at the end.
    std::string new_body;
    bool replaced = false;
    for_each_line(body, [&](std::string_view l) {
      if (l.empty()) return;
      const size_t eq = l.find('=');
      if (eq != std::string_view::npos && trim(l.substr(0, eq)) == item) {
        if (!replaced) new_body += line;
        replaced = true;
      } else {
        new_body += std::string(l) + "\n";
      }
    });
    if (!replaced) new_body += line;
    text = text.substr(0, begin) + new_body + text.substr(end);
  }
  return file.commit(text, 0600);
}

}  // namespace platform

namespace platform {
namespace {

constexpr ConfKey kAppSettings[] = {
    {"CGI_BASE", "/cgi-bin"},
    {"STATIC_BASE", "/static"},
    {"SITE_NAME", "Web Mail"},
    {"TEMPLATE_SET", "default"},
    {"DEFAULT_DOMAIN", "localhost"},
    {"MULTI_DOMAIN", "0", true},
    {"DEFAULT_CHARSET", "UTF-8"},
    {"TIMEZONE", "UTC"},
    {"OPTION_PAGE", "1", true},
    {"MAX_DUP_SCAN", "64", true},
    {"SESSION_LIFETIME", "43200", true},
    {"SESSION_IDLE", "1800", true},
    {"TRUSTED_PROXIES", ""},
    {"MAX_POST_SIZE", "1048576", true},
    {"MAX_RELAYSET", "3", true},
    {"MAX_MESSAGE_SIZE", "52428800", true},
    {"MAX_HEADER_SIZE", "262144", true},
    {"MAX_SUBJECT_SIZE", "16384", true},
    {"DEBUG_PAUSE", "0", true},
    {"FEATURE_GROUP", "0", true},
    {"FEATURE_ONLINE", "0", true},
    {"FEATURE_CALENDAR", "0", true},
    {"SPS_LOGIN_LOG_DIAGNOSIS_UI", "0", true},
};

const ConfKey* find_setting(std::string_view key) {
  for (const auto& k : kAppSettings)
    if (k.key == key) return &k;
  return nullptr;
}

}  // namespace

std::span<const ConfKey> app_settings() { return kAppSettings; }

std::string conf_text(std::string_view key) {
  const OptStr v = file_env(kAppConf, key);
  if (v && !v->empty()) return std::string(*v);
  const ConfKey* k = find_setting(key);
  return k ? std::string(k->def) : std::string();
}

long conf_number(std::string_view key) {
  const ConfKey* k = find_setting(key);
  const long fallback = k ? MSTR_ToLong(k->def) : 0;
  const OptStr v = file_env(kAppConf, key);
  if (!v || v->empty()) return fallback;
  const long n = MSTR_ToLong(v);
  return n > 0 ? n : fallback;
}

int conf_switch(std::string_view key) {
  const OptStr v = file_env(kAppConf, key);
  return (v && MSTR_ToLong(v) == 1) ? 1 : 0;
}

}  // namespace platform
