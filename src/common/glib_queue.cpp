#include "common/glib_queue.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/unique_fd.h"

namespace velmira {

struct GLibQueue::Entry {
  GLibQueue* queue;
  std::uint64_t id = 0;
  bool repeat = false;
  std::function<void()> job;
  std::function<bool()> ready;
};

// Jobs posted from any thread, run in order by one source of the context. A post takes no GLib
// lock and writes the eventfd only when the inbox was empty, so a hop from another thread costs
// the main thread a single wake-up (an idle source per job cost two: the poster signalled the
// context while holding its lock). The source is ready whenever jobs wait, so a nested main loop
// inside a job goes on with the jobs behind it.
struct GLibQueueInbox {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  std::atomic<bool> closed = false;  // set under the mutex
  UniqueFd event;

  bool waiting() {
    std::lock_guard lock(mutex);
    return !jobs.empty();
  }
};

namespace {

struct InboxSource {
  GSource base;
  std::shared_ptr<GLibQueueInbox>* inbox;
  gpointer tag;
};

GLibQueueInbox& inboxOf(GSource* source) { return **reinterpret_cast<InboxSource*>(source)->inbox; }

gboolean prepareInbox(GSource* source, gint* timeout) {
  *timeout = -1;
  return inboxOf(source).waiting();
}

gboolean checkInbox(GSource* source) {
  auto* self = reinterpret_cast<InboxSource*>(source);
  return inboxOf(source).waiting() || (g_source_query_unix_fd(source, self->tag) & G_IO_IN) != 0;
}

// Runs the jobs that were waiting when it was called, one at a time in order; a job that posts
// again waits for the next round, so the context's other sources are not starved.
gboolean dispatchInbox(GSource* source, GSourceFunc, gpointer) {
  // Held throughout: a job may destroy the queue.
  const auto inbox = *reinterpret_cast<InboxSource*>(source)->inbox;
  std::uint64_t count = 0;
  (void)!::read(inbox->event.get(), &count, sizeof count);
  std::size_t budget = 0;
  {
    std::lock_guard lock(inbox->mutex);
    budget = inbox->jobs.size();
  }
  for (; budget > 0 && !inbox->closed; --budget) {
    std::function<void()> job;
    {
      std::lock_guard lock(inbox->mutex);
      if (inbox->jobs.empty()) break;
      job = std::move(inbox->jobs.front());
      inbox->jobs.pop_front();
    }
    job();
  }
  return G_SOURCE_CONTINUE;
}

void finalizeInbox(GSource* source) { delete reinterpret_cast<InboxSource*>(source)->inbox; }

GSourceFuncs inboxFuncs = {prepareInbox,  checkInbox, dispatchInbox,
                           finalizeInbox, nullptr,    nullptr};

guint toMilliseconds(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<guint>(ms);
}

}  // namespace

GLibQueue::GLibQueue(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref_thread_default()),
      owner_(std::this_thread::get_id()),
      inbox_(std::make_shared<GLibQueueInbox>()) {
  inbox_->event = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inbox_->event) throw std::system_error(errno, std::generic_category(), "eventfd");
  inboxSource_ = g_source_new(&inboxFuncs, sizeof(InboxSource));
  auto* self = reinterpret_cast<InboxSource*>(inboxSource_);
  self->inbox = new std::shared_ptr<GLibQueueInbox>(inbox_);
  self->tag = g_source_add_unix_fd(inboxSource_, inbox_->event.get(), G_IO_IN);
  g_source_set_priority(inboxSource_, G_PRIORITY_DEFAULT);
  g_source_set_can_recurse(inboxSource_, TRUE);
  g_source_attach(inboxSource_, context_);
}

GLibQueue::~GLibQueue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->closed = true;
    dropped.swap(inbox_->jobs);
  }
  g_source_destroy(inboxSource_);
  g_source_unref(inboxSource_);
  for (auto& [id, source] : sources_) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  sources_.clear();
  if (loop_) g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

namespace {

void postTo(GLibQueueInbox& inbox, std::function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(inbox.mutex);
    if (inbox.closed) return;  // the job goes with the queue
    wake = inbox.jobs.empty();
    inbox.jobs.push_back(std::move(job));
  }
  if (wake) {
    const std::uint64_t one = 1;
    (void)!::write(inbox.event.get(), &one, sizeof one);
  }
}

}  // namespace

void GLibQueue::post(std::function<void()> job) { postTo(*inbox_, std::move(job)); }

std::uint64_t GLibQueue::attach(GSource* source, std::unique_ptr<Entry> entry) {
  std::uint64_t id = nextId_++;
  entry->id = id;
  entry->queue = this;
  sources_[id] = source;
  const bool isWatch = static_cast<bool>(entry->ready);
  auto destroy = [](gpointer data) { delete static_cast<Entry*>(data); };
  if (isWatch) {
    // Descriptor sources call back with (fd, condition, data).
    GUnixFDSourceFunc onReady = [](gint, GIOCondition, gpointer data) -> gboolean {
      auto* e = static_cast<Entry*>(data);
      auto ready = e->ready;  // the callback may unwatch itself
      if (ready()) return G_SOURCE_CONTINUE;
      e->queue->remove(e->id);
      return G_SOURCE_REMOVE;
    };
    g_source_set_callback(source,
                          reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(onReady)),
                          entry.release(), destroy);
  } else {
    GSourceFunc onTimer = [](gpointer data) -> gboolean {
      auto* e = static_cast<Entry*>(data);
      // remove() frees `e`: copy what is needed first.
      auto job = e->job;
      const bool repeat = e->repeat;
      if (!repeat) e->queue->remove(e->id);
      job();
      return repeat ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    };
    g_source_set_callback(source, onTimer, entry.release(), destroy);
  }
  g_source_attach(source, context_);
  return id;
}

void GLibQueue::remove(std::uint64_t id) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  GSource* source = it->second;
  sources_.erase(it);
  g_source_destroy(source);
  g_source_unref(source);
}

MainQueue::TimerId GLibQueue::after(Duration delay, std::function<void()> job) {
  auto entry = std::make_unique<Entry>();
  entry->job = std::move(job);
  return attach(g_timeout_source_new(toMilliseconds(delay)), std::move(entry));
}

MainQueue::TimerId GLibQueue::every(Duration interval, std::function<void()> job) {
  auto entry = std::make_unique<Entry>();
  entry->job = std::move(job);
  entry->repeat = true;
  return attach(g_timeout_source_new(toMilliseconds(interval)), std::move(entry));
}

void GLibQueue::cancel(TimerId timer) { remove(timer); }

MainQueue::WatchId GLibQueue::watchReadable(int fd, std::function<bool()> ready) {
  auto entry = std::make_unique<Entry>();
  entry->ready = std::move(ready);
  GSource* source =
      g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  return attach(source, std::move(entry));
}

MainQueue::WatchId GLibQueue::watchWritable(int fd, std::function<bool()> ready) {
  auto entry = std::make_unique<Entry>();
  entry->ready = std::move(ready);
  GSource* source =
      g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_HUP | G_IO_ERR));
  return attach(source, std::move(entry));
}

void GLibQueue::unwatch(WatchId watch) { remove(watch); }

void GLibQueue::background(Lane lane, std::function<void()> job) {
  executor_.submit(lane, std::move(job));
}

void GLibQueue::serial(const std::string& key, std::function<void()> work,
                       std::function<void()> done) {
  // The lane holds the inbox, not the queue: a job that ends after the queue is gone finds the
  // inbox closed.
  lanes_.submit(key, [inbox = inbox_, work = std::move(work), done = std::move(done)]() mutable {
    work();
    work = nullptr;
    postTo(*inbox, std::move(done));
  });
}

void GLibQueue::run() {
  if (!loop_) loop_ = g_main_loop_new(context_, FALSE);
  g_main_loop_run(loop_);
}

void GLibQueue::quit() {
  if (loop_) g_main_loop_quit(loop_);
}

bool GLibQueue::iterate(bool mayBlock) { return g_main_context_iteration(context_, mayBlock); }

}  // namespace velmira
