// The HTTP server under the API: cpp-httplib's, with each connection held to
// deadlines and sizes the library does not enforce on its own. Its per-read
// timeout lets a client that sends a header line every few seconds hold a
// worker for ever, its fixed pool of 8 workers lets eight such clients stop
// the server, and it reads any number of header lines of any size.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace httplib {
class Server;
}

namespace platform {

struct ConnectionLimits {
  // The request line and headers must arrive whole within this time of the
  // request's first byte: a few seconds is ample on loopback, and a slow
  // client is answered 408 and let go.
  std::chrono::milliseconds head_deadline{5'000};
  // A keep-alive connection without a new request for this long is closed
  // (cpp-httplib's own default keep-alive timeout).
  std::chrono::milliseconds idle_deadline{5'000};
  // The body must arrive within this time of the end of the head.
  std::chrono::milliseconds body_deadline{30'000};
  // Each write may wait this long for the client to take bytes.
  std::chrono::milliseconds write_timeout{5'000};
  // A head over 64 KiB or 100 header lines answers 431: the client's own
  // requests carry fewer than ten headers.
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_header_lines = 100;
  // Twice the 8 MiB secrets file the client imports at most, for its JSON
  // escaping; every other body is a few KiB.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // One thread per open connection, up to this many; later connections wait
  // for one. With the deadlines above, a client needs that many connections
  // held open all the time to make others wait at all.
  std::size_t max_connections = 128;
};

// A server whose connections keep `limits`; routes and handlers are added
// to it as to any cpp-httplib server.
std::unique_ptr<httplib::Server> make_guarded_server(const ConnectionLimits& limits = {});

}  // namespace platform
