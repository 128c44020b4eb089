// Hands one client's messages to a few tasks of its own, so that a burst of commands costs a
// bounded number of threads, children and waiting messages instead of a thread each.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "app/mqtt_reporter/message.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/tasks.h"

namespace mqtt_reporter {

class Delivery {
 public:
  using Handler = std::function<void(const Message&)>;

  struct Limits {
    size_t running = 8;  // messages handled at once
    size_t queued = 64;  // messages waiting, in arrival order, for a running one to end
    size_t refusing = 1024;  // refused messages waiting for their answer
  };
  // How many messages were neither handled nor answered since the last call: refused while
  // limits.refusing others still waited for their answer.
  using Unanswered = std::function<void(size_t count)>;

  // handle runs on at most limits.running tasks at once; a message that finds limits.queued
  // others waiting goes to refuse instead, on one task of its own, in arrival order, with its
  // payload cut as a log line shows it (core::CutForLog); beyond limits.refusing of those it is
  // only counted for unanswered, called on the same task. Tasks start when messages come and end
  // when none are left, so an idle client holds none.
  Delivery(Limits limits, Handler handle, Handler refuse, Unanswered unanswered,
           core::TaskGroup::FailureHandler onFailure);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Never waits: the library's callback thread calls it. An error when no task could be started
  // for the message, which then waits for the next Push.
  core::Error Push(Message msg);
  // Forgets the messages not started (refusals included) and those that come later; never waits.
  void Stop();
  // After Stop: waits for the handlers that run; how many messages were forgotten since the last call.
  size_t Wait();

 private:
  struct State;
  core::Error startLocked(bool refuser);
  static void work(State& st, bool refuser);

  // Shared with the tasks: the last reference to the client may go on one of them, and the
  // task then ends after its owner.
  std::shared_ptr<State> st_;
  core::TaskGroup tasks_;
};

}  // namespace mqtt_reporter
