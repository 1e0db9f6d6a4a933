// Tells a test when another of its threads is blocked: the synchronisation point for "that
// thread is waiting now" (on a lock, a condition variable, a receive), which no sleep promises.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace velmira::testing {

// The calling thread's kernel id, for awaitAsleep.
pid_t threadId();

// Waits until thread `id` of this process sleeps in the kernel, or until `instead` answers true
// (the thread went past the point it was meant to block at), looking about every millisecond
// for at most `limit`: a safety net against a hung test, not a measurement. Answers whether it
// saw the thread asleep.
bool awaitAsleep(pid_t id, const std::function<bool()>& instead = {},
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace velmira::testing
