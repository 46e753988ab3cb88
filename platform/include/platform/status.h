// The result of an operation that can fail: a code (0 for success) and, on
// failure, a line saying what failed and where. Success carries nothing and
// allocates nothing; the context is made only on failure.
//
// Libraries return a Status (or the integer result their callers rely on)
// and never end the process or print a page: the program decides what the
// user sees.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  // A failure with a non-zero code and a line of context for logs.
  static Status Error(int code, std::string_view context) { return Status(code, context); }

  Status(const Status& other) : code_(other.code_), context_(other.context_ ? std::make_unique<std::string>(*other.context_) : nullptr) {}
  Status& operator=(const Status& other) {
    if (this != &other) *this = Status(other);
    return *this;
  }
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;

  bool ok() const { return code_ == 0; }
  int code() const { return code_; }
  std::string_view context() const { return context_ ? std::string_view(*context_) : std::string_view(); }
  // Drops a result on purpose (with the reason in a comment beside it).
  void ignore() const {}

 private:
  Status(int code, std::string_view context)
      : code_(code == 0 ? -1 : code), context_(std::make_unique<std::string>(context)) {}

  int code_ = 0;
  std::unique_ptr<std::string> context_;
};

}  // namespace platform
