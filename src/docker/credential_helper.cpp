#include <iostream>
#include <iterator>

#include "auth/credentials.hpp"
#include "core/exit.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "docker/credential_helper.hpp"

namespace tovak::docker {

namespace {

// Docker sends the registry host; we answer with the current platform token,
// which the registry accepts as the password of a fixed user name.
int answer_get() {
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const std::string server_url(trim(input));

  auto credentials = auth::Credentials::resolve(std::nullopt);
  if (!credentials) {
    std::cerr << "not logged in — run `tovak login` or set TOVAK_API_TOKEN\n" << std::flush;
    return exit_status(Exit::Auth);
  }
  const bool service_token = credentials->is_static();
  std::string secret;
  try {
    secret = credentials->fresh_session();
  } catch (const auth::SessionError& failure) {
    std::cerr << terminal_safe(failure.what()) << '\n' << std::flush;
    return exit_status(Exit::Auth);
  }
  const Json reply{{"Secret", secret}, {"ServerURL", server_url}, {"Username", service_token ? "_apikey" : "_token"}};
  std::cout << compact_json(reply) << '\n' << std::flush;
  return exit_status(Exit::Ok);
}

}  // namespace

int credential_helper(const std::string& verb) {
  if (verb == "get") return answer_get();
  if (verb == "list") {
    // No registry is remembered, so there is nothing to list.
    std::cout << "{}" << std::flush;
    return exit_status(Exit::Ok);
  }
  // Tokens come from the login; there is nothing of docker's to keep or forget.
  if (verb == "store" || verb == "erase") return exit_status(Exit::Ok);
  std::cerr << "docker-credential-tovak: unknown verb '" << terminal_safe(verb) << "'\n" << std::flush;
  return exit_status(Exit::Usage);
}

}  // namespace tovak::docker
