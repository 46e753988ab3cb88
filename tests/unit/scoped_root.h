// A temporary data root for in-process tests: WEBMAIL_ROOT points at a fresh
// directory (with etc/, log/, usr/) for the life of the object.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/config.h"
#include "platform/root.h"
#include "platform/session.h"

// Creates a fresh directory with the subdirectories etc, log, usr, session, public and tmp, points
// WEBMAIL_ROOT at it and clears the platform caches. The destructor removes the tree, unsets the
// variable and clears the caches again.
class ScopedRoot {
 public:
  ScopedRoot() {
    char tmpl[] = "/tmp/webmail-unit-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("WEBMAIL_ROOT", dir_.c_str(), 1);
    for (const char* d : {"etc", "log", "usr", "session", "public", "tmp"})
      std::filesystem::create_directories(dir_ / d);
    // The reset comes after setenv, so the cached root and configuration are rebuilt from the new
    // directory.
    reset();
  }
  ~ScopedRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    ::unsetenv("WEBMAIL_ROOT");
    // Resetting after unsetenv keeps later tests from seeing the removed directory through stale
    // caches.
    reset();
  }
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }

  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
    // Clears the configuration cache after each write, so the next config lookup rereads the
    // changed file.
    platform::reset_config_cache_for_tests();
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(dir_ / rel, std::ios::binary);
    // A missing file yields an empty string, not an error.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static void reset() {
    platform::reset_root_for_tests();
    platform::reset_config_cache_for_tests();
  }

 private:
  std::filesystem::path dir_;
};
