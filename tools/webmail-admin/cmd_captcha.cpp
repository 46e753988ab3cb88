// webmail-admin captcha: turns a service's captcha question on or off, and
// installs the captcha modules (called by init).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "commands.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/users.h"

namespace fs = std::filesystem;

namespace admin {
namespace {

constexpr std::string_view kHelp =
    "usage: webmail-admin captcha enable SERVICE [--per-user] [--domain D]\n"
    "       webmail-admin captcha disable SERVICE [--domain D]\n"
    "Sets SPS_<SERVICE>_CAPTCHA_ENABLED in etc/qmxapp.conf (with --domain, in the\n"
    "domain's qmxapp.conf): 1 asks every user whose preference option 13 is on,\n"
    "--per-user writes 2 (each user may turn the question off), disable writes 0.\n"
    "SERVICE is letters, digits and '_' (the forwarding page is RLYSET).\n";

// Modules that init installs into captcha/lib.
constexpr const char* kModules[] = {"libqmxcapt_tbi.so"};

// The service name becomes part of SPS_<SERVICE>_CAPTCHA_ENABLED, so only letters, digits and '_'
// are let into the key. An empty name is refused.
bool valid_service(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A trailing '\r' is stripped as well, so key names in files with CRLF line ends still compare
// equal.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The text with "key=value" in place of the first line setting the key
// (later ones dropped), or appended at the end.
std::string set_key(std::string_view text, std::string_view key, std::string_view value) {
  // Example: with key K, the lines "K=1", "# K=3" and "K = 2" become "K=value", "# K=3"; the
  // second setting is dropped and the comment is kept.
  std::string out;
  bool done = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t eq = line.find('=');
    // A line counts only when it has '=', is not a comment after trimming, and its trimmed text
    // before '=' equals the key exactly.
    const bool is_key = eq != std::string_view::npos && !trim(line).starts_with('#') &&
                        trim(line.substr(0, eq)) == key;
    if (is_key) {
      if (done) continue;
      done = true;
      out.append(key).append("=").append(value).append("\n");
    } else {
      // Every other line is copied as it was and given a "\n", including a last line that had
      // none.
      out.append(line).append("\n");
    }
  }
  // When no line set the key, it is appended. Empty text therefore becomes just this one line.
  if (!done) out.append(key).append("=").append(value).append("\n");
  return out;
}

int write_setting(std::string_view service, std::string_view value, std::optional<std::string_view> domain) {
  // Without --domain the global file is used. With it, the domain's directory is looked up and
  // created with mode 0700 first.
  std::string path = platform::resolve_path("/webmail/etc/qmxapp.conf");
  if (domain) {
    std::string dir;
    if (GetDomainDir(*domain, dir) != 0) return fail("invalid domain name: " + std::string(*domain));
    if (platform::make_dirs(dir, 0700) != 0) return fail("cannot create " + dir);
    path = dir + "/qmxapp.conf";
  }
  const std::string key = "SPS_" + std::string(service) + "_CAPTCHA_ENABLED";
  // Under the file's lock from the read to the rename: settings changed at
  // the same time are all kept, and a file that cannot be read is left alone.
  platform::FileUpdate file(path);
  if (!file.ok()) return fail("cannot read " + path);
  if (file.commit(set_key(file.text(), key, value), 0600) != 0) return fail("cannot write " + path);
  // The value is a string_view, so its length is passed to printf explicitly.
  std::printf("%s=%.*s\n", key.c_str(), static_cast<int>(value.size()), value.data());
  return kOk;
}

}  // namespace

// Copies each of kModules from module_dir() into ROOT/captcha/lib with mode 0755. A module missing
// from module_dir() only produces a warning. Failing to create the directory or to write a module
// returns kFailed at once.
int install_captcha_modules(const std::string& root) {
  const fs::path from = module_dir();
  const fs::path to = fs::path(root) / "captcha" / "lib";
  if (platform::make_dirs(to.string(), 0700) != 0) return fail("cannot create " + to.string());
  for (const char* name : kModules) {
    std::error_code ec;
    if (!fs::is_regular_file(from / name, ec)) {
      std::fprintf(stderr, "webmail-admin: warning: no captcha module %s in %s\n", name,
                   from.c_str());
      continue;
    }
    if (platform::write_file_atomic((to / name).string(), read_file(from / name), 0755) != 0)
      return fail("cannot install " + (to / name).string());
  }
  return kOk;
}

int cmd_captcha(Args args) {
  // Help is checked before parsing, so --help prints help even alongside options parse would
  // refuse.
  if (wants_help(args)) return help(kHelp);
  static constexpr std::string_view kValues[] = {"--domain"};
  static constexpr std::string_view kFlags[] = {"--per-user"};
  Parsed p;
  if (!parse(args, kValues, kFlags, p)) return kUsage;
  if (p.positional.size() != 2) return usage(kHelp);
  const std::string_view action = p.positional[0];
  const std::string_view service = p.positional[1];
  if (!valid_service(service)) return fail("invalid service id: " + std::string(service));
  // enable writes 2 with --per-user, else 1. disable always writes 0, and disable combined with
  // --per-user is a usage error.
  if (action == "enable") return write_setting(service, p.flag("--per-user") ? "2" : "1", p.option("--domain"));
  if (action == "disable" && !p.flag("--per-user")) return write_setting(service, "0", p.option("--domain"));
  return usage(kHelp);
}

}  // namespace admin
