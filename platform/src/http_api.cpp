#include "http_api.hpp"

#include <httplib.h>

#include <array>
#include <fstream>
#include <memory>

#include "api.hpp"
#include "http_server.hpp"
#include "site_serving.hpp"

namespace platform {

namespace {

Request from_httplib(const httplib::Request& request) {
  Request converted{request.method, request.target, {}, {}, request.body};
  for (const auto& [name, value] : request.headers) converted.headers.emplace_back(name, value);
  for (const auto& [name, value] : request.params) converted.query[name] = value;
  return converted;
}

// Streams the file in pieces, so a large one never sits in memory whole.
void send_file(const Reply& reply, httplib::Response& response) {
  auto file = std::make_shared<std::ifstream>(reply.file, std::ios::binary);
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(reply.file, failed);
  if (!*file || failed) {
    response.status = 404;
    response.set_content(page("Not found", "<p>The file is gone.</p>"), "text/html; charset=utf-8");
    return;
  }
  const bool part = reply.range.kind == RangeAnswer::Kind::part;
  const std::uint64_t first = part ? reply.range.first : 0;
  response.set_content_provider(
      static_cast<std::size_t>(part ? reply.range.length : size), content_type_for(reply.file.string()),
      [file, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::array<char, 64 * 1024> chunk{};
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
  if (!reply.file.empty())
    send_file(reply, response);
  else if (!reply.html.empty())
    response.set_content(reply.html, "text/html; charset=utf-8");
  else if (reply.status != 204 && reply.status != 304)
    response.set_content(reply.body.dump(), "application/json");
}

}  // namespace

struct HttpApi::Impl {
  Impl(Store& store, const Settings& settings_in, const Identity& identity, const ConnectionLimits& limits)
      : settings(settings_in),
        services{store, settings_in, identity},
        routes(build_routes(services)),
        server(make_guarded_server(limits)) {
    server->set_keep_alive_max_count(100);
    // Ranges are this server's to answer (app_serving.cpp): the library would
    // cut any answer, JSON included, to the requested bytes under status 200
    // and build multipart answers of any number of parts.
    server->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
      const_cast<httplib::Request&>(request).ranges.clear();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    const auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
      to_httplib(handle_request(routes, services, from_httplib(request)), response);
    };
    server->Get(".*", dispatch);
    server->Post(".*", dispatch);
    server->Put(".*", dispatch);
    server->Patch(".*", dispatch);
    server->Delete(".*", dispatch);
  }

  const Settings& settings;
  Services services;
  Routes routes;
  std::unique_ptr<httplib::Server> server;
};

HttpApi::HttpApi(Store& store, const Settings& settings, const Identity& identity, const ConnectionLimits& limits)
    : impl_(std::make_unique<Impl>(store, settings, identity, limits)) {}

HttpApi::~HttpApi() = default;

int HttpApi::bind() {
  const int port = impl_->settings.port;
  const int bound = port == 0 ? impl_->server->bind_to_any_port("127.0.0.1")
                              : (impl_->server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + " — is it taken?");
  return bound;
}

void HttpApi::serve() { impl_->server->listen_after_bind(); }

void HttpApi::stop() { impl_->server->stop(); }

}  // namespace platform
