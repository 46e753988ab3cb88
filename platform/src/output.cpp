#include "platform/output.h"

#include "platform/files.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {
namespace {

// The body is gathered in a fixed buffer and written in pieces of 16 KB: a
// fresh page of buffer costs about what one more write does, and most
// answers fit whole.
constexpr size_t kBufferSize = 16 * 1024;

constexpr std::string_view kDefaultCharset = "UTF-8";
constexpr size_t kCharsetRoom = 40;

struct OutputState {
  std::string* sink = nullptr;
  bool header = false;
  bool registered = false;
  char charset[kCharsetRoom];  // the response's charset; empty: UTF-8
  size_t charset_length;
  char buffer[kBufferSize];
};

// Zero-initialised at load time: no guard on every write.
constinit OutputState g_state{};

OutputState& state() { return g_state; }

size_t used() { return static_cast<size_t>(output_detail::g_window.next - g_state.buffer); }

void flush_at_exit() { out_flush(); }

// Opens the whole buffer to the inline writer (standard output only, and
// only while the response goes on).
void open_window() {
  auto& w = output_detail::g_window;
  if (w.next == nullptr) w.next = g_state.buffer;
  if (g_state.sink || output_detail::g_ended) {
    w.room = 0;
    return;
  }
  w.room = kBufferSize - used();
}

}  // namespace

namespace output_detail {

constinit Window g_window{};
constinit bool g_ended = false;

void write_number_slow(long value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  write_slow(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void write_slow(std::string_view text) {
  if (text.empty() || g_ended) return;
  auto& s = state();
  if (s.sink) {
    s.sink->append(text);
    return;
  }
  if (!s.registered) {
    s.registered = true;
    std::atexit(flush_at_exit);
  }
  open_window();
  if (text.size() > g_window.room) {
    out_flush();
    if (text.size() >= kBufferSize) {
      write_all(STDOUT_FILENO, text);  // a client gone away is no error here
      return;
    }
  }
  std::memcpy(g_window.next, text.data(), text.size());
  g_window.next += text.size();
  g_window.room -= text.size();
}

}  // namespace output_detail

void out_flush() {
  auto& w = output_detail::g_window;
  if (w.next == nullptr || used() == 0) return;
  write_all(STDOUT_FILENO, std::string_view(g_state.buffer, used()));
  w.next = g_state.buffer;
  open_window();
}

void out_end() {
  out_flush();
  output_detail::g_ended = true;
  output_detail::g_window.room = 0;
}

void out_begin() {
  out_flush();
  state().header = false;
  state().charset_length = 0;  // UTF-8 again
  output_detail::g_ended = false;
}

void out_finish(int status) {
  out_flush();
#if defined(__SANITIZE_ADDRESS__)
  std::exit(status);
#else
  ::_exit(status);
#endif
}

bool header_sent() { return state().header; }

bool out_set_charset(std::string_view name) {
  // The name goes into a header line: only the characters of charset names.
  if (name.empty() || name.size() >= kCharsetRoom) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  auto& s = state();
  std::memcpy(s.charset, name.data(), name.size());
  s.charset_length = name.size();
  return true;
}

std::string_view out_charset() {
  const auto& s = state();
  return s.charset_length == 0 ? kDefaultCharset : std::string_view(s.charset, s.charset_length);
}

void out_header(std::string_view header_lines) {
  auto& s = state();
  if (s.header || output_detail::g_ended) return;
  s.header = true;
  out_write(header_lines);
}

void capture_output(std::string* sink) {
  auto& s = state();
  if (!sink) out_flush();
  s.sink = sink;
  if (sink) {
    // Whatever went to standard output so far goes first.
    out_flush();
    output_detail::g_window.room = 0;
  }
}

void reset_output_for_tests() {
  state().header = false;
  output_detail::g_ended = false;
}

}  // namespace platform

void OML_HeaderPrint(int /*kind*/) {
  if (platform::header_sent()) return;
  std::string header = "Content-Type: text/html; charset=";
  header.append(platform::out_charset());
  header.append(
      "\r\n"
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: same-origin\r\n"
      "\r\n");
  platform::out_header(header);
}
