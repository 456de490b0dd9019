// A value behind its own plain lock, held for short sections.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <mutex>
#include <utility>

namespace halvi {

// Every access goes through lock(), whose Guard holds the mutex until destroyed, or through
// copy(), which returns a snapshot taken under the lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T* operator->() { return value_; }
    T& operator*() { return *value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  // Not to be called again on a thread still holding a Guard: std::mutex is not recursive.
  Guard lock() { return Guard(mutex_, value_); }
  T copy() {
    std::lock_guard l(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace halvi
