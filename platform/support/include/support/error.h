// The error pattern shared by every library.
//
// Each library declares one `enum class` of failure variants and an error type built from
// `support::Error<Code>`: the variant, a display sentence and an optional cause. Failures travel
// as `std::expected<T, Error>`; nothing is thrown across a library boundary.
//
//   enum class FileErrorCode { IoError, InvalidMagic };
//   std::string_view debug_name(FileErrorCode);          // found by ADL: "IoError", ...
//   using FileError = support::Error<FileErrorCode>;
//
// The debug form of an error is its variant name, the display form its sentence; a caller that
// wraps a lower-level error keeps it as the cause so that reports can print the whole chain.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// A type-erased link of a cause chain: what a wrapped error looked like.
struct Cause {
  std::string debug;    // variant name of the wrapped error
  std::string display;  // its sentence
  std::shared_ptr<const Cause> next;
};

template <class Code>
class [[nodiscard]] Error {
 public:
  using code_type = Code;

  Error(Code code, std::string display) : code_(code), display_(std::move(display)) {}

  // Wraps a lower-level error (any type with debug()/display()/cause_ptr()) as this error's cause.
  template <class Other>
    requires(!std::convertible_to<const Other&, std::shared_ptr<const Cause>>)
  Error(Code code, std::string display, const Other& cause)
      : code_(code), display_(std::move(display)), cause_(as_cause(cause)) {}

  // Takes a chain that already exists, e.g. a wrapped error's own cause when only its sentence is
  // kept; a null chain is no cause.
  Error(Code code, std::string display, std::shared_ptr<const Cause> cause)
      : code_(code), display_(std::move(display)), cause_(std::move(cause)) {}

  Code code() const noexcept { return code_; }
  // The variant name, e.g. "IoError".
  std::string_view debug() const noexcept { return debug_name(code_); }
  // The sentence shown to people.
  const std::string& display() const noexcept { return display_; }
  const std::shared_ptr<const Cause>& cause_ptr() const noexcept { return cause_; }

  // This error as a chain link (for wrapping it into another library's error).
  std::shared_ptr<const Cause> as_link() const {
    return std::make_shared<const Cause>(Cause{std::string(debug()), display_, cause_});
  }

  // The display texts of the causes, outermost first (not including this error's own).
  std::vector<std::string> cause_chain() const {
    std::vector<std::string> out;
    for (const Cause* c = cause_.get(); c != nullptr; c = c->next.get()) out.push_back(c->display);
    return out;
  }

  // "display: cause: cause ..." — the form used by start-up failures and reports. A cause whose
  // sentence the link above it already holds (a sentence that quotes its cause, such as
  // "Failed to connect to database: `X`" over X) is not told a second time.
  std::string full_display() const {
    std::string out = display_;
    std::string_view above = display_;
    for (const Cause* c = cause_.get(); c != nullptr; c = c->next.get()) {
      if (!c->display.empty() && above.find(c->display) != std::string_view::npos) {
        above = c->display;
        continue;
      }
      out += ": ";
      out += c->display;
      above = c->display;
    }
    return out;
  }

  bool operator==(Code code) const noexcept { return code_ == code; }

 private:
  template <class Other>
  static std::shared_ptr<const Cause> as_cause(const Other& other) {
    if constexpr (requires { other.as_link(); }) {
      return other.as_link();
    } else {
      return std::make_shared<const Cause>(Cause{"Error", std::string(other.display()), nullptr});
    }
  }

  Code code_;
  std::string display_;
  std::shared_ptr<const Cause> cause_;
};

// A cause built from a standard error code or any text (I/O errors, third-party exceptions).
struct ForeignError {
  std::string name;
  std::string text;
  std::string_view debug() const noexcept { return name; }
  const std::string& display() const noexcept { return text; }
  std::shared_ptr<const Cause> as_link() const {
    return std::make_shared<const Cause>(Cause{name, text, nullptr});
  }
};

}  // namespace support
