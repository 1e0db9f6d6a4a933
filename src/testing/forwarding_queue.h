// A main queue that hands every call to another one: a test or benchmark overrides only the
// calls it watches or holds back (a job's time, the background work).
#pragma once

#include <functional>
#include <utility>

#include "common/main_queue.h"

namespace velmira::testing {

class ForwardingQueue : public MainQueue {
 public:
  explicit ForwardingQueue(MainQueue& inner) : inner_(inner) {}
  void post(std::function<void()> job) override { inner_.post(std::move(job)); }
  TimerId after(Duration delay, std::function<void()> job) override {
    return inner_.after(delay, std::move(job));
  }
  TimerId every(Duration interval, std::function<void()> job) override {
    return inner_.every(interval, std::move(job));
  }
  void cancel(TimerId timer) override { inner_.cancel(timer); }
  WatchId watchReadable(int fd, std::function<bool()> ready) override {
    return inner_.watchReadable(fd, std::move(ready));
  }
  WatchId watchWritable(int fd, std::function<bool()> ready) override {
    return inner_.watchWritable(fd, std::move(ready));
  }
  void unwatch(WatchId watch) override { inner_.unwatch(watch); }
  void background(Lane lane, std::function<void()> job) override {
    inner_.background(lane, std::move(job));
  }
  void serial(const std::string& key, std::function<void()> work,
              std::function<void()> done) override {
    inner_.serial(key, std::move(work), std::move(done));
  }
  Clock::time_point now() const override { return inner_.now(); }
  bool isMainThread() const override { return inner_.isMainThread(); }

 protected:
  MainQueue& inner_;
};

}  // namespace velmira::testing
