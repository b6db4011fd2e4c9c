#include "net/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/environment.hpp"
#include "core/text.hpp"
#include "net/proxy.hpp"

namespace tovak::net {
namespace {

using UrlHandle = std::unique_ptr<CURLU, void (*)(CURLU*)>;
using HeaderList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

constexpr std::array<std::string_view, 6> kMethods{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

// libcurl adds "Accept: */*" to every request, "Content-Type:
// application/x-www-form-urlencoded" to every request with a body, and
// "Expect: 100-continue" to bodies over 1 MiB (which would also cost a round
// trip per registry blob). A request gets exactly the headers its caller
// chose, so an empty entry makes libcurl leave out each one not chosen.
constexpr std::array<std::string_view, 3> kLibcurlDefaultHeaders{"Accept", "Content-Type", "Expect"};

// The same for what libcurl tells a proxy: a CONNECT or a forwarded request
// otherwise carries "Proxy-Connection: Keep-Alive", pointless when every
// connection serves one request.
constexpr std::string_view kLibcurlDefaultProxyHeader = "Proxy-Connection";

constexpr std::string_view kHeaderValueBreaks{"\r\n\0", 3};

// libcurl is opened at the first request instead of being linked: it pulls
// in some thirty libraries (TLS, Kerberos, LDAP, SSH, IDN, ...) whose loading
// and relocation would otherwise cost every run of the program more than a
// command that never talks to the platform takes in all (`--version`, help,
// `sizes`, `validate`, completions).
struct Libcurl {
  void* library = nullptr;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

constexpr const char* kLibcurlName = "libcurl.so.4";

template <typename Function>
void find_symbol(void* library, const char* name, Function& function) {
  void* address = dlsym(library, name);
  if (address == nullptr) throw TransportError(std::string("cannot use ") + kLibcurlName + ": it lacks " + name);
  function = reinterpret_cast<Function>(address);
}

// libcurl links librtmp for rtmp:// URLs, which this client never sends
// (requests are http:// or https:// only, and libcurl is told so), and
// librtmp links GnuTLS, whose constructor builds its ASN.1 tables and reads
// its configuration as it is loaded. Nothing here uses GnuTLS, so that work
// is skipped through the variable GnuTLS provides for it, set only while
// libcurl is opened and only when the user has not set it.
void* open_without_gnutls_setup(const char* name) {
  constexpr const char* kSkipGnutlsSetup = "GNUTLS_NO_IMPLICIT_INIT";
  const bool ours = !env_present(kSkipGnutlsSetup) && ::setenv(kSkipGnutlsSetup, "1", 0) == 0;
  void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (ours) ::unsetenv(kSkipGnutlsSetup);
  return library;
}

Libcurl load_libcurl() {
  // OpenSSL would otherwise free all its tables at exit, a sizeable part of
  // a short command's run, for a process that is about to end anyway. It
  // must hear this before libcurl initialises it.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  Libcurl curl;
  curl.library = open_without_gnutls_setup(kLibcurlName);
  if (curl.library == nullptr) {
    const char* reason = dlerror();
    throw TransportError(std::string("cannot load ") + kLibcurlName + ": " + (reason != nullptr ? reason : "unknown"));
  }
  find_symbol(curl.library, "curl_global_init", curl.global_init);
  find_symbol(curl.library, "curl_easy_init", curl.easy_init);
  find_symbol(curl.library, "curl_easy_reset", curl.easy_reset);
  find_symbol(curl.library, "curl_easy_cleanup", curl.easy_cleanup);
  find_symbol(curl.library, "curl_easy_setopt", curl.easy_setopt);
  find_symbol(curl.library, "curl_easy_perform", curl.easy_perform);
  find_symbol(curl.library, "curl_easy_getinfo", curl.easy_getinfo);
  find_symbol(curl.library, "curl_easy_strerror", curl.easy_strerror);
  find_symbol(curl.library, "curl_url", curl.url);
  find_symbol(curl.library, "curl_url_cleanup", curl.url_cleanup);
  find_symbol(curl.library, "curl_url_set", curl.url_set);
  find_symbol(curl.library, "curl_url_get", curl.url_get);
  find_symbol(curl.library, "curl_free", curl.free);
  find_symbol(curl.library, "curl_slist_append", curl.slist_append);
  find_symbol(curl.library, "curl_slist_free_all", curl.slist_free_all);
  if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw TransportError("cannot initialise libcurl");
  return curl;
}

// Loaded once, on first use; a failure is thrown to each caller that tries.
const Libcurl& libcurl() {
  static const Libcurl loaded = load_libcurl();
  return loaded;
}

void cleanup_easy(CURL* easy) { libcurl().easy_cleanup(easy); }
void cleanup_url(CURLU* url) { libcurl().url_cleanup(url); }
void free_list(curl_slist* list) { libcurl().slist_free_all(list); }

// One libcurl handle per thread, lent to one request at a time and reset when
// it comes back, so no option (and no pointer into a finished request)
// outlives its request. Every request still gets a connection of its own
// (FRESH_CONNECT and FORBID_REUSE below); what the handle keeps between
// requests is libcurl's parsed copy of the trusted certificates and the TLS
// session, so the second request of a command neither reads the CA file
// again nor verifies the same server certificate twice.
class RequestHandle {
 public:
  RequestHandle() : handle_(thread_handle()) {}
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  ~RequestHandle() { libcurl().easy_reset(handle_); }

  CURL* get() const { return handle_; }

 private:
  static CURL* thread_handle() {
    thread_local const std::unique_ptr<CURL, void (*)(CURL*)> handle(libcurl().easy_init(), cleanup_easy);
    if (!handle) throw TransportError("cannot start libcurl");
    return handle.get();
  }

  CURL* handle_;
};

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

bool is_token_char(unsigned char c) {
  constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) != 0 || kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_header(const HttpRequest& request, std::string_view name) {
  const std::string wanted = lower_case(name);
  return std::ranges::any_of(request.headers, [&](const auto& header) { return lower_case(header.first) == wanted; });
}

std::string_view body_of(const HttpRequest& request) {
  return request.borrowed_body ? *request.borrowed_body : std::string_view(request.body);
}

// A caller passing something libcurl cannot send as asked is a bug in the
// caller, not a network failure, hence invalid_argument.
void check_request(const HttpRequest& request) {
  if (std::ranges::find(kMethods, request.method) == kMethods.end()) {
    throw std::invalid_argument("unsupported HTTP method \"" + request.method + "\"");
  }
  if (request.borrowed_body && !request.body.empty()) {
    throw std::invalid_argument("a request has either its own body or a borrowed one");
  }
  if (request.method == "HEAD" && !body_of(request).empty()) {
    throw std::invalid_argument("a HEAD request cannot have a body");
  }
  if (request.timeout.count() <= 0) throw std::invalid_argument("an HTTP request needs a positive timeout");
  for (const auto& [name, value] : request.headers) {
    // A line break would let a header value smuggle in headers of its own.
    if (name.empty() || !std::ranges::all_of(name, is_token_char) ||
        value.find_first_of(kHeaderValueBreaks) != std::string::npos) {
      throw std::invalid_argument("invalid HTTP header \"" + name + "\"");
    }
  }
}

// The URL as libcurl itself will read it, so that the host we vet is the one
// it connects to.
struct ParsedUrl {
  UrlHandle handle{nullptr, cleanup_url};
  std::string scheme{};
  std::string host{};
  int port = 0;
  bool has_userinfo = false;
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (libcurl().url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string copy(text);
  libcurl().free(text);
  return copy;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  ParsedUrl url;
  url.handle.reset(libcurl().url());
  if (!url.handle) throw std::bad_alloc();
  // Paths go out as the caller built them: libcurl would otherwise resolve
  // "." and ".." segments and send the request to another resource.
  if (libcurl().url_set(url.handle.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto scheme = url_part(url.handle.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.handle.get(), CURLUPART_HOST);
  const auto port = parse_int64(url_part(url.handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""));
  if (!scheme || (*scheme != "http" && *scheme != "https") || !host || !port) return std::nullopt;
  url.scheme = *scheme;
  url.host = *host;
  url.port = static_cast<int>(*port);
  // libcurl turns "user:password@" into a Basic Authorization header.
  url.has_userinfo = !url_part(url.handle.get(), CURLUPART_USER).value_or("").empty() ||
                     !url_part(url.handle.get(), CURLUPART_PASSWORD).value_or("").empty();
  return url;
}

bool is_secure(const ParsedUrl& url) { return url.scheme == "https" || is_loopback_host(url.host); }

bool carries_credentials(const HttpRequest& request, const ParsedUrl& url) {
  return request.carries_credentials || url.has_userinfo || has_header(request, "Authorization");
}

void append(HeaderList& list, const std::string& line) {
  curl_slist* grown = libcurl().slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  static_cast<void>(list.release());
  list.reset(grown);
}

HeaderList request_headers(const HttpRequest& request) {
  HeaderList list(nullptr, free_list);
  for (const auto& [name, value] : request.headers) {
    // "Name:" is libcurl's way of deleting a header; "Name;" sends it empty.
    append(list, value.empty() ? name + ";" : name + ": " + value);
  }
  for (const std::string_view name : kLibcurlDefaultHeaders) {
    if (!has_header(request, name)) append(list, std::string(name) + ":");
  }
  return list;
}

HeaderList proxy_headers() {
  HeaderList list(nullptr, free_list);
  append(list, std::string(kLibcurlDefaultProxyHeader) + ":");
  return list;
}

// The state of one exchange, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  HttpResponse response{};
  std::string url{};  // for messages: url_in_words
  std::size_t max_answer_bytes = 0;
  std::size_t answer_bytes = 0;  // head and body received so far
  // The blank line that ends the final answer's head has arrived. libcurl
  // takes a connection closed inside the head for a complete, empty answer.
  bool head_complete = false;
  // libcurl is C: an exception must not unwind through it, so a callback
  // parks it here, aborts the transfer, and send() throws it afterwards.
  std::exception_ptr failure{};
};

// "8 MiB", "8592 KiB" or "100000 bytes": exact, in the largest unit that divides.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  if (bytes > 0 && bytes % (kKiB * kKiB) == 0) return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  if (bytes > 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Counts what arrived against the request's limit; throws past it.
void take_in(Transfer& transfer, std::size_t bytes) {
  transfer.answer_bytes += bytes;
  if (transfer.answer_bytes > transfer.max_answer_bytes) {
    throw AnswerTooLarge(transfer.url, size_text(transfer.max_answer_bytes));
  }
}

void record_header_line(Transfer& transfer, std::string_view line) {
  auto& headers = transfer.response.headers;
  if (line.starts_with("HTTP/")) {
    // A new status line: what came before belonged to an interim 1xx answer
    // or to the proxy's answer to CONNECT, not to the response we return.
    headers.clear();
    transfer.head_complete = false;
  } else if (trim(line).empty()) {
    transfer.head_complete = true;
  } else if ((line.starts_with(' ') || line.starts_with('\t')) && !headers.empty()) {
    // Obsolete line folding continues the previous value.
    headers.back().second += ' ';
    headers.back().second += trim(line);
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(lower_case(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
}

std::size_t receive_header(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  try {
    take_in(transfer, size * count);
    record_header_line(transfer, std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    transfer.failure = std::current_exception();
    return 0;
  }
}

// Room for `more` bytes of a body that may grow to `limit`. Doubling, as
// std::string would, can allocate twice the limit and, while it copies, holds
// the old buffer and the new one: past a quarter of the limit the body gets
// room for all of it at once, so a body never costs much more than its limit.
void make_room(std::string& body, std::size_t more, std::size_t limit) {
  const std::size_t needed = body.size() + more;
  if (needed <= body.capacity()) return;
  body.reserve(needed > limit / 4 ? limit : std::max(needed, 2 * body.capacity()));
}

// Room for the whole body when the answer announces its length, up to what
// the limit still allows: a large answer (a log page) then lands in one block
// instead of being copied from block to block twice its size as it grows.
void reserve_announced_body(Transfer& transfer) {
  curl_off_t announced = -1;
  if (libcurl().easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
      announced <= 0) {
    return;
  }
  const std::size_t allowed = transfer.max_answer_bytes - std::min(transfer.answer_bytes, transfer.max_answer_bytes);
  transfer.response.body.reserve(std::min(static_cast<std::size_t>(announced), allowed));
}

std::size_t receive_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  try {
    take_in(transfer, size * count);
    if (transfer.response.body.empty()) reserve_announced_body(transfer);
    make_room(transfer.response.body, size * count, transfer.max_answer_bytes);
    transfer.response.body.append(data, size * count);
    return size * count;
  } catch (...) {
    transfer.failure = std::current_exception();
    return 0;
  }
}

template <typename Value>
void set_option(CURL* easy, CURLoption option, Value value) {
  if (const CURLcode result = libcurl().easy_setopt(easy, option, value); result != CURLE_OK) {
    throw TransportError(std::string("cannot configure libcurl: ") + libcurl().easy_strerror(result));
  }
}

// libcurl leaves SSL_CERT_FILE and SSL_CERT_DIR to the program; honouring
// them lets users behind a private CA trust it without touching the system
// store. The same store checks an https:// proxy.
void set_trust_store(CURL* easy) {
  if (const auto file = env_text("SSL_CERT_FILE"); file && !file->empty()) {
    set_option(easy, CURLOPT_CAINFO, file->c_str());
    set_option(easy, CURLOPT_PROXY_CAINFO, file->c_str());
  }
  if (const auto directory = env_text("SSL_CERT_DIR"); directory && !directory->empty()) {
    set_option(easy, CURLOPT_CAPATH, directory->c_str());
    set_option(easy, CURLOPT_PROXY_CAPATH, directory->c_str());
  }
  set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  set_option(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set_option(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
}

void set_method_and_body(CURL* easy, const HttpRequest& request) {
  if (request.method == "HEAD") {
    set_option(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  const std::string_view body = body_of(request);
  const bool has_body =
      request.method == "POST" || request.method == "PUT" || request.method == "PATCH" || !body.empty();
  if (has_body) {
    // POSTFIELDS points into the caller's bytes (not COPYPOSTFIELDS): a
    // registry blob is never copied on its way out.
    set_option(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set_option(easy, CURLOPT_POSTFIELDS, body.data());
  }
  // With a body libcurl would otherwise send POST, without one GET.
  if (request.method != (has_body ? "POST" : "GET")) set_option(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// The URL a message names: scheme, host, port (always, even the default
// one) and path. The query can be long and says nothing about the network.
std::string url_in_words(const ParsedUrl& url) {
  return url.scheme + "://" + url.host + ":" + std::to_string(url.port) +
         url_part(url.handle.get(), CURLUPART_PATH).value_or("/");
}

bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// One clause for a request that got no answer: what failed, the URL, and
// the cause once. libcurl's text for the code mostly repeats what its error
// buffer says, so only one of them is used: the system's explanation where
// the connection itself failed ("Connection refused"), else the buffer.
std::string failure_text(CURL* handle, const std::string& url, std::chrono::seconds timeout, CURLcode code,
                         const char* detail) {
  std::string cause(trim(detail));
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) {
    long os_error = 0;
    libcurl().easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error);
    if (os_error != 0) cause = std::system_category().message(static_cast<int>(os_error));
  }
  if (cause.empty()) cause = libcurl().easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "cannot resolve the host name of " + url;
    case CURLE_COULDNT_CONNECT:
      return "cannot connect to " + url + " (" + cause + ")";
    case CURLE_OPERATION_TIMEDOUT:
      return "no answer from " + url + " within " + std::to_string(timeout.count()) + " s";
    case CURLE_GOT_NOTHING:
      return "the connection to " + url + " closed without an answer";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "the connection to " + url + " broke off (" + cause + ")";
    case CURLE_PARTIAL_FILE:
      return "the answer from " + url + " broke off before its end";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return "cannot reach the proxy for " + url + " (" + cause + ")";
    default:
      if (is_tls_failure(code)) return "TLS with " + url + " failed (" + cause + ")";
      return "request to " + url + " failed (" + cause + ")";
  }
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  const std::string wanted = lower_case(name);
  for (const auto& [header_name, value] : headers) {
    if (header_name == wanted) return value;
  }
  return {};
}

bool is_secure_for_credentials(std::string_view url) {
  const auto parsed = parse_url(url);
  return parsed && is_secure(*parsed);
}

HttpResponse send(const HttpRequest& request) {
  check_request(request);
  const auto url = parse_url(request.url);
  if (!url) throw TransportError("cannot send a request to an invalid http:// or https:// URL");
  if (carries_credentials(request, *url) && !is_secure(*url)) {
    throw TransportError("refusing to send credentials over plain HTTP to " + url->host +
                         " — use https:// (plain http:// is allowed only for loopback hosts)");
  }

  const HeaderList headers = request_headers(request);
  const HeaderList headers_for_proxy = proxy_headers();
  const std::string proxy = proxy_for(url->scheme, url->host, url->port, ProxyEnvironment::from_process()).value_or("");
  std::array<char, CURL_ERROR_SIZE> error{};
  const RequestHandle easy;
  CURL* const handle = easy.get();
  Transfer transfer{.handle = handle, .url = url_in_words(*url), .max_answer_bytes = request.max_answer_bytes};
  set_option(handle, CURLOPT_CURLU, url->handle.get());
  set_option(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  set_option(handle, CURLOPT_FRESH_CONNECT, 1L);
  set_option(handle, CURLOPT_FORBID_REUSE, 1L);
  set_option(handle, CURLOPT_ERRORBUFFER, error.data());
  set_option(handle, CURLOPT_NOSIGNAL, 1L);
  set_option(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(request.timeout).count()));
  set_option(handle, CURLOPT_FOLLOWLOCATION, 0L);
  set_option(handle, CURLOPT_PATH_AS_IS, 1L);
  // The platform and the registry speak HTTP/1.1, and a connection that
  // serves one request gains nothing from HTTP/2; pinning it keeps the wire
  // format the one the tests check.
  set_option(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set_method_and_body(handle, request);
  set_option(handle, CURLOPT_HTTPHEADER, headers.get());
  // Our headers (Authorization above all) are for the server, never for a proxy.
  set_option(handle, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set_option(handle, CURLOPT_PROXYHEADER, headers_for_proxy.get());
  // "" means no proxy at all, and an empty NOPROXY keeps libcurl from
  // second-guessing proxy_for() with its own reading of no_proxy.
  set_option(handle, CURLOPT_PROXY, proxy.c_str());
  set_option(handle, CURLOPT_NOPROXY, "");
  set_trust_store(handle);
  set_option(handle, CURLOPT_HEADERFUNCTION, &receive_header);
  set_option(handle, CURLOPT_HEADERDATA, &transfer);
  set_option(handle, CURLOPT_WRITEFUNCTION, &receive_body);
  set_option(handle, CURLOPT_WRITEDATA, &transfer);

  const CURLcode result = libcurl().easy_perform(handle);
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (!transfer.head_complete) {
    if (result != CURLE_OK)
      throw TransportError(failure_text(handle, transfer.url, request.timeout, result, error.data()));
    throw TransportError("the answer from " + transfer.url + " ended inside its headers");
  }
  long status = 0;
  libcurl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  if (result != CURLE_OK) {
    // The status of a refusal or an error stands even when its explanation
    // breaks off; a success with a partial body is no success. No status at
    // all (0) means only a proxy answered.
    if (status == 0 || is_success(transfer.response.status)) {
      throw TransportError(failure_text(handle, transfer.url, request.timeout, result, error.data()));
    }
    transfer.response.body.clear();
  }
  return std::move(transfer.response);
}

}  // namespace tovak::net
