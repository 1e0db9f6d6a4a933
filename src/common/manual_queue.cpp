/*
 * Runs MainQueue on virtual time: post(), background() and the timers only record the job under
 * mutex_. Nothing runs until runUntilIdle(), advance(), runBackground() or pollWatches() is
 * called. Each runner takes one job out under the lock and calls it with the lock released, so a
 * job may post, schedule or cancel. Timers and watches draw ids from the one nextId_ counter, so a
 * timer and a watch never share an id. The clock starts at Clock's zero point and moves only in
 * advance().
 */
#include "common/manual_queue.h"

#include <poll.h>

namespace velmira {

// owner_ is the constructing thread, which isMainThread() compares against.
ManualQueue::ManualQueue() : owner_(std::this_thread::get_id()), now_(Clock::time_point{}) {}

void ManualQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(job));
}

MainQueue::TimerId ManualQueue::after(Duration delay, std::function<void()> job) {
  return addTimer(delay, delay, false, std::move(job));
}

MainQueue::TimerId ManualQueue::every(Duration interval, std::function<void()> job) {
  return addTimer(interval, interval, true, std::move(job));
}

MainQueue::TimerId ManualQueue::schedule(Duration first, Duration repeat,
                                         std::function<void()> job) {
  // A repeat of zero or less gives a one-shot timer; only a positive repeat fires again.
  return addTimer(first, repeat, repeat > Duration::zero(), std::move(job));
}

MainQueue::TimerId ManualQueue::addTimer(Duration first, Duration interval, bool repeat,
                                         std::function<void()> job) {
  std::lock_guard lock(mutex_);
  const auto id = nextId_++;
  // The due time counts from the virtual now. The job sits in a shared_ptr so advance() can keep
  // it alive while calling it, even if cancel() erases the timer meanwhile.
  timers_[id] = Timer{now_.load() + first, interval, repeat,
                      std::make_shared<std::function<void()>>(std::move(job))};
  return id;
}

void ManualQueue::cancel(TimerId timer) {
  std::lock_guard lock(mutex_);
  timers_.erase(timer);
}

bool ManualQueue::scheduled(TimerId timer) const {
  std::lock_guard lock(mutex_);
  return timers_.count(timer) != 0;
}

std::size_t ManualQueue::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

MainQueue::WatchId ManualQueue::watchReadable(int fd, std::function<bool()> ready) {
  // Only the id is taken under the lock; watches_ is read and written without it.
  const auto id = takeId();
  watches_[id] = Watch{fd, POLLIN, std::move(ready)};
  return id;
}

MainQueue::WatchId ManualQueue::watchWritable(int fd, std::function<bool()> ready) {
  const auto id = takeId();
  watches_[id] = Watch{fd, POLLOUT, std::move(ready)};
  return id;
}

void ManualQueue::unwatch(WatchId watch) { watches_.erase(watch); }

void ManualQueue::background(Lane lane, std::function<void()> job) {
  std::lock_guard lock(mutex_);
  background_.emplace_back(lane, std::move(job));
}

void ManualQueue::serial(const std::string&, std::function<void()> work,
                         std::function<void()> done) {
  // The key is ignored: work runs in order with the utility lane's jobs. done is posted only after
  // work returns, so it waits for runUntilIdle(); runBackgroundOnly() leaves it pending.
  background(Lane::utility, [this, work = std::move(work), done = std::move(done)]() mutable {
    work();
    post(std::move(done));
  });
}

std::uint64_t ManualQueue::takeId() {
  std::lock_guard lock(mutex_);
  return nextId_++;
}

// Each job is popped before it runs, so jobs it posts join this same loop; a job that reposts
// itself every time keeps the loop going.
std::size_t ManualQueue::runUntilIdle() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      job = std::move(posted_.front());
      posted_.pop_front();
    }
    job();
    ++ran;
  }
}

void ManualQueue::advance(Duration delta) {
  // end is fixed before any job runs. Already posted jobs run first, so they come before any timer
  // that fires.
  const auto end = now_.load() + delta;
  runUntilIdle();
  for (;;) {
    std::shared_ptr<std::function<void()>> job;
    {
      std::lock_guard lock(mutex_);
      // Earliest due timer; ties fire in creation order.
      auto next = timers_.end();
      // Linear scan. The strict < keeps the first of equal due times in map order, which is lowest
      // id and so creation order, since ids only grow.
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due))
          next = it;
      }
      if (next == timers_.end()) break;
      // max keeps time from going back when a timer was set with a negative delay and is already
      // overdue.
      now_ = std::max(now_.load(), next->second.due);
      job = next->second.job;
      if (next->second.repeat) {
        // A zero interval, which every() can set, steps by one nanosecond so the loop ends. For
        // example, every(0) with advance(10ns) fires 11 times, at offsets 0 to 10.
        next->second.due += next->second.interval.count() > 0 ? next->second.interval : Duration(1);
      } else {
        timers_.erase(next);
      }
    }
    (*job)();
    runUntilIdle();
  }
  // Time lands exactly on end whether or not any timer fired.
  now_ = end;
}

std::size_t ManualQueue::runBackground() {
  const std::size_t ran = runBackgroundOnly();
  runUntilIdle();
  return ran;
}

std::size_t ManualQueue::runBackgroundOnly() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      // The loop runs until the lane is empty, so background jobs queued by a running one also run
      // in this call.
      if (background_.empty()) break;
      job = std::move(background_.front().second);
      background_.pop_front();
    }
    job();
    ++ran;
  }
  return ran;
}

std::size_t ManualQueue::runBackground(Lane lane) {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      auto it = background_.begin();
      while (it != background_.end() && it->first != lane) ++it;
      if (it == background_.end()) break;
      job = std::move(it->second);
      background_.erase(it);
    }
    job();
    ++ran;
  }
  runUntilIdle();
  return ran;
}

std::size_t ManualQueue::pendingBackground() const {
  std::lock_guard lock(mutex_);
  return background_.size();
}

std::size_t ManualQueue::pollWatches() {
  std::vector<std::uint64_t> ready;
  // Ready ids are gathered before any callback runs, because a callback may add or remove watches
  // while watches_ is being iterated.
  for (auto& [id, watch] : watches_) {
    pollfd p{watch.fd, watch.events, 0};
    if (::poll(&p, 1, 0) > 0) ready.push_back(id);
  }
  for (auto id : ready) {
    auto it = watches_.find(id);
    // An earlier callback may already have removed this watch.
    if (it == watches_.end()) continue;
    // The callback is copied so it stays alive even if it unwatches itself, which destroys the
    // stored one.
    auto callback = it->second.ready;
    if (!callback()) watches_.erase(id);
  }
  runUntilIdle();
  // Counts the descriptors found ready, including any whose watch was gone before its turn.
  return ready.size();
}

}  // namespace velmira
