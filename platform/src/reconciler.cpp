/*
 * Runs the control loop. Each round lets the runtime converge, then pulls due images and
 * reconciles apps and managed services. It also checks domain DNS, generates activity when the
 * runtime is named "narrate" and prunes old log rows. Registry lookups, layer downloads, DNS
 * lookups and deleting set-aside site trees run outside store.with, with database reads before
 * them and writes after them in separate calls. Registry access uses the /v2 HTTP API over TLS
 * with the configured CA: if the manifest names a site layer, the blob is streamed through a
 * LayerUnpacker into a staging folder that is then renamed into place.
 */
#include "reconciler.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <random>

#include "activity.hpp"
#include "apps.hpp"
#include "databases.hpp"
#include "domains.hpp"
#include "site_layer.hpp"
#include "site_store.hpp"

namespace platform {

namespace {

// The loop sleeps up to this long between rounds, so a raised StopSignal ends it within about one
// tick plus the round's own work.
constexpr std::chrono::milliseconds kTick{100};
// 24 hours in nanoseconds, the unit of now_ns() and of the created_at values compared against it.
constexpr std::int64_t kLogRetentionNs = 24 * 3'600'000'000'000;
// Log pruning runs at most once per 60 seconds.
constexpr std::int64_t kPruneEveryNs = 60'000'000'000;
// Manifests are small JSON documents; anything larger is not one.
constexpr std::size_t kMaxManifestBytes = 4 << 20;

// "ok" when the host points at this machine, where the platform's ingress
// is; "pending" while it resolves nowhere; "wrong-target" otherwise.
std::string dns_state(const std::string& host) {
  // Names under .localhost are loopback by definition (RFC 6761).
  if (host.ends_with(".localhost")) return "ok";
  // "ok" needs every resolved address to be loopback. A single other IPv4 or IPv6 address gives
  // "wrong-target", and addresses of other families are ignored.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "pending";
  bool loopback = true;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    if (address->ai_family == AF_INET) {
      const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address->ai_addr);
      loopback = loopback && (ntohl(ipv4->sin_addr.s_addr) >> 24) == 127;
    } else if (address->ai_family == AF_INET6) {
      const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address->ai_addr);
      loopback = loopback && IN6_IS_ADDR_LOOPBACK(&ipv6->sin6_addr);
    }
  }
  freeaddrinfo(found);
  return loopback ? "ok" : "wrong-target";
}

// Layer entry names end up in the deployment's message, which terminals
// show: control characters become `?` and the text stays short.
std::string for_display(std::string_view text) {
  constexpr std::size_t kMaxShown = 400;
  std::string shown;
  // Only the first 400 bytes are looked at; bytes from 0x80 up pass through unchanged, so UTF-8
  // text survives.
  for (const char c : text.substr(0, kMaxShown)) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  // Never end in the middle of a UTF-8 sequence.
  if (text.size() > kMaxShown) {
    while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
    // After the trailing continuation bytes (10xxxxxx) are dropped, a remaining lead byte
    // (11xxxxxx) began the cut sequence and is dropped too; the ellipsis then marks the cut.
    if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) shown.pop_back();
    shown += "…";
  }
  return shown;
}

// Fetches the layer as it streams in, verifying and unpacking it on the
// way, into a staging folder that becomes `folder` only once it is whole.
UnpackedSite unpack_site(const Settings& settings, httplib::SSLClient& client, const std::string& repository,
                         const SiteLayer& layer, const std::filesystem::path& folder) {
  // The staging folder sits beside the target as ".<name>.unpacking", so the final rename stays
  // within one parent folder.
  const std::filesystem::path staging = folder.parent_path() / ("." + folder.filename().string() + ".unpacking");
  // Refuses a layer declared too large before anything is fetched.
  LayerUnpacker unpacker(staging, layer);
  // Leftovers of an earlier attempt and the old contents of `folder` are removed first; errors
  // from these removals are ignored.
  std::error_code ignored;
  std::filesystem::remove_all(staging, ignored);
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(staging);
  try {
    std::optional<std::string> refused;
    int status = 0;
    // Layers may be large, so the read timeout here is 30 s instead of the 5 s set for the
    // manifest.
    client.set_read_timeout(30);
    const auto answer = client.Get(("/v2/" + repository + "/blobs/" + layer.digest).c_str(),
                                   [&](const httplib::Response& response) {
                                     // Returning false for a non-2xx status stops the transfer
                                     // before any body reaches the unpacker; status stays 0 if no
                                     // response arrives.
                                     status = response.status;
                                     return status >= 200 && status <= 299;
                                   },
                                   [&](const char* data, std::size_t length) {
                                     try {
                                       // An UnpackError is caught here instead of passing through
                                       // httplib: its message is kept, and returning false cancels
                                       // the download.
                                       unpacker.feed(std::string_view(data, length));
                                       return true;
                                     } catch (const UnpackError& failure) {
                                       refused = failure.what();
                                       return false;
                                     }
                                   });
    // A refusal or a bad status also makes the Get fail, so they are checked first; otherwise the
    // transport error would hide them.
    if (refused) throw UnpackError(*refused);
    if (status != 0 && (status < 200 || status > 299)) {
      throw UnpackError("the registry answered " + std::to_string(status) + " for the layer " + layer.digest);
    }
    if (!answer) {
      throw UnpackError("cannot fetch the layer from " + settings.registry_host + ": " +
                        httplib::to_string(answer.error()));
    }
    // finish() runs only after the whole body was fed, and the folder gets its final name only
    // after that.
    UnpackedSite site = unpacker.finish();
    std::filesystem::rename(staging, folder);
    return site;
  } catch (...) {
    // Any failure, including a failed rename, removes the staging folder before the exception goes
    // on to pull_image.
    std::filesystem::remove_all(staging, ignored);
    throw;
  }
}

// Works in three phases: read the due pulls under the store, pull each one outside it, then apply
// all verdicts in one transaction together with one services step.
void check_pulls(Store& store, const Settings& settings, const RunsItself& runs_itself, std::int64_t now) {
  const auto due = store.with([&](const Database& db) { return pulls_due(db, settings, now, runs_itself); });
  PullVerdicts verdicts;
  // Looked up without the lock: the registry may take a moment to answer.
  for (const auto& [app, job] : due) verdicts[app] = pull_image(settings, app, job);
  const bool sites_set_aside = store.with([&](const Database& db) {
    Transaction transaction(db);
    const auto unused_sites = reconcile_apps(db, settings, now, verdicts, runs_itself);
    reconcile_services(db, settings, now);
    transaction.commit();
    // Site folders no longer used are set aside only after the commit, still inside this
    // store.with; they are deleted later, outside it.
    set_aside_site_folders(settings.data_dir, unused_sites);
    return !unused_sites.empty();
  });
  // Also without the lock: whole site trees may take a while to delete.
  if (sites_set_aside) remove_set_aside_sites(settings.data_dir);
}

// Each host is resolved without the store and its result written in a store.with of its own, so a
// slow lookup holds nothing.
void check_domains(Store& store, std::int64_t now) {
  const auto due = store.with([&](const Database& db) { return domains_due(db, now); });
  for (const auto& [id, host] : due) {
    const std::string state = dns_state(host);
    store.with([&, &domain_id = id](const Database& db) { record_dns(db, domain_id, state, now); });
  }
}

}  // namespace

// raised_ is set under the mutex so a waiter cannot miss the change between its check and its
// sleep; the notify follows after the lock is released.
void StopSignal::raise() {
  {
    const std::lock_guard lock(mutex_);
    raised_ = true;
  }
  changed_.notify_all();
}

// Returns true once raise() has been called, before or during the wait, and false after `pause`
// otherwise; the predicate absorbs spurious wake-ups.
bool StopSignal::wait_for(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, pause, [this] { return raised_; });
}

PullVerdict pull_image(const Settings& settings, const std::string& app_id, const PullJob& job) {
  PullVerdict verdict;
  const std::string& image = job.image;
  // An image of any other registry, or no registry configured at all, yields an empty verdict: no
  // failure and no site.
  if (settings.registry_host.empty() || !image.starts_with(settings.registry_host + "/")) return verdict;
  // Example: registry_host "registry.test:5000" and image "registry.test:5000/team/app:v2" give
  // path "team/app" and reference "v2". Without a tag the reference is "latest", and an '@' digest
  // wins over a tag.
  std::string path = image.substr(settings.registry_host.size() + 1);
  std::string reference = "latest";
  if (const std::size_t at = path.find('@'); at != std::string::npos) {
    reference = path.substr(at + 1);
    path.resize(at);
  } else if (const std::size_t colon = path.rfind(':');
             colon != std::string::npos && path.find('/', colon) == std::string::npos) {
    // A colon counts as a tag separator only when no '/' follows it.
    reference = path.substr(colon + 1);
    path.resize(colon);
  }
  // Without a ':' in registry_host the client uses port 443; otherwise it uses the number after
  // the last ':'.
  const std::size_t port_at = settings.registry_host.rfind(':');
  httplib::SSLClient client(settings.registry_host.substr(0, port_at),
                            port_at == std::string::npos ? 443 : std::stoi(settings.registry_host.substr(port_at + 1)));
  client.set_ca_cert_path(settings.registry_ca.c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  // Accepts both OCI and Docker schema 2 media types, for single manifests and for indexes.
  const httplib::Headers accept{{"Accept",
                                 "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json, "
                                 "application/vnd.docker.distribution.manifest.v2+json, "
                                 "application/vnd.docker.distribution.manifest.list.v2+json"}};
  std::string manifest;
  const auto answer = client.Get(("/v2/" + path + "/manifests/" + reference).c_str(), accept,
                                 [&](const char* data, std::size_t length) {
                                   manifest.append(data, length);
                                   // Returning false past 4 MiB cancels the download; the size
                                   // test below tells this case apart from a network failure.
                                   return manifest.size() <= kMaxManifestBytes;
                                 });
  if (!answer) {
    verdict.failure =
        manifest.size() > kMaxManifestBytes
            ? "the manifest of " + image + " is larger than " + std::to_string(kMaxManifestBytes) + " bytes"
            : "cannot reach the registry at " + settings.registry_host + " to pull " + image + ": " +
                  httplib::to_string(answer.error());
  } else if (answer->status == 404) {
    verdict.failure = "image " + image +
                      " is not in the registry — push it first (tovak configure-docker, then skopeo or docker push)";
  } else if (answer->status < 200 || answer->status > 299) {
    verdict.failure = "the registry answered " + std::to_string(answer->status) + " for " + image;
  } else {
    try {
      // Parsed with exceptions off (third argument false). A manifest without a site layer is a
      // container image, and its verdict stays empty, meaning the image is present.
      if (const auto layer = site_layer_of(Json::parse(manifest, nullptr, false))) {
        verdict.site = unpack_site(settings, client, path, *layer, site_folder(settings.data_dir, app_id, job.version));
      }
    } catch (const std::exception& failure) {
      // UnpackError for the layer itself; file-system errors of the data folder.
      verdict.failure = "the site artifact " + image + " cannot be unpacked: " + for_display(failure.what());
    }
  }
  return verdict;
}

void reconcile_until_stopped(Store& store, const Settings& settings, Runtime& runtime, StopSignal& stop) {
  // Lets app reconciliation ask the runtime whether it runs a given spec itself.
  const RunsItself runs_itself = [&runtime](const Json& spec) { return runtime.runs_itself(spec); };
  std::mt19937_64 random(std::random_device{}());
  // Starting at zero makes the first round generate traffic and prune logs straight away.
  std::int64_t next_traffic = 0;
  std::int64_t next_prune = 0;
  // wait_for returns true once stop is raised, which ends the loop; otherwise it returns after one
  // tick.
  while (!stop.wait_for(kTick)) {
    try {
      runtime.converge(now_ns());
    } catch (const std::exception& failure) {
      // The engine's trouble (podman failing a call) leaves the rest of the
      // round to run; the next tick tries again.
      std::fprintf(stderr, "tovak-platform: runtime %s: %s\n", runtime.name().c_str(), failure.what());
    }
    try {
      const std::int64_t now = now_ns();
      check_pulls(store, settings, runs_itself, now);
      check_domains(store, now);
      // Apps that run for real write their own lines.
      if (runtime.name() == "narrate" && now >= next_traffic) {
        store.with([&](const Database& db) {
          Transaction transaction(db);
          generate_activity(db, now, random);
          transaction.commit();
        });
        // The next narration is due settings.traffic_interval after this one, converted to
        // nanoseconds.
        next_traffic = now + std::chrono::duration_cast<std::chrono::nanoseconds>(settings.traffic_interval).count();
      }
      if (now >= next_prune) {
        store.with([&](const Database& db) {
          // Deletes log rows created more than 24 hours before now.
          db.prepare("DELETE FROM log_rows WHERE created_at < ?").bind(1, now - kLogRetentionNs).run();
        });
        next_prune = now + kPruneEveryNs;
      }
    } catch (const std::exception& failure) {
      // One bad step must not stop the loop; it is retried on the next tick.
      std::fprintf(stderr, "tovak-platform: reconciler: %s\n", failure.what());
    }
  }
}

}  // namespace platform
