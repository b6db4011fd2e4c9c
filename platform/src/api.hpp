// The platform's requests and answers without the HTTP server: a request as
// plain values, the route table built by a free function, and the dispatch
// that checks credentials, runs a handler and turns failures into answers.
// The server (http_api.cpp) only converts to and from these values, so every
// route can be called in-process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "identity.hpp"
#include "logs.hpp"
#include "runtime.hpp"
#include "site_serving.hpp"
#include "store.hpp"

namespace platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  // The path and query as sent ("/v1/logs?scope=app&…").
  std::string target;
  Headers headers;
  // Decoded query parameters; a name given twice keeps its last value.
  QueryParams query;
  std::string body;

  // The value of the first header of that name (any case), else "".
  std::string header(std::string_view name) const;
  // The path of the target, without its query.
  std::string path() const { return target.substr(0, target.find('?')); }
};

struct Reply {
  int status = 200;
  Json body = nullptr;
  // A page or a redirect instead of JSON.
  std::string html;
  Headers headers;
  // A file of a static site, streamed with the content type of its name:
  // whole, or the one part a Range asked for.
  std::filesystem::path file;
  RangeAnswer range;
};

Reply json_reply(Json body, int status = 200);
Reply no_content();
Reply html_reply(int status, std::string text, Headers headers = {});
// A small HTML page with a title and a body given as HTML.
std::string page(std::string_view title, std::string_view body_html);
std::string escape_html(std::string_view text);

enum class Guard { open, bearer, basic };

// One request on its way through a handler: the captured path parts, the
// query and the caller.
struct Call {
  const Request& request;
  std::map<std::string, std::string> path;
  Principal principal;

  const std::string& at(const char* name) const { return path.at(name); }
  const QueryParams& query() const { return request.query; }
  // The body as JSON; an empty body is an empty object, anything else that
  // is not JSON is a 400.
  Json body() const;
};

using Handler = std::function<Reply(Call&)>;

struct Route {
  std::string method;
  std::string pattern;
  Guard guard;
  std::string summary;
  Handler handle;
};

using Routes = std::vector<Route>;

// What the handlers work with; it outlives the route table.
struct Services {
  Store& store;
  const Settings& settings;
  const Identity& identity;
  const Runtime& runtime;
};

// Every route of the platform, in the order they are matched.
Routes build_routes(const Services& services);

// Answers one request. A Host naming an app goes to the app (serve_app);
// any other that is not the platform's own is refused with 421, and a
// request carrying another origin's Origin with 403, before any handler
// runs. Then: 404 for an unknown path, 405 for a known path with another
// method, 401 without valid credentials, 415 for a body that is not sent
// as JSON, the handler's ApiError as its status with a `detail`, 500 for
// anything unexpected. Changes to a project leave an audit row in its logs.
Reply handle_request(const Routes& routes, const Services& services, const Request& request);

}  // namespace platform
