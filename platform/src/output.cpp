#include "platform/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

struct OutputState {
  std::string buffer;
  std::string* sink = nullptr;
  bool header = false;
  bool registered = false;
};

OutputState& state() {
  static OutputState s;
  return s;
}

void write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the client went away; nothing more to do
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void flush_at_exit() { out_flush(); }

}  // namespace

void out_write(std::string_view text) {
  auto& s = state();
  if (s.sink) {
    s.sink->append(text);
    return;
  }
  if (!s.registered) {
    s.registered = true;
    std::atexit(flush_at_exit);
  }
  s.buffer.append(text);
  if (s.buffer.size() >= 64 * 1024) out_flush();
}

void out_flush() {
  auto& s = state();
  if (s.buffer.empty()) return;
  write_all(s.buffer);
  s.buffer.clear();
}

bool header_sent() { return state().header; }

void out_header(std::string_view header_lines) {
  auto& s = state();
  if (s.header) return;
  s.header = true;
  out_write(header_lines);
}

void capture_output(std::string* sink) {
  auto& s = state();
  if (!sink) out_flush();
  s.sink = sink;
}

void reset_output_for_tests() { state().header = false; }

}  // namespace platform

void OML_HeaderPrint(int /*kind*/) {
  platform::out_header(
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: same-origin\r\n"
      "\r\n");
}
