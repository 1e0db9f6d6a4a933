// MainQueue on a GLib main context (the GTK main loop in the application, a plain GMainLoop in
// the companion and the tools). Construct and use on the thread that iterates the context.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "common/background_executor.h"
#include "common/main_queue.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace velmira {

struct GLibQueueInbox;

class GLibQueue final : public MainQueue {
 public:
  // `context` null means the thread-default context of the calling thread (or the global
  // default when none is pushed).
  explicit GLibQueue(GMainContext* context = nullptr);
  ~GLibQueue() override;

  void post(std::function<void()> job) override;
  TimerId after(Duration delay, std::function<void()> job) override;
  TimerId every(Duration interval, std::function<void()> job) override;
  void cancel(TimerId timer) override;
  WatchId watchReadable(int fd, std::function<bool()> ready) override;
  WatchId watchWritable(int fd, std::function<bool()> ready) override;
  void unwatch(WatchId watch) override;
  void background(Lane lane, std::function<void()> job) override;
  void serial(const std::string& key, std::function<void()> work,
              std::function<void()> done) override;
  Clock::time_point now() const override { return Clock::now(); }
  bool isMainThread() const override { return std::this_thread::get_id() == owner_; }

  // Runs the context until quit() (the companion and tools; the application runs GTK's loop).
  void run();
  void quit();
  // Runs one iteration; true when something was dispatched.
  bool iterate(bool mayBlock);

 private:
  struct Entry;
  std::uint64_t attach(GSource* source, std::unique_ptr<Entry> entry);
  void remove(std::uint64_t id);

  GMainContext* context_;
  GMainLoop* loop_ = nullptr;
  std::thread::id owner_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, GSource*> sources_;
  std::shared_ptr<GLibQueueInbox> inbox_;
  GSource* inboxSource_ = nullptr;
  BackgroundExecutor executor_;
  SerialLanes lanes_;
};

}  // namespace velmira
