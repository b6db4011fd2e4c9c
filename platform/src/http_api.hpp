// The platform's HTTP server on loopback: httplib in front of the route
// table of api.hpp, which answers the REST API under /v1, the sign-in
// pages and every app URL.
#pragma once

#include <memory>

#include "common.hpp"
#include "http_server.hpp"
#include "identity.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace platform {

class HttpApi {
 public:
  HttpApi(Store& store, const Settings& settings, const Identity& identity, const Runtime& runtime,
          const ConnectionLimits& limits = {});
  ~HttpApi();
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  // Binds 127.0.0.1 on the configured port (0: one the system picks) and
  // returns the port; throws when that fails.
  int bind();
  // Serves until stop() is called from another thread.
  void serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
