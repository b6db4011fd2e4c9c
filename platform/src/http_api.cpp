/*
 * Runs the platform's HTTP server on httplib and bridges it to the route table. After a
 * pre-routing hook drops parsed ranges, one catch-all handler per method takes each request: those
 * ProxiedApps resolves to a containerized app are streamed to a replica by proxy, and the rest are
 * converted into a Request, answered by handle_request and converted back by to_httplib. bind must
 * come before serve, and stop ends a serve running on another thread.
 */
#include "http_api.hpp"

#include <httplib.h>
#include <strings.h>

#include <array>
#include <fstream>
#include <memory>

#include "api.hpp"
#include "app_proxy.hpp"
#include "http_server.hpp"
#include "site_serving.hpp"

namespace platform {

namespace {

// Headers keep every occurrence in order; query parameters are stored by name.
Request from_httplib(const httplib::Request& request) {
  Request converted{request.method, request.target, {}, {}, request.body};
  for (const auto& [name, value] : request.headers) converted.headers.emplace_back(name, value);
  for (const auto& [name, value] : request.params) converted.query[name] = value;
  return converted;
}

// Streams the file in pieces, so a large one never sits in memory whole.
void send_file(const Reply& reply, httplib::Response& response) {
  // The stream is shared with the provider lambda, so it stays open after send_file returns, while
  // the library pulls bytes.
  auto file = std::make_shared<std::ifstream>(reply.file, std::ios::binary);
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(reply.file, failed);
  // A file that cannot be opened or sized turns the reply into a 404 page, whatever status it had.
  if (!*file || failed) {
    response.status = 404;
    response.set_content(page("Not found", "<p>The file is gone.</p>"), "text/html; charset=utf-8");
    return;
  }
  const bool part = reply.range.kind == RangeAnswer::Kind::part;
  // For a partial answer only the range is sent: with first 100 and length 1000, the first
  // provider call seeks to byte 100 and reads up to 1000 bytes.
  const std::uint64_t first = part ? reply.range.first : 0;
  response.set_content_provider(
      static_cast<std::size_t>(part ? reply.range.length : size), content_type_for(reply.file.string()),
      [file, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::array<char, 64 * 1024> chunk{};
        // Each call seeks afresh from the offset the library passes, and a read of nothing ends
        // the answer.
        file->seekg(static_cast<std::streamoff>(first + offset));
        file->read(chunk.data(), static_cast<std::streamsize>(std::min(length, chunk.size())));
        if (file->gcount() <= 0) return false;
        sink.write(chunk.data(), static_cast<std::size_t>(file->gcount()));
        return true;
      });
}

void to_httplib(const Reply& reply, httplib::Response& response) {
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  // A file wins over HTML and HTML over JSON; 204 and 304 carry no body.
  if (!reply.file.empty())
    send_file(reply, response);
  else if (!reply.html.empty())
    response.set_content(reply.html, "text/html; charset=utf-8");
  else if (reply.status != 204 && reply.status != 304)
    response.set_content(reply.body.dump(), "application/json");
}

// How long a replica may keep the proxy waiting for its next bytes.
constexpr std::chrono::seconds kReplicaTimeout{60};

// A missing or unparsable length (stoull throws) leaves the upstream length unannounced.
std::optional<std::uint64_t> request_length(const httplib::Request& request) {
  if (!request.has_header("Content-Length")) return std::nullopt;
  try {
    return std::stoull(request.get_header_value("Content-Length"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Passes one request to a ready replica of the app, trying the next one
// when a replica cannot be reached, and streams its answer back.
void proxy(ReplicaConnections& connections, const ProxyTarget& target, const httplib::Request& request,
           httplib::Response& response, const httplib::ContentReader* reader) {
  // With no ready replica the client is asked to retry in a second instead of getting a 502.
  if (target.ports.empty()) {
    response.status = 503;
    response.set_header("Retry-After", "1");
    response.set_content(page("Starting", "<p>No replica of this app is ready yet.</p>"), "text/html; charset=utf-8");
    return;
  }
  Headers received;
  for (const auto& [name, value] : request.headers) received.emplace_back(name, value);
  const Headers headers = forwarded_request_headers(received);
  // The replica decides about compression: the server must not compress
  // its answer again.
  const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
  // A streamed body takes its length from Content-Length, a buffered one from its size; an empty
  // buffered body announces no length unless the method is POST or PUT, which announce 0.
  std::optional<std::uint64_t> length = reader != nullptr ? request_length(request) : request.body.size();
  if (reader == nullptr && request.body.empty() && request.method != "POST" && request.method != "PUT") length.reset();
  std::shared_ptr<Upstream> upstream;
  // Upstream's constructor throws when a replica cannot be reached; the first port that connects
  // is kept, and when none does the throw below yields a 502.
  for (const int port : target.ports) {
    try {
      upstream = std::make_shared<Upstream>(connections, ReplicaAddress{target.app_id, port}, request.method,
                                            target.target, headers, length, kReplicaTimeout);
      break;
    } catch (const std::runtime_error&) {
      // The next replica, if there is one.
    }
  }
  try {
    if (!upstream) throw std::runtime_error("no replica of the app is ready");
    // A replica may answer before it has read the whole body (a 404 for an
    // upload): its answer is still the one the client gets.
    try {
      if (reader != nullptr) {
        // The library would take a form upload apart: the replica gets it whole.
        if (request.is_multipart_form_data()) const_cast<httplib::Request&>(request).headers.erase("Content-Type");
        (*reader)([&](const char* data, std::size_t size) {
          upstream->send_body(std::string_view(data, size));
          return true;
        });
      } else {
        upstream->send_body(request.body);
      }
      // Send failures are dropped here; only read_head decides whether the client sees a 502.
      upstream->finish_body();
    } catch (const std::runtime_error&) {
    }
    const UpstreamHead head = upstream->read_head();
    response.status = head.status;
    // Content-Type is held back because the content providers take it as an argument; a replica
    // that sends none is answered as octet-stream.
    std::string content_type = "application/octet-stream";
    for (const auto& [name, value] : forwarded_response_headers(head.headers)) {
      if (strcasecmp(name.c_str(), "Content-Type") == 0)
        content_type = value;
      else
        response.set_header(name, value);
    }
    // httplib serves HEAD through the Get handler, so HEAD arrives here too; it and 204/304 get
    // headers only, with the replica's announced length copied.
    if (request.method == "HEAD" || head.status == 204 || head.status == 304) {
      response.set_header("Content-Type", content_type);
      if (const auto announced = upstream->body_length())
        response.set_header("Content-Length", std::to_string(*announced));
      return;
    }
    if (const auto announced = upstream->body_length()) {
      // Both providers capture the shared Upstream, keeping its connection alive while the library
      // pulls the body after proxy returns; an empty piece means the replica is done.
      response.set_content_provider(static_cast<std::size_t>(*announced), content_type,
                                    [upstream](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      const std::string piece = upstream->read_body();
                                      if (piece.empty()) return false;
                                      sink.write(piece.data(), piece.size());
                                      return true;
                                    });
    } else {
      // Without an announced length the answer is chunked, and sink.done() closes it.
      response.set_chunked_content_provider(content_type, [upstream](std::size_t, httplib::DataSink& sink) {
        const std::string piece = upstream->read_body();
        if (piece.empty())
          sink.done();
        else
          sink.write(piece.data(), piece.size());
        return true;
      });
    }
  } catch (const std::runtime_error& failure) {
    // A failure to connect or to read the replica's head becomes a 502 page with the error text
    // escaped.
    response.status = 502;
    response.set_content(page("Bad gateway", "<p>" + escape_html(failure.what()) + "</p>"), "text/html; charset=utf-8");
  }
}

}  // namespace

struct HttpApi::Impl {
  Impl(Store& store, const Settings& settings_in, const Identity& identity, const Runtime& runtime,
       const ConnectionLimits& limits)
      : settings(settings_in),
        services{store, settings_in, identity, runtime},
        routes(build_routes(services)),
        proxied_apps(services),
        server(make_guarded_server(limits)) {
    server->set_keep_alive_max_count(100);
    // Ranges are this server's to answer (app_serving.cpp): the library would
    // cut any answer, JSON included, to the requested bytes under status 200
    // and build multipart answers of any number of parts.
    server->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
      const_cast<httplib::Request&>(request).ranges.clear();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Requests for an app that runs in containers go to its replicas with
    // their bodies streamed; everything else is answered by the routes.
    const auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
      // Get and Options carry no body reader, so a proxied one goes out with its buffered body.
      if (const auto target = proxied_apps.target(request.get_header_value("Host"), request.target))
        return proxy(connections, *target, request, response, nullptr);
      to_httplib(handle_request(routes, services, from_httplib(request)), response);
    };
    const auto dispatch_with_body = [this](const httplib::Request& request, httplib::Response& response,
                                           const httplib::ContentReader& reader) {
      if (const auto target = proxied_apps.target(request.get_header_value("Host"), request.target))
        return proxy(connections, *target, request, response, &reader);
      Request converted = from_httplib(request);
      // Routed requests are read whole into memory before handle_request runs, unlike proxied
      // ones.
      reader([&](const char* data, std::size_t size) {
        converted.body.append(data, size);
        return true;
      });
      to_httplib(handle_request(routes, services, converted), response);
    };
    // Every path of each method reaches the same two handlers; ProxiedApps and the route table do
    // the routing.
    server->Get(".*", dispatch);
    server->Options(".*", dispatch);
    server->Post(".*", dispatch_with_body);
    server->Put(".*", dispatch_with_body);
    server->Patch(".*", dispatch_with_body);
    server->Delete(".*", dispatch_with_body);
  }

  // A reference: the Settings passed in must outlive the HttpApi.
  const Settings& settings;
  Services services;
  Routes routes;
  ProxiedApps proxied_apps;
  // Before the server: answers still streaming hold connections to keep.
  ReplicaConnections connections;
  std::unique_ptr<httplib::Server> server;
};

HttpApi::HttpApi(Store& store, const Settings& settings, const Identity& identity, const Runtime& runtime,
                 const ConnectionLimits& limits)
    : impl_(std::make_unique<Impl>(store, settings, identity, runtime, limits)) {}

HttpApi::~HttpApi() = default;

int HttpApi::bind() {
  const int port = impl_->settings.port;
  // With port 0 the library returns the port it picked or -1; with a fixed port success yields
  // that port, so either failure lands at or below 0.
  const int bound = port == 0 ? impl_->server->bind_to_any_port("127.0.0.1")
                              : (impl_->server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + " — is it taken?");
  return bound;
}

// Blocks on the socket that bind() opened, so bind() must run first.
void HttpApi::serve() { impl_->server->listen_after_bind(); }

void HttpApi::stop() { impl_->server->stop(); }

}  // namespace platform
