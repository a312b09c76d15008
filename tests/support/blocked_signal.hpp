// A termination signal blocked in the calling thread for the object's life, as the
// device commands block every signal; `make_pending` raises it, as a user interrupting
// such a run does. Destruction takes the signal if it is pending (so it is never
// delivered) and restores the thread's signal mask.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <stdexcept>

namespace mox_test {

class BlockedSignal {
 public:
  explicit BlockedSignal(int signal) : signal_(signal) {
    sigemptyset(&only_);
    sigaddset(&only_, signal_);
    if (pthread_sigmask(SIG_BLOCK, &only_, &previous_) != 0) {
      throw std::runtime_error("cannot block a signal");
    }
  }
  ~BlockedSignal() {
    const timespec now{0, 0};
    (void)sigtimedwait(&only_, nullptr, &now);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  BlockedSignal(const BlockedSignal&) = delete;
  BlockedSignal& operator=(const BlockedSignal&) = delete;

  void make_pending() const {
    if (::raise(signal_) != 0) throw std::runtime_error("cannot raise a signal");
  }

 private:
  int signal_;
  sigset_t only_{};
  sigset_t previous_{};
};

}  // namespace mox_test
