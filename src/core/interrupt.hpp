// Ctrl-C for following commands (`events -f`, `logs -f`): the loop notices the
// interrupt between polls and ends quietly with exit 130, its output flushed
// and no envelope. A deploy's wait is simply ended by Ctrl-C, as always, but
// may leave last words (InterruptFarewell).
#pragma once

#include <chrono>
#include <csignal>
#include <exception>
#include <string>

namespace tovak {

// Thrown out of a following loop; the entry exits 130 and prints nothing.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

inline constexpr int kInterruptedExit = 130;

// Routes SIGINT to a flag instead of killing the process. Idempotent.
void catch_interrupts();

bool interrupted();

// Sleeps, waking early on an interrupt; throws Interrupted when one arrived.
void sleep_or_interrupt(std::chrono::milliseconds duration);

// While one exists, Ctrl-C writes `words` to standard error and then ends the
// process as SIGINT always does: a line redrawn in place is wiped and the
// user hears what goes on without them. A signal handler may only write bytes
// prepared before, so the words are fixed when it is made. One at a time.
class InterruptFarewell {
 public:
  explicit InterruptFarewell(std::string words);
  ~InterruptFarewell();  // the handler from before comes back
  InterruptFarewell(const InterruptFarewell&) = delete;
  InterruptFarewell& operator=(const InterruptFarewell&) = delete;

 private:
  std::string words_;
  struct sigaction previous_ {};
};

}  // namespace tovak
