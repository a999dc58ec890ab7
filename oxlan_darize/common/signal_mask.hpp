#pragma once
// A change of the calling thread's signal mask that cannot go unnoticed. pthread_sigmask fails
// only when asked for something that is no change of a mask (a fault of this program's own): a
// signal meant to be held would then reach the thread, or one meant to be taken stay held, so
// the program ends there rather than run on with a mask it did not ask for.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace oxlan::common {

// pthread_sigmask(how, &set, old); a failure ends the program.
inline void change_signal_mask(int how, const sigset_t& set, sigset_t* old) {
  if (::pthread_sigmask(how, &set, old) == 0) return;
  static constexpr char kLine[] = "oxlan: the signal mask of a thread could not be changed\n";
  static_cast<void>(::write(STDERR_FILENO, kLine, sizeof kLine - 1));
  std::abort();
}

}  // namespace oxlan::common
