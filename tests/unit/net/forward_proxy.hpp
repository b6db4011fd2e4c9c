#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tovak::testing {

// Every member has an initializer, so designated initializers naming only
// some members stay clear of -Wmissing-field-initializers.
struct ProxiedRequest {
  std::string method{};
  std::string target{};  // "127.0.0.1:443" for CONNECT, the absolute URL otherwise
  std::vector<std::pair<std::string, std::string>> headers{};  // lower-cased names, arrival order
};

// A minimal HTTP forward proxy on 127.0.0.1 with a port the system picks:
// it tunnels "CONNECT host:port" and forwards requests for absolute
// "http://host:port/..." URLs, recording the head of each. It connects only
// to IPv4 loopback addresses, and to kProxiedPlatformHost as 127.0.0.1, and
// answers 502 for any other target, so a test can never make it reach out of
// the machine.
class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"

  std::vector<ProxiedRequest> requests() const;  // in arrival order
  // Connections accepted, including any that never sent a whole request.
  int connections() const;

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace tovak::testing
