/*
 * Installs SIGINT handlers with sigaction. One only sets a flag that interrupted() and
 * sleep_or_interrupt poll. The other, while an InterruptFarewell lives, writes prepared bytes to
 * standard error and re-raises the signal with its default action. The handlers touch only
 * volatile globals, which are set before a handler is installed.
 */
#include "core/interrupt.hpp"

#include <unistd.h>

#include <csignal>
#include <thread>

namespace tovak {

namespace {

volatile std::sig_atomic_t interrupt_flag = 0;

extern "C" void on_interrupt(int) { interrupt_flag = 1; }

// Set by InterruptFarewell before its handler is installed, so the handler never sees a pointer
// without its size; a size of 0 makes it write nothing.
const char* volatile farewell_bytes = nullptr;
volatile std::size_t farewell_size = 0;

extern "C" void say_farewell(int signal_number) {
  for (std::size_t written = 0; written < farewell_size;) {
    const ssize_t step = ::write(STDERR_FILENO, farewell_bytes + written, farewell_size - written);
    if (step <= 0) break;
    written += static_cast<std::size_t>(step);
  }
  std::signal(signal_number, SIG_DFL);
  // SIGINT is blocked while its own handler runs, so the raised signal is delivered with the
  // default action once this returns, ending the process.
  std::raise(signal_number);
}

}  // namespace

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns early
  sigaction(SIGINT, &action, nullptr);
}

bool interrupted() { return interrupt_flag != 0; }

void sleep_or_interrupt(std::chrono::milliseconds duration) {
  constexpr std::chrono::milliseconds kSlice{50};
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!interrupted()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSlice));
  }
  throw Interrupted();
}

InterruptFarewell::InterruptFarewell(std::string words) : words_(std::move(words)) {
  farewell_bytes = words_.data();
  farewell_size = words_.size();
  struct sigaction action {};
  action.sa_handler = say_farewell;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, &previous_);
}

InterruptFarewell::~InterruptFarewell() {
  sigaction(SIGINT, &previous_, nullptr);
  farewell_size = 0;
}

}  // namespace tovak
