// A path-pattern router: maps URL path patterns to values and finds the value for a path.
//
// Pattern syntax:
//   literal text            matches itself ("/api/users")
//   {name}                  a parameter: one whole path segment of at least one character
//   {*name}                 a catch-all: the whole rest of the path (at least one character); it
//                           must end the pattern and may follow a literal directly ("/api{*p}"
//                           matches "/api/" and "/apix/y" but not "/api")
// A pattern starts with "/" or with a catch-all ("{*p}" matches every path).
//
// Two patterns have the same shape when they differ only in their parameter names; inserting a
// pattern whose shape is already present fails (RoutePatternConflict), and `find_pattern` /
// `remove` take a pattern of that shape. Where several patterns match a path, literal text wins
// over a parameter and a parameter over a catch-all, segment by segment (with backtracking: a
// literal branch that leads nowhere gives way to the parameter branch).
//
// Thread safety: none; callers lock.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/error.h"

namespace net {

// A refused pattern is a net::Error: RoutePatternMalformed ("Invalid route pattern `...`: ...") or
// RoutePatternConflict ("Route `...` conflicts with an existing route").

// One piece of a parsed pattern.
struct PathToken {
  enum class Kind : unsigned char { Literal, Param, CatchAll } kind = Kind::Literal;
  std::string text;  // the literal text, or the parameter's name
};

// Parses a pattern into tokens (adjacent literal text forms one token).
Result<std::vector<PathToken>> parse_path_pattern(std::string_view pattern);

template <class T>
class PathRouter {
 public:
  PathRouter() = default;
  PathRouter(const PathRouter& other) : root_(other.root_ ? std::make_unique<Node>(*other.root_) : nullptr) {}
  PathRouter& operator=(const PathRouter& other) {
    if (this != &other) root_ = other.root_ ? std::make_unique<Node>(*other.root_) : nullptr;
    return *this;
  }
  PathRouter(PathRouter&&) noexcept = default;
  PathRouter& operator=(PathRouter&&) noexcept = default;

  // Adds `pattern`; fails when it is malformed or its shape is taken.
  Result<void> insert(std::string_view pattern, T value) {
    auto tokens = parse_path_pattern(pattern);
    if (!tokens) return std::unexpected(tokens.error());
    Node* node = walk(*tokens, true);
    if (node->value) {
      return std::unexpected(Error(ErrorCode::RoutePatternConflict,
                                   "Route `" + std::string(pattern) + "` conflicts with an existing route"));
    }
    node->value = std::move(value);
    node->pattern = std::string(pattern);
    return {};
  }

  // The value of the pattern that matches `path`, or null.
  const T* at(std::string_view path) const {
    if (!root_) return nullptr;
    const Node* n = match(*root_, path);
    return n ? &*n->value : nullptr;
  }
  T* at(std::string_view path) {
    if (!root_) return nullptr;
    const Node* n = match(*root_, path);
    return n ? const_cast<T*>(&*n->value) : nullptr;
  }
  // The pattern (as inserted) that matches `path`, or null.
  const std::string* matched_pattern(std::string_view path) const {
    if (!root_) return nullptr;
    const Node* n = match(*root_, path);
    return n ? &n->pattern : nullptr;
  }

  // The value stored under a pattern of the same shape, or null (also for malformed patterns).
  T* find_pattern(std::string_view pattern) {
    auto tokens = parse_path_pattern(pattern);
    if (!tokens || !root_) return nullptr;
    Node* node = walk(*tokens, false);
    return node && node->value ? &*node->value : nullptr;
  }
  const T* find_pattern(std::string_view pattern) const { return const_cast<PathRouter*>(this)->find_pattern(pattern); }

  // Removes the pattern of the same shape; its value, or none when there was none.
  std::optional<T> remove(std::string_view pattern) {
    auto tokens = parse_path_pattern(pattern);
    if (!tokens || !root_) return std::nullopt;
    Node* node = walk(*tokens, false);
    if (!node || !node->value) return std::nullopt;
    std::optional<T> out = std::move(node->value);
    node->value.reset();
    node->pattern.clear();
    return out;
  }

  bool empty() const { return !root_ || count(*root_) == 0; }
  std::size_t size() const { return root_ ? count(*root_) : 0; }

 private:
  struct Node {
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
    std::unique_ptr<Node> param;
    std::unique_ptr<Node> catch_all;
    std::optional<T> value;
    std::string pattern;

    Node() = default;
    Node(const Node& o) : param(o.param ? std::make_unique<Node>(*o.param) : nullptr),
                          catch_all(o.catch_all ? std::make_unique<Node>(*o.catch_all) : nullptr),
                          value(o.value), pattern(o.pattern) {
      for (const auto& [text, child] : o.literals) literals.emplace_back(text, std::make_unique<Node>(*child));
    }
  };

  Node* walk(const std::vector<PathToken>& tokens, bool create) {
    if (!root_) {
      if (!create) return nullptr;
      root_ = std::make_unique<Node>();
    }
    Node* node = root_.get();
    for (const auto& t : tokens) {
      std::unique_ptr<Node>* next = nullptr;
      switch (t.kind) {
        case PathToken::Kind::Literal: {
          for (auto& [text, child] : node->literals) {
            if (text == t.text) next = &child;
          }
          if (!next) {
            if (!create) return nullptr;
            node->literals.emplace_back(t.text, nullptr);
            next = &node->literals.back().second;
          }
          break;
        }
        case PathToken::Kind::Param: next = &node->param; break;
        case PathToken::Kind::CatchAll: next = &node->catch_all; break;
      }
      if (!*next) {
        if (!create) return nullptr;
        *next = std::make_unique<Node>();
      }
      node = next->get();
    }
    return node;
  }

  static const Node* match(const Node& node, std::string_view path) {
    if (path.empty()) return node.value ? &node : nullptr;
    // Longer literals first, so the most specific literal branch is tried before shorter ones.
    const Node* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [text, child] : node.literals) {
      if (path.starts_with(text)) {
        if (const Node* n = match(*child, path.substr(text.size())); n && (!best || text.size() > best_len)) {
          best = n;
          best_len = text.size();
        }
      }
    }
    if (best) return best;
    if (node.param) {
      const std::size_t end = path.find('/');
      const std::size_t len = end == std::string_view::npos ? path.size() : end;
      if (len > 0) {
        if (const Node* n = match(*node.param, path.substr(len))) return n;
      }
    }
    if (node.catch_all && node.catch_all->value) return node.catch_all.get();
    return nullptr;
  }

  static std::size_t count(const Node& node) {
    std::size_t n = node.value ? 1 : 0;
    for (const auto& [text, child] : node.literals) n += count(*child);
    if (node.param) n += count(*node.param);
    if (node.catch_all) n += count(*node.catch_all);
    return n;
  }

  std::unique_ptr<Node> root_;
};

}  // namespace net
