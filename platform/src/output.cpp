#include "platform/output.h"

#include "platform/files.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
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
  // The innermost copy being made (OutputCopy); each names the one around it.
  output_detail::CopyLink* copy = nullptr;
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
    s.sink->append(text);  // copied from the sink when the copy is taken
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
      for (CopyLink* c = s.copy; c; c = c->outer) c->bytes.append(text);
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
  if (!g_state.sink) {
    for (output_detail::CopyLink* c = g_state.copy; c; c = c->outer) {
      c->bytes.append(g_state.buffer + c->from, used() - c->from);
      c->from = 0;
    }
  }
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

bool out_send_file(int fd, off_t offset, size_t length) {
  if (output_detail::g_ended) return true;  // the response has ended: dropped
  auto& s = state();
  // Bytes that must pass through the program (a test's sink, a copy being
  // made), or a standard output the kernel cannot copy to, are read here.
  const auto read_through = [&]() {
    char piece[kBufferSize];
    while (length > 0) {
      const ssize_t n = ::pread(fd, piece, std::min(length, sizeof piece), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out_write(std::string_view(piece, static_cast<size_t>(n)));
      offset += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  };
  if (s.sink || s.copy) return read_through();
  out_flush();
  while (length > 0) {
    const ssize_t n = ::sendfile(STDOUT_FILENO, fd, &offset, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return true;  // the client went away: no error here
    // An output the kernel cannot copy to (or not now): the rest the usual way.
    if (n < 0) return read_through();
    if (n == 0) return false;  // the file ended early
    length -= static_cast<size_t>(n);
  }
  return true;
}

OutputCopy::OutputCopy() {
  auto& s = state();
  active_ = true;
  header_ = s.header;
  link_.from = s.sink ? s.sink->size() : (output_detail::g_window.next ? used() : 0);
  link_.outer = s.copy;
  s.copy = &link_;
}

OutputCopy::~OutputCopy() { unlink(); }

void OutputCopy::unlink() {
  if (!active_) return;
  active_ = false;
  for (output_detail::CopyLink** at = &state().copy; *at; at = &(*at)->outer) {
    if (*at == &link_) {
      *at = link_.outer;
      break;
    }
  }
}

std::optional<std::string> OutputCopy::take() {
  if (!active_) return std::nullopt;
  unlink();
  auto& s = state();
  if (output_detail::g_ended || s.header != header_) return std::nullopt;
  if (s.sink) {
    if (link_.from > s.sink->size()) return std::nullopt;
    link_.bytes.append(*s.sink, link_.from);
  } else if (output_detail::g_window.next) {
    link_.bytes.append(g_state.buffer + link_.from, used() - link_.from);
  }
  return std::move(link_.bytes);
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
