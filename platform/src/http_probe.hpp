// Whether something answers HTTP on a loopback port: the readiness check
// of a replica.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace platform {

// The status of `GET path` on 127.0.0.1:port; nothing when no HTTP answer
// came within `timeout` (nothing listens, the connection closed, or the
// answer is not HTTP).
std::optional<int> http_status(int port, const std::string& path, std::chrono::milliseconds timeout);

}  // namespace platform
