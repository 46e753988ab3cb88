// webmail-admin init: creates a data root, leaving whatever is there alone.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "commands.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/users.h"

namespace fs = std::filesystem;

namespace admin {
namespace {

constexpr std::string_view kHelp =
    "usage: webmail-admin init [--domain D] [--multi-domain] [--update-templates] [--share DIR]\n"
    "Creates the data root named by WEBMAIL_ROOT (default /webmail): etc/ with the\n"
    "default configuration, log/, usr/, public/, tmp/, session/, domains/,\n"
    "captcha/, templates/default/ and static/. Files that exist are kept;\n"
    "--update-templates replaces the template set and static files with the\n"
    "shipped ones. --domain sets the default mail domain of a new configuration\n"
    "(default localhost); --multi-domain makes the host serve several domains.\n";

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // scanned again and the loop ends.
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

// Copies a tree; existing files are replaced only when `replace` is set.
bool copy_tree(const fs::path& from, const fs::path& to, bool replace) {
  // Filesystem errors collect in ec, which stops the iteration and makes the result false. A
  // failed file write returns false at once.
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return false;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Each entry keeps its path relative to `from`. Directories are created even when `replace` is
    // off, because only regular files are ever skipped.
    const fs::path target = to / fs::relative(it->path(), from, ec);
    if (it->is_directory()) {
      fs::create_directories(target, ec);
    } else if (it->is_regular_file()) {
      if (fs::exists(target) && !replace) continue;
      fs::create_directories(target.parent_path(), ec);
      if (platform::write_file_atomic(target.string(), read_file(it->path()), 0644) != 0) return false;
    }
  }
  return !ec;
}

}  // namespace

// Help is checked before parsing, and positional arguments are rejected, so init takes options
// only.
int cmd_init(Args args) {
  if (wants_help(args)) return help(kHelp);
  static constexpr std::string_view kValues[] = {"--domain", "--share"};
  static constexpr std::string_view kFlags[] = {"--multi-domain", "--update-templates"};
  Parsed p;
  if (!parse(args, kValues, kFlags, p)) return kUsage;
  if (!p.positional.empty()) return usage(kHelp);
  const std::string domain(p.option("--domain").value_or("localhost"));
  if (!platform::valid_name(domain)) return fail("invalid domain name: " + domain);
  // The template set is checked before anything is created, so a wrong --share leaves the data
  // root untouched.
  const fs::path share = p.option("--share") ? fs::path(*p.option("--share")) : fs::path(share_dir());
  if (!fs::is_directory(share / "templates" / "default"))
    return fail("no template set under " + share.string() + " (use --share)");

  const fs::path root = platform::webmail_root();
  // The empty entry creates the root itself. captcha/lib and captcha/pool bring captcha/ with
  // them, and all of these directories are made with mode 0700.
  for (const char* dir : {"", "etc", "log", "usr", "public", "tmp", "session", "domains", "captcha/lib",
                          "captcha/pool", "templates"}) {
    if (platform::make_dirs((root / dir).string(), 0700) != 0)
      return fail("cannot create " + (root / dir).string());
  }

  // Default configuration: every shipped file that is not there yet.
  std::error_code ec;
  // Only files missing from etc/ are written. An existing configuration keeps its values even if
  // --domain or --multi-domain differ this time.
  for (const auto& entry : fs::directory_iterator(share / "deploy" / "etc", ec)) {
    if (!entry.is_regular_file()) continue;
    const fs::path target = root / "etc" / entry.path().filename();
    if (fs::exists(target)) continue;
    std::string text = read_file(entry.path());
    replace_all(text, "@DEFAULT_DOMAIN@", domain);
    replace_all(text, "@MULTI_DOMAIN@", p.flag("--multi-domain") ? "1" : "0");
    if (platform::write_file_atomic(target.string(), text, 0600) != 0)
      return fail("cannot write " + target.string());
  }
  // The iterator reports an unreadable deploy/etc through ec rather than by throwing; the loop
  // body then never runs, and the error is caught here.
  if (ec) return fail("cannot read " + (share / "deploy" / "etc").string());

  // One flag governs both the template set and the static files.
  const bool replace = p.flag("--update-templates");
  if (!copy_tree(share / "templates" / "default", root / "templates" / "default", replace))
    return fail("cannot install the template set");
  // Static files are optional: a share without templates/static is skipped without error.
  if (fs::is_directory(share / "templates" / "static") &&
      !copy_tree(share / "templates" / "static", root / "static", replace))
    return fail("cannot install the static files");

  // The captcha installer's own return code is passed through unchanged on failure.
  if (const int rc = install_captcha_modules(root.string()); rc != kOk) return rc;
  if (p.flag("--multi-domain") && platform::make_dirs((root / "domains" / domain).string(), 0700) != 0)
    return fail("cannot create the domain directory");
  std::printf("root=%s\n", root.c_str());
  return kOk;
}

}  // namespace admin
