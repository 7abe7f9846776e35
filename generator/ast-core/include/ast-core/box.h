// An owning, always-present, deep-copying pointer: the syntax model is a tree of values that
// nest recursively (a list's rule owns its element type, a schema owns fields that own rules), and
// every copy of it must be independent. `Box<T>` lets a record hold a `T` that is not complete yet
// while keeping value semantics.
#pragma once

#include <memory>
#include <utility>

namespace kelv::ast {

template <class T>
class Box {
 public:
  // Precondition of every constructor: the held value is always present (a moved-from box is only
  // assigned to or destroyed).
  Box(const T& value) : ptr_(std::make_unique<T>(value)) {}           // NOLINT: implicit by design
  Box(T&& value) : ptr_(std::make_unique<T>(std::move(value))) {}     // NOLINT: implicit by design
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  const T& get() const { return *ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace kelv::ast
