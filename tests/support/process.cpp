/*
 * Runs a child program with piped standard streams and captures its output under a deadline.
 * run_process makes three close-on-exec pipes and spawns the child with posix_spawn, placing those
 * pipes on fds 0-2. It then closes its copies of the child's ends and lets ChildIo feed stdin and
 * drain stdout and stderr with poll until every pipe is closed; only then is the child reaped.
 * SigpipeGuard blocks SIGPIPE on the calling thread for the whole exchange. On timeout the child's
 * process group is SIGKILLed, the pipes are drained and the child is reaped. run_process_after
 * sends the same path through /bin/sh.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

namespace tovak::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The posix_spawn functions return an error number instead of setting errno, so their result is
// passed straight in; errno-style calls pass errno after failing.
void check(int error, const char* what) {
  if (error != 0) throw std::system_error(error, std::generic_category(), what);
}

// Owns one descriptor and closes it when destroyed or reset. It can be moved only by construction,
// which is enough to place it in ChildIo's array.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Setting -1 after closing turns a second reset, or the destructor after a reset, into a no-op.
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// Close-on-exec, so a child started concurrently by another thread can never
// hold our pipe ends open and keep us waiting for an EOF.
Pipe make_pipe() {
  std::array<int, 2> fds{};
  if (pipe2(fds.data(), O_CLOEXEC) != 0) check(errno, "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
}

// Holds the file actions and attributes that spawn_child fills, destroying both when it leaves
// scope, including when a later check throws.
class SpawnSetup {
 public:
  SpawnSetup() {
    check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
    check(posix_spawnattr_init(&attributes_), "posix_spawnattr_init");
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// The pointers point into `strings`, which must outlive the result and must not be resized. The
// final nullptr ends argv and envp.
std::vector<char*> null_terminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

pid_t spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const ProcessOptions& options, const std::array<int, 3>& standard_fds) {
  SpawnSetup setup;
  // dup2 onto 0, 1 and 2 gives copies without close-on-exec, so these survive exec even though
  // make_pipe set O_CLOEXEC on the originals.
  for (int target = 0; target < 3; ++target) {
    check(posix_spawn_file_actions_adddup2(setup.actions(), standard_fds[static_cast<std::size_t>(target)], target),
          "posix_spawn_file_actions_adddup2");
  }
  // Closing everything from 3 up in the child also drops descriptors the test binary opened
  // without close-on-exec.
  check(posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3), "posix_spawn_file_actions_addclosefrom_np");
  if (!options.cwd.empty()) {
    check(posix_spawn_file_actions_addchdir_np(setup.actions(), options.cwd.c_str()),
          "posix_spawn_file_actions_addchdir_np");
  }

  // The test binary may ignore or block signals (SIGPIPE while serving HTTP);
  // the child must see the defaults a shell would give it. Its own process
  // group lets a timeout kill whatever it started as well.
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  check(posix_spawnattr_setsigdefault(setup.attributes(), &all_signals), "posix_spawnattr_setsigdefault");
  check(posix_spawnattr_setsigmask(setup.attributes(), &no_signals), "posix_spawnattr_setsigmask");
  // Process group 0 makes the child's pid its group id, which is the group kill(-pid, ...) targets
  // after a timeout.
  check(posix_spawnattr_setpgroup(setup.attributes(), 0), "posix_spawnattr_setpgroup");
  check(posix_spawnattr_setflags(setup.attributes(),
                                 POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP),
        "posix_spawnattr_setflags");

  std::vector<std::string> argv_storage{program.string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<std::string> env_storage;
  // The environment comes only from options.env, in the map's sorted key order.
  for (const auto& [name, value] : options.env) env_storage.push_back(name + "=" + value);
  const auto argv = null_terminated(argv_storage);
  const auto envp = null_terminated(env_storage);

  pid_t pid = -1;
  // posix_spawn is given the path as is, with no PATH search. A nonzero result, such as for a
  // missing program, becomes std::system_error.
  const int error = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data());
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot run " + program.string());
  return pid;
}

// Feeding stdin to a child that has stopped reading raises SIGPIPE, which
// would kill the whole test binary. Block it on this thread while we talk to
// the child and swallow the one our writes leave pending.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&sigpipe_only_);
    sigaddset(&sigpipe_only_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_only_, &previous_mask_);
  }
  ~SigpipeGuard() {
    // A pending SIGPIPE is consumed only if SIGPIPE was unblocked before; if the caller already
    // blocked it, it is left pending. The zero timeout takes it without waiting, so restoring the
    // mask does not deliver it.
    if (!sigismember(&previous_mask_, SIGPIPE)) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE)) {
        const timespec no_wait{};
        sigtimedwait(&sigpipe_only_, nullptr, &no_wait);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t sigpipe_only_;
  sigset_t previous_mask_;
};

// Moves bytes between us and the child on all three pipes at once, so neither
// side ever blocks on a full pipe while the other waits.
class ChildIo {
 public:
  // Empty input closes our stdin end at once, so the child reads EOF instead of waiting. F_SETFL
  // changes only the status flags, so close-on-exec stays set.
  ChildIo(Fd stdin_fd, Fd stdout_fd, Fd stderr_fd, std::string_view input)
      : fds_{std::move(stdin_fd), std::move(stdout_fd), std::move(stderr_fd)}, input_(input) {
    if (input_.empty()) fds_[kStdin].reset();
    if (fds_[kStdin].is_open()) fcntl(fds_[kStdin].get(), F_SETFL, O_NONBLOCK);
  }

  // Each pipe closes on EOF, on a hard error, or once stdin is fully written.
  bool is_open() const {
    return std::any_of(fds_.begin(), fds_.end(), [](const Fd& fd) { return fd.is_open(); });
  }

  // Waits at most timeout_ms (-1: no limit) for the pipes to become ready.
  void pump(int timeout_ms) {
    // Only open pipes are polled. stream_of maps each pollfd slot back to its index in fds_.
    std::array<pollfd, 3> polled{};
    std::array<std::size_t, 3> stream_of{};
    nfds_t count = 0;
    for (std::size_t stream = 0; stream < fds_.size(); ++stream) {
      if (!fds_[stream].is_open()) continue;
      const short events = stream == kStdin ? POLLOUT : POLLIN;
      polled[count] = pollfd{fds_[stream].get(), events, 0};
      stream_of[count++] = stream;
    }
    // On EINTR nothing is handled; the caller's loop calls pump again with a recomputed timeout.
    if (poll(polled.data(), count, timeout_ms) < 0) {
      if (errno == EINTR) return;
      check(errno, "poll");
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Any event, including POLLHUP or POLLERR, leads to a read or write, and that call's result
      // is what closes the pipe.
      if (polled[i].revents == 0) continue;
      if (stream_of[i] == kStdin) {
        write_input();
      } else {
        read_output(stream_of[i]);
      }
    }
  }

  // Moves the captured bytes out; run_process calls it once per stream after pumping ends.
  std::string take(std::size_t stream) { return std::move(output_[stream]); }

  static constexpr std::size_t kStdin = 0;
  static constexpr std::size_t kStdout = 1;
  static constexpr std::size_t kStderr = 2;

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  void write_input() {
    // The write end is nonblocking, so a partial write returns what was taken. For example, with
    // 100000 bytes left, at most 65536 are offered, and input_ advances by the count written.
    const ssize_t written = ::write(fds_[kStdin].get(), input_.data(), std::min(input_.size(), kChunk));
    if (written >= 0) {
      input_.remove_prefix(static_cast<std::size_t>(written));
      if (input_.empty()) fds_[kStdin].reset();
    } else if (errno != EAGAIN && errno != EINTR) {
      fds_[kStdin].reset();  // the child closed its stdin; the rest is unwanted
    }
  }

  void read_output(std::size_t stream) {
    std::array<char, kChunk> buffer;
    const ssize_t got = ::read(fds_[stream].get(), buffer.data(), buffer.size());
    if (got > 0) {
      output_[stream].append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      fds_[stream].reset();
    }
  }

  std::array<Fd, 3> fds_;
  std::string_view input_;
  std::array<std::string, 3> output_;  // indexed like fds_; stdin's stays empty
};

// Rounding up makes a deadline 0.3 ms away wait 1 ms rather than spin at 0. A past deadline gives
// 0, and the clamp keeps the count inside int.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1'000'000'000));
}

// Blocking reap that retries whenever a signal interrupts it.
void wait_for_exit(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) check(errno, "waitpid");
  }
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  Pipe input = make_pipe();
  Pipe output = make_pipe();
  Pipe error = make_pipe();
  const pid_t pid =
      spawn_child(program, args, options, {input.read_end.get(), output.write_end.get(), error.write_end.get()});
  // Our copies of the child's ends must close. Otherwise stdout and stderr never reach EOF, and
  // writes to a stdin the child closed never fail with EPIPE.
  input.read_end.reset();
  output.write_end.reset();
  error.write_end.reset();

  const SigpipeGuard sigpipe_guard;
  ChildIo io(std::move(input.write_end), std::move(output.read_end), std::move(error.read_end), options.stdin_text);
  const auto deadline = Clock::now() + options.timeout;
  ProcessResult result;
  int status = 0;
  bool exited = false;
  // Pipes are drained before reaping. Waiting first would leave a child blocked on a full output
  // pipe unable to exit.
  while (!exited && Clock::now() < deadline) {
    if (io.is_open()) {
      io.pump(milliseconds_until(deadline));
      continue;
    }
    // WNOHANG returns 0 while the child runs, so only reaped == pid marks an exit.
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped < 0 && errno != EINTR) check(errno, "waitpid");
    exited = reaped == pid;
    // The pipes usually close as the child exits; this only spins while a
    // child that closed them lingers.
    if (!exited) poll(nullptr, 0, std::min(milliseconds_until(deadline), 5));
  }
  // After the kill, pumping has no time limit and continues until every pipe is closed; then the
  // child is reaped.
  if (!exited) {
    result.timed_out = true;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);  // in case the child left its process group
    while (io.is_open()) io.pump(-1);
    wait_for_exit(pid, status);
  }

  // After a reap at most one of these holds, so a child killed by SIGTERM leaves exit_code at -1
  // with signal == SIGTERM.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = io.take(ChildIo::kStdout);
  result.err = io.take(ChildIo::kStderr);
  return result;
}

ProcessResult run_process_after(const std::string& setup, const std::filesystem::path& program,
                                const std::vector<std::string>& args, const ProcessOptions& options) {
  // sh -c assigns the word after the script to $0 and the rest to "$@", so the program and its
  // arguments stay data. For example, setup "ulimit -f 0" with args {"x"} runs sh -c with the
  // script "ulimit -f 0", a newline and the exec line, then the program path, then x.
  std::vector<std::string> shell_args{"-c", setup + "\nexec \"$0\" \"$@\"", program.string()};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return run_process("/bin/sh", shell_args, options);
}

}  // namespace tovak::testing
