// The lifetime guard of an object with one owner, living on the main thread: callbacks handed to
// other components, timers and tasks hold it weakly through its WeakAnchor and do nothing once it
// is gone. An object that must outlive its owner's last reference (its pending work on other
// threads, or a handler it runs, may drop that reference) is shared instead and guards its
// callbacks with weak_from_this(); no object uses both.
#pragma once

#include <memory>
#include <mutex>

namespace velmira {

// What the weak references share: the owner while it lives, null after.
template <typename T>
struct AnchorSlot {
  std::mutex mutex;  // held by release() and whileAnchored(), never on the main thread's reads
  T* owner = nullptr;
};

template <typename T>
using WeakOwner = std::weak_ptr<AnchorSlot<T>>;

template <typename T>
class WeakAnchor {
 public:
  using Weak = WeakOwner<T>;

  explicit WeakAnchor(T* owner) : slot_(std::make_shared<AnchorSlot<T>>()) { slot_->owner = owner; }
  ~WeakAnchor() { release(); }
  WeakAnchor(const WeakAnchor&) = delete;
  WeakAnchor& operator=(const WeakAnchor&) = delete;

  Weak weak() const { return slot_; }

  // Cuts every weak reference now, for an owner whose teardown must not be called back into.
  // Waits for a whileAnchored() that is running on another thread.
  void release() {
    std::lock_guard lock(slot_->mutex);
    slot_->owner = nullptr;
  }
  bool released() const { return slot_->owner == nullptr; }

 private:
  std::shared_ptr<AnchorSlot<T>> slot_;
};

// The owner, or null once it is gone. Main thread only (the owner is released there); use the
// pointer at once.
template <typename T>
T* lockAnchor(const WeakOwner<T>& weak) {
  auto slot = weak.lock();
  return slot ? slot->owner : nullptr;
}

// From any thread: runs `body` while the owner cannot go away and answers whether it ran. The
// body must not touch the owner itself, only what the owner keeps alive (its queue, say).
template <typename T, typename Body>
bool whileAnchored(const WeakOwner<T>& weak, Body&& body) {
  auto slot = weak.lock();
  if (!slot) return false;
  std::lock_guard lock(slot->mutex);
  if (slot->owner == nullptr) return false;
  body();
  return true;
}

}  // namespace velmira
