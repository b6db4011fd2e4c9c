/*
 * Runs an outside program through posix_spawnp and captures its output. spawn sets up the child:
 * empty standard input, two pipes for standard output and error, no other inherited descriptor,
 * default signals and a merged environment. run_process reads both pipes with poll until they
 * close or the deadline passes, then reaps the child with waitpid. The Pipe objects close whatever
 * is still open when run_process returns or throws. Each stream keeps at most max_output bytes,
 * but reading goes on so the child is not left blocked on a full pipe.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <system_error>

// The process's own environment, which child_environment uses as the base for every child.
extern char** environ;

namespace platform {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Both ends are opened close-on-exec, so a child only gets an end that spawn explicitly dup2s onto
// descriptor 1 or 2.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(ends_.data(), O_CLOEXEC) != 0) fail("pipe");
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }
  void close_read() { close_end(0); }
  void close_write() { close_end(1); }

 private:
  // The end is marked -1 after closing, so closing it again, first explicitly and then in the
  // destructor, does nothing.
  void close_end(int which) {
    if (ends_[which] >= 0) ::close(ends_[which]);
    ends_[which] = -1;
  }
  std::array<int, 2> ends_{-1, -1};
};

// The platform's environment with the options' variables set on top.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  // Keyed by name, so an option replaces an inherited variable of the same name and a later
  // duplicate in environ wins over an earlier one. Entries without '=' are dropped, and the result
  // comes out sorted by name.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) variables[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers point into `texts`, which must outlive the returned vector unchanged; the trailing
// nullptr ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

pid_t spawn(std::vector<std::string> argv, const ProcessOptions& options, const Pipe& out, const Pipe& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  // Long-lived children (conmon) must not keep the API's socket open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The platform blocks SIGINT and SIGTERM in every thread; its children
  // start with nothing blocked and the default handlers.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal_number : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> environment = child_environment(options);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0]. It returns its error number instead of setting errno,
  // so the code copies it into errno before fail().
  const int result = posix_spawnp(&pid, argv.front().c_str(), &actions, &attributes, pointers(argv).data(),
                                  pointers(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    errno = result;
    fail(("cannot start " + argv.front()).c_str());
  }
  return pid;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_process needs a program");
  Pipe out;
  Pipe err;
  const pid_t pid = spawn(argv, options, out, err);
  // The parent must drop its write ends, or read() would never see end of file after the child
  // exits.
  out.close_write();
  err.close_write();

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // In both arrays, index 0 is standard output and 1 is standard error; a finished stream gets fd
  // -1, which poll skips.
  std::array<pollfd, 2> streams{pollfd{out.read_end(), POLLIN, 0}, pollfd{err.read_end(), POLLIN, 0}};
  std::array<std::string*, 2> kept{&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the child is killed and reading stops without draining; what was read so
    // far is kept.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // An interrupted poll just goes round again; any other poll failure ends the reading.
    if (::poll(streams.data(), streams.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      std::array<char, 16384> chunk{};
      const ssize_t count = ::read(streams[i].fd, chunk.data(), chunk.size());
      // 0 means the child closed that stream; a read error is treated the same way.
      if (count <= 0) {
        streams[i].fd = -1;
        --open_streams;
        continue;
      }
      // Example: max_output 1,048,576 with 1,040,000 kept gives room 8,576, so 8,576 bytes of a
      // 16,384-byte chunk are kept and the rest dropped.
      const std::size_t room = options.max_output - std::min(options.max_output, kept[i]->size());
      kept[i]->append(chunk.data(), std::min(room, static_cast<std::size_t>(count)));
    }
  }
  // A program may close its output before it ends: the deadline holds for
  // the wait too.
  int status = 0;
  // Uses WNOHANG every 5 ms instead of blocking, so a child still running at the deadline is
  // killed; the kill is sent only once.
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0 && std::chrono::steady_clock::now() >= deadline && !result.timed_out) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
    }
    if (done == 0) ::usleep(5'000);
  }
  // A killed child reports 128 plus its signal, so a timeout's SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace platform
