// Coroutines for asynchronous flows on the main queue.
//
// Task<T> is lazy: it starts when awaited or when handed to spawn(). Exceptions thrown inside
// (DesktopError, CreationError, ...) propagate through co_await. Completion resumes the awaiting
// coroutine directly (symmetric transfer), so a chain of awaits never re-enters the queue.
//
// OneShot<T> is a continuation resumed exactly once by whichever source completes it first
// (a reply, a timer, a process end): later completions are ignored and report false.
#pragma once

#include <cassert>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/main_queue.h"

namespace velmira {

template <typename T>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      auto next = self.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const { return static_cast<bool>(handle_); }

  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle handle;
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle.promise().continuation = awaiting;
        return handle;
      }
      T await_resume() { return handle.promise().take(); }
    };
    return Awaiter{handle_};
  }

  Handle release() { return std::exchange(handle_, {}); }

 private:
  void reset() {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  Handle handle_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A self-destroying coroutine that drives a Task to completion and reports its outcome.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};
}  // namespace detail

// Starts `task` now, on the calling (main) thread. `done` receives the outcome: the value, or
// the exception the task threw. Without `done`, an escaping exception is dropped: fire-and-forget
// work must handle its own errors.
template <typename T>
void spawn(Task<T> task, std::function<void(std::variant<std::exception_ptr, T>)> done) {
  [](Task<T> t, std::function<void(std::variant<std::exception_ptr, T>)> cb) -> detail::Detached {
    try {
      T value = co_await std::move(t);
      if (cb) cb(std::variant<std::exception_ptr, T>(std::in_place_index<1>, std::move(value)));
    } catch (...) {
      if (cb)
        cb(std::variant<std::exception_ptr, T>(std::in_place_index<0>, std::current_exception()));
    }
  }(std::move(task), std::move(done));
}

inline void spawn(Task<void> task, std::function<void(std::exception_ptr)> done = {}) {
  [](Task<void> t, std::function<void(std::exception_ptr)> cb) -> detail::Detached {
    std::exception_ptr error;
    try {
      co_await std::move(t);
    } catch (...) {
      error = std::current_exception();
    }
    if (cb) cb(error);
  }(std::move(task), std::move(done));
}

// A continuation resumed exactly once. Shared between the awaiting coroutine and every source
// that may complete it; complete on the main thread only.
template <typename T>
class OneShot {
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    std::coroutine_handle<> waiter;
  };

 public:
  OneShot() : state_(std::make_shared<State>()) {}

  // Each returns true when this call completed the continuation, false when another won.
  bool resume(T value) {
    if (state_->done) return false;
    state_->done = true;
    state_->value.emplace(std::move(value));
    wake();
    return true;
  }
  bool fail(std::exception_ptr error) {
    if (state_->done) return false;
    state_->done = true;
    state_->error = std::move(error);
    wake();
    return true;
  }
  template <typename E>
  bool fail(E error) {
    return fail(std::make_exception_ptr(std::move(error)));
  }
  bool completed() const { return state_->done; }

  auto operator co_await() const noexcept {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() noexcept { return state->done; }
      void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
      T await_resume() {
        if (state->error) std::rethrow_exception(state->error);
        return std::move(*state->value);
      }
    };
    return Awaiter{state_};
  }

 private:
  void wake() {
    // Keep the state alive while the woken coroutine runs: it may drop the last OneShot copy.
    auto keep = state_;
    if (auto h = std::exchange(keep->waiter, {})) h.resume();
  }
  std::shared_ptr<State> state_;
};

struct Unit {};

// Suspends until `delay` has passed on `queue`'s clock.
inline auto sleepFor(MainQueue& queue, Duration delay) {
  struct Awaiter {
    MainQueue& queue;
    Duration delay;
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      queue.after(delay, [h] { h.resume(); });
    }
    void await_resume() noexcept {}
  };
  return Awaiter{queue, delay};
}

// Runs `work` on a background lane and resumes on the main queue with its result (or its
// exception). `work` must only touch what it was given.
//
// GCC 12 may destroy a capturing lambda twice when it is written inside the co_await expression
// itself. Name the awaiter first:
//   auto step = onBackground(queue, Lane::utility, [copy] { ... });
//   auto result = co_await step;
template <typename F>
auto onBackground(MainQueue& queue, Lane lane, F work) {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, Unit, R>;
  struct Awaiter {
    MainQueue& queue;
    Lane lane;
    F work;
    std::optional<Stored> result;
    std::exception_ptr error;
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      queue.background(lane, [this, h] {
        try {
          if constexpr (std::is_void_v<R>) {
            work();
            result.emplace();
          } else {
            result.emplace(work());
          }
        } catch (...) {
          error = std::current_exception();
        }
        queue.post([h] { h.resume(); });
      });
    }
    R await_resume() {
      if (error) std::rethrow_exception(error);
      if constexpr (!std::is_void_v<R>) return std::move(*result);
    }
  };
  return Awaiter{queue, lane, std::move(work), std::nullopt, nullptr};
}

// onBackground on the serial lane of `key` (MainQueue::serial): the work of one key runs in
// order, and a work that blocks holds up only its key. `work` is moved into the lane and let go
// of there, so what it owns (descriptors on a mount) is released off the main thread.
template <typename F>
auto onSerial(MainQueue& queue, std::string key, F work) {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, Unit, R>;
  struct Awaiter {
    MainQueue& queue;
    std::string key;
    std::optional<F> work;
    std::optional<Stored> result;
    std::exception_ptr error;
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      queue.serial(
          key,
          [this, job = std::make_shared<F>(std::move(*work))]() mutable {
            try {
              if constexpr (std::is_void_v<R>) {
                (*job)();
                result.emplace();
              } else {
                result.emplace((*job)());
              }
            } catch (...) {
              error = std::current_exception();
            }
            job.reset();
          },
          [h] { h.resume(); });
      work.reset();
    }
    R await_resume() {
      if (error) std::rethrow_exception(error);
      if constexpr (!std::is_void_v<R>) return std::move(*result);
    }
  };
  return Awaiter{queue, std::move(key), std::move(work), std::nullopt, nullptr};
}

}  // namespace velmira
