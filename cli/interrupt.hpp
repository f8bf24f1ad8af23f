// Ctrl-C for long commands: while an InterruptHandler lives, SIGINT sets a flag that the running
// work checks between tiles and parts, so that it stops cleanly and leaves nothing half-written.
#pragma once

#include <signal.h>

#include <atomic>

namespace quarrix_cli {

// Set by the SIGINT handler. A lock-free atomic is the only thing a signal handler may touch.
extern std::atomic<bool> g_interrupted;

// Clears the flag and installs the handler; gives the previous action back when destroyed.
// SA_RESETHAND gives the signal its default action back at once, so a second Ctrl-C ends the
// program at once if stopping takes too long.
class InterruptHandler {
 public:
  InterruptHandler();
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace quarrix_cli
