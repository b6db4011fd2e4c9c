// Ctrl-C for following commands (`events -f`, `logs -f`): the loop notices the
// interrupt between polls and ends quietly with exit 130, its output flushed
// and no envelope.
#pragma once

#include <chrono>
#include <exception>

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

}  // namespace tovak
