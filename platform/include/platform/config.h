// Key-value configuration files, message files and preference sets.
//
// Configuration files ("/webmail/etc/qmxapp.conf" and friends) hold one
// "KEY=VALUE" per line; blank lines and lines starting with "#" are comments;
// blanks around key and value are dropped; a value in double quotes loses
// them. Each file is parsed once per process and kept.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/mstr.h"

// The value of `key` in the configuration file, or none when the file or the
// key is missing. The view stays valid until the process ends.
OptStr file_env(std::string_view config_path, std::string_view key);


namespace platform {

// The host's main configuration file.
inline constexpr std::string_view kAppConf = "/webmail/etc/qmxapp.conf";

// One setting of qmxapp.conf: its key, its default, and whether it is a
// number (a number setting that is absent, empty, not a number or not above
// 0 takes its default).
struct ConfKey {
  std::string_view key;
  std::string_view def;
  bool number = false;
};
// Every setting of qmxapp.conf the programs read, with its default (docs/deploy.md
// lists them for operators).
std::span<const ConfKey> app_settings();
// The value of a qmxapp.conf setting, or its default from the table when
// the value is absent or empty. A key not in the table has the default "".
std::string conf_text(std::string_view key);
// The positive number of a numeric qmxapp.conf setting, else its default.
long conf_number(std::string_view key);
// 1 when the setting is exactly the number 1 ("on"), else 0.
int conf_switch(std::string_view key);

// Drops every cached configuration file (tests rewrite files between cases).
void reset_config_cache_for_tests();
// Parses key=value text as described above (exposed for the fuzz target).
std::map<std::string, std::string, std::less<>> parse_key_values(std::string_view text);
}  // namespace platform

// One row of a settings table for MFILE_ConfParse: a key and where its value
// goes. A text destination receives at most text.size()-1 bytes and is always
// terminated; a number destination receives the plain decimal conversion.
struct MFILE_ConfRow {
  std::string_view key;
  std::span<char> text;     // used when number is null
  long* number = nullptr;   // kind 0 (number) when set
};
// Fills the destinations of the keys found in the file; keys not in the file
// keep what the caller put there. 0 when the file was read, -1 when missing.
int MFILE_ConfParse(std::span<const MFILE_ConfRow> table, std::string_view path);

// Preference sets: a file of "[set name]" sections, each holding
// "item=value" lines where the item is a decimal number or a word.
struct PSET {
  std::map<std::string, std::string, std::less<>> items;
};
// Reads the section `set_name` of the file into `set`. 0 when the file was
// read (a missing section gives an empty set), -1 when the file is missing
// or unreadable.
int PSET_FileParse(PSET& set, std::string_view path, std::string_view set_name);
// The value of a numbered item, or none.
OptStr PSET_GetValue(const PSET& set, int item);
OptStr PSET_GetValue(const PSET& set, std::string_view item);
void PSET_Close(PSET& set);

namespace platform {
// The items of section `set_name` of preference-set text (exposed for the
// fuzz target).
std::map<std::string, std::string, std::less<>> parse_pset_section(std::string_view text,
                                                                   std::string_view set_name);
// Sets one item of one section in a preference-set file, creating the file or
// the section as needed; the rewrite is atomic and done under the file's
// update lock (FileUpdate, files.h). 0 or -1.
int pset_file_set(std::string_view path, std::string_view set_name, std::string_view item,
                  std::string_view value);
// The same with the new value made from the item's current one (none when
// the item is absent) under the lock, for a change that depends on it.
int pset_file_update(std::string_view path, std::string_view set_name, std::string_view item,
                     const std::function<std::string(OptStr current)>& change);
}  // namespace platform
