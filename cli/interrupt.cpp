/*
 * Installs a SIGINT handler, for as long as one InterruptHandler lives, whose only act is storing
 * true into g_interrupted, and keeps the earlier action in previous_ for the destructor.
 */
#include "interrupt.hpp"

namespace quarrix_cli {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {
extern "C" void on_interrupt(int /*signal*/) { g_interrupted.store(true); }
}  // namespace

InterruptHandler::InterruptHandler() {
  g_interrupted.store(false);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  // On failure installed_ stays false, so the destructor leaves SIGINT as it found it.
  installed_ = sigaction(SIGINT, &action, &previous_) == 0;
}

InterruptHandler::~InterruptHandler() {
  if (installed_) sigaction(SIGINT, &previous_, nullptr);
}

}  // namespace quarrix_cli
