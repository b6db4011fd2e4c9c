/*
 * Runs the browser login: a one-shot HTTP listener on a loopback port receives the identity
 * provider's redirect with the tokens, and finish_login saves them. cmd_login first yields to a
 * non-blank TOVAK_API_TOKEN, refuses an insecure API base, and sends --no-browser and SSH sessions
 * to the pairing flow. The listener is bound before the sign-in URL is built, because the URL
 * carries its port, and it is closed before the credentials are written.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "auth/api.hpp"
#include "auth/browser.hpp"
#include "auth/commands.hpp"
#include "auth/credentials.hpp"
#include "auth/login_flow.hpp"
#include "core/cli_error.hpp"
#include "core/environment.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

// Passed to posix_spawnp, so the opener runs with this process's environment.
extern char** environ;

namespace tovak::auth {

namespace {

std::string last_error_text() { return std::system_category().message(errno); }

// A listener on 127.0.0.1 with a port the system picks.
UniqueFd bind_loopback() {
  // SOCK_CLOEXEC keeps the spawned opener from inheriting the listening socket.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) throw CliError::failure("cannot bind loopback: " + last_error_text());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; bound_port reads it back for the sign-in URL.
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    throw CliError::failure("cannot bind loopback: " + last_error_text());
  }
  return listener;
}

int bound_port(const UniqueFd& listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw CliError::failure(last_error_text());
  }
  // The port comes back in network byte order; ntohs makes it a host integer.
  return ntohs(address.sin_port);
}

}  // namespace

// The opener's own output would corrupt ours, so it gets /dev/null.
void open_browser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Each standard stream of the child is reopened on /dev/null: stdin read-only, stdout and stderr
  // write-only.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  // posix_spawnp searches PATH for xdg-open; its result and the child's pid are not used, so a
  // missing opener leaves only the printed URL.
  posix_spawnp(&child, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
}

namespace {

// Serves exactly one request: whatever arrives first is the callback.
CallbackParams wait_for_callback(const UniqueFd& listener) {
  int accepted;
  do {
    // accept waits with no timeout for the first connection; EINTR is retried.
    accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0) throw CliError::failure("callback accept failed: " + last_error_text());
  const UniqueFd connection(accepted);

  char buffer[8192];
  ssize_t received;
  do {
    // Only one read is made, up to 8192 bytes, and that is all parse_callback_request sees.
    received = ::read(connection.get(), buffer, sizeof buffer);
  } while (received < 0 && errno == EINTR);
  if (received < 0) throw CliError::failure("callback read failed: " + last_error_text());

  CallbackParams params = parse_callback_request(std::string_view(buffer, static_cast<std::size_t>(received)));
  const std::string answer = callback_answer(callback_message(params));
  std::string_view unsent = answer;
  while (!unsent.empty()) {
    // MSG_NOSIGNAL keeps a closed browser connection from raising SIGPIPE, which would end this
    // process.
    const ssize_t sent = ::send(connection.get(), unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;  // the browser went away; the answer was a courtesy
    unsent.remove_prefix(static_cast<std::size_t>(sent));
  }
  return params;
}

}  // namespace

bool is_remote_session() { return env_present("SSH_CONNECTION") || env_present("SSH_TTY"); }

void cmd_login(const GlobalOptions& options, const Output& out, const cmd::Login& args) {
  const std::string base = api_base_for(options.api);
  // A non-blank TOVAK_API_TOKEN makes login a report only, checked before the base is vetted,
  // matching the precedence in Credentials::resolve.
  if (const auto token = env_text("TOVAK_API_TOKEN"); token && !trim(*token).empty()) {
    out.line("✓ Using the TOVAK_API_TOKEN service-account key — no browser login needed.");
    out.success(Json{{"api", base}, {"mode", "service-account-key"}});
    return;
  }
  // Checked before any listener or pairing request, so no token is fetched for an insecure base.
  require_secure_api_base(base);
  // Over SSH the user's browser runs on another machine and cannot reach this host's loopback
  // listener.
  if (args.no_browser || is_remote_session()) {
    cmd_login_pairing(base, args.email, out);
    return;
  }

  const CallbackParams params = [&] {
    const UniqueFd listener = bind_loopback();
    const std::string url = sign_in_url(base, bound_port(listener), args.email);
    out.line("Opening your browser to sign in…");
    out.line("If it doesn't open, visit:\n  " + url + "\n");
    open_browser(url);
    return wait_for_callback(listener);
  }();  // the listener closes here, before the session is saved
  // An error in the callback takes precedence over any tokens it also carries.
  if (params.error) throw CliError::auth("identity provider returned an error: " + *params.error);
  if (!params.token || !params.refresh || !params.account) {
    throw CliError::auth("login callback did not carry the expected tokens");
  }
  finish_login(base, *params.token, *params.refresh, *params.account, out);
}

void finish_login(const std::string& base, const std::string& token, const std::string& refresh,
                  const std::string& account, const Output& out) {
  std::string label = account;
  try {
    // The profile is read with the new token before saving; a CliError here keeps the account as
    // the label.
    label = account_label(Api(base, token).get("/v1/me"), account);
  } catch (const CliError&) {
    // The profile only decorates the greeting.
  }
  try {
    // Saving replaces whatever record was on disk, under the credential lock.
    Credentials{base, account, token, refresh}.save();
  } catch (const IoError& failure) {
    throw CliError::failure(std::string("could not save credentials: ") + failure.what());
  }
  out.line("✓ Logged in as " + label + ".");
  out.success(Json{{"account", account}, {"api", base}, {"label", label}});
}

}  // namespace tovak::auth
