// Weak references to a main-thread owner: callbacks handed to other components hold the owner
// weakly and do nothing once it is gone.
#pragma once

#include <memory>

namespace velmira {

template <typename T>
class WeakAnchor {
 public:
  explicit WeakAnchor(T* owner) : pointer_(std::make_shared<T*>(owner)) {}
  ~WeakAnchor() { *pointer_ = nullptr; }
  WeakAnchor(const WeakAnchor&) = delete;
  WeakAnchor& operator=(const WeakAnchor&) = delete;
  std::weak_ptr<T*> weak() const { return pointer_; }

 private:
  std::shared_ptr<T*> pointer_;
};

// The owner, or null once it is gone. Use it at once, on the main thread.
template <typename T>
T* lockAnchor(const std::weak_ptr<T*>& weak) {
  auto strong = weak.lock();
  return strong ? *strong : nullptr;
}

}  // namespace velmira
