// The failure a command of `kelv` returns: a top-level message and the ordered chain of causes
// that the error report prints.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"

namespace kelv::cli {

struct CommandFailure {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  CommandFailure() = default;
  explicit CommandFailure(std::string msg, std::vector<std::string> chain = {})
      : message(std::move(msg)), causes(std::move(chain)) {}

  // A library error taken over unchanged: its display text on top, its causes below.
  template <class Code>
  static CommandFailure from(const support::Error<Code>& error) {
    return CommandFailure(error.display(), error.cause_chain());
  }
  // `context` on top, the wrapped failure (its message, then its causes) below.
  CommandFailure context(std::string ctx) const {
    std::vector<std::string> chain;
    chain.push_back(message);
    chain.insert(chain.end(), causes.begin(), causes.end());
    return CommandFailure(std::move(ctx), std::move(chain));
  }
  template <class Code>
  static CommandFailure with_context(std::string ctx, const support::Error<Code>& error) {
    return from(error).context(std::move(ctx));
  }
  bool operator==(const CommandFailure&) const = default;
};

using CommandResult = std::expected<void, CommandFailure>;

}  // namespace kelv::cli
