// The response stream of a CGI program.
//
// Everything a program answers goes through here: the HTTP header (once per
// response) and the body. Output is buffered and flushed at exit; tests can
// capture it into a string instead of standard output.
#pragma once

#include <sys/types.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace output_detail {
// The free part of the response buffer: writes that fit are copied here
// inline; the rest (the first write, a full buffer, captured output) take
// write_slow.
struct Window {
  char* next = nullptr;
  size_t room = 0;
};
extern constinit Window g_window;
// Set once the response has ended (out_end): the window is then closed and
// write_slow drops every write.
extern constinit bool g_ended;
void write_slow(std::string_view text);
}  // namespace output_detail

namespace output_detail {
// Copies n bytes (1 to 32) with fixed-size moves, which the compiler makes
// into a few loads and stores: most writes are short pieces of a row.
inline void copy_short(char* to, const char* from, size_t n) {
  if (n >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}
void write_number_slow(long value);
}  // namespace output_detail

inline void out_write(std::string_view text) {
  auto& w = output_detail::g_window;
  const size_t n = text.size();
  if (n <= w.room && n != 0) {
    if (n <= 32) {
      output_detail::copy_short(w.next, text.data(), n);
    } else {
      std::memcpy(w.next, text.data(), n);
    }
    w.next += n;
    w.room -= n;
    return;
  }
  output_detail::write_slow(text);
}

// Writes a number in decimal, straight into the buffer when it has room.
inline void out_number(long value) {
  auto& w = output_detail::g_window;
  if (w.room >= 20) {
    const auto [end, ec] = std::to_chars(w.next, w.next + 20, value);
    (void)ec;  // 20 bytes hold every long
    w.room -= static_cast<size_t>(end - w.next);
    w.next = end;
    return;
  }
  output_detail::write_number_slow(value);
}
void out_flush();

// Ends the response: what is buffered is written, and every later write of
// this response (a header too) is dropped. A template being executed stops
// at its next callback (oml.h), so a fatal error drawn inside a fragment ends
// the enclosing templates as well.
void out_end();
inline bool out_ended() { return output_detail::g_ended; }
// Starts a new response: what the previous one left buffered is written
// first, then the header is no longer counted as sent, the response is no
// longer ended, and its charset is UTF-8 again.
void out_begin();

// Ends the program: writes what is buffered and leaves with `status`. The
// per-process caches are not taken apart one by one (the process ends with
// them), except in sanitizer builds, where the leak check wants a normal exit.
[[noreturn]] void out_finish(int status);

// True once an HTTP header has been written in this response (a process
// answers one response unless it calls out_begin).
bool header_sent();
// Writes a complete header block (each line ending in "\r\n", the block in
// "\r\n\r\n") unless one was already sent. Marks the header as sent.
void out_header(std::string_view header_lines);

// The charset this response's body is written in, as its header names it:
// "UTF-8" until the program names another (once it knows the user whose
// charset the page is written in). A name that is empty, longer than 39
// bytes or holds anything but letters, digits and "-_.:" is refused (the
// charset stays as it was) and the result is false.
bool out_set_charset(std::string_view name);
std::string_view out_charset();

// Writes `length` bytes of the file `fd` from `offset` as part of the body:
// what is buffered goes first, then the kernel copies the file's bytes to
// standard output without passing them through the program. False when
// the file could not be read to the end (what was sent of it stays sent).
bool out_send_file(int fd, off_t offset, size_t length);

namespace output_detail {
// One copy being made: its bytes, where in the buffer (or in the test's
// sink) the bytes not yet added to it start, and the copy made around it.
struct CopyLink {
  std::string bytes;
  size_t from = 0;
  CopyLink* outer = nullptr;
};
}  // namespace output_detail

// A copy of the body written while it lives. Copies nest: one made while
// another lives is a copy of a piece of the other, and both get every byte
// written meanwhile. take() gives the copy, or none when the response ended
// or its header was written meanwhile: then the bytes are not a piece of
// body that could be written again on its own.
class OutputCopy {
 public:
  OutputCopy();
  ~OutputCopy();
  OutputCopy(const OutputCopy&) = delete;
  OutputCopy& operator=(const OutputCopy&) = delete;
  std::optional<std::string> take();

 private:
  void unlink();
  output_detail::CopyLink link_;
  bool active_ = false;
  bool header_ = false;
};

// Test hooks: route output into *sink (nullptr restores standard output),
// and forget that a header was sent and that the response ended.
void capture_output(std::string* sink);
void reset_output_for_tests();

}  // namespace platform

// Prints the HTTP header of an HTML page, in the response's charset
// (out_charset), once per response; kind 32 is the HTML page header, the
// only kind the programs use.
void OML_HeaderPrint(int kind);
