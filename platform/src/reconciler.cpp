#include "reconciler.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <random>

#include "activity.hpp"
#include "apps.hpp"
#include "resources.hpp"

namespace platform {

namespace {

constexpr std::chrono::milliseconds kTick{100};
constexpr std::int64_t kLogRetentionNs = 24 * 3'600'000'000'000;
constexpr std::int64_t kPruneEveryNs = 60'000'000'000;

// "ok" when the host points at this machine, where the platform's ingress
// is; "pending" while it resolves nowhere; "wrong-target" otherwise.
std::string dns_state(const std::string& host) {
  // Names under .localhost are loopback by definition (RFC 6761).
  if (host.ends_with(".localhost")) return "ok";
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

void check_pulls(Store& store, const Settings& settings, std::int64_t now) {
  const auto due = store.with([&](const Database& db) { return pulls_due(db, settings, now); });
  PullVerdicts verdicts;
  // Looked up without the lock: the registry may take a moment to answer.
  for (const auto& [app, image] : due) verdicts[app] = pull_failure(settings, image);
  store.with([&](const Database& db) {
    Transaction transaction(db);
    reconcile_apps(db, settings, now, verdicts);
    reconcile_services(db, settings, now);
    transaction.commit();
  });
}

void check_domains(Store& store, std::int64_t now) {
  const auto due = store.with([&](const Database& db) { return domains_due(db, now); });
  for (const auto& [id, host] : due) {
    const std::string state = dns_state(host);
    store.with([&, &domain_id = id](const Database& db) { record_dns(db, domain_id, state, now); });
  }
}

}  // namespace

void StopSignal::raise() {
  {
    const std::lock_guard lock(mutex_);
    raised_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::wait_for(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, pause, [this] { return raised_; });
}

std::optional<std::string> pull_failure(const Settings& settings, const std::string& image) {
  if (settings.registry_host.empty() || !image.starts_with(settings.registry_host + "/")) return std::nullopt;
  std::string path = image.substr(settings.registry_host.size() + 1);
  std::string reference = "latest";
  if (const std::size_t at = path.find('@'); at != std::string::npos) {
    reference = path.substr(at + 1);
    path.resize(at);
  } else if (const std::size_t colon = path.rfind(':'); colon != std::string::npos && path.find('/', colon) == std::string::npos) {
    reference = path.substr(colon + 1);
    path.resize(colon);
  }
  const std::size_t port_at = settings.registry_host.rfind(':');
  httplib::SSLClient client(settings.registry_host.substr(0, port_at),
                            port_at == std::string::npos ? 443 : std::stoi(settings.registry_host.substr(port_at + 1)));
  client.set_ca_cert_path(settings.registry_ca.c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  const httplib::Headers accept{{"Accept",
                                 "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json, "
                                 "application/vnd.docker.distribution.manifest.v2+json, "
                                 "application/vnd.docker.distribution.manifest.list.v2+json"}};
  const auto answer = client.Head(("/v2/" + path + "/manifests/" + reference).c_str(), accept);
  if (!answer) {
    return "cannot reach the registry at " + settings.registry_host + " to pull " + image + ": " +
           httplib::to_string(answer.error());
  }
  if (answer->status == 404) {
    return "image " + image + " is not in the registry — push it first (tovak configure-docker, then skopeo or docker push)";
  }
  if (answer->status < 200 || answer->status > 299) {
    return "the registry answered " + std::to_string(answer->status) + " for " + image;
  }
  return std::nullopt;
}

void reconcile_until_stopped(Store& store, const Settings& settings, StopSignal& stop) {
  std::mt19937_64 random(std::random_device{}());
  std::int64_t next_traffic = 0;
  std::int64_t next_prune = 0;
  while (!stop.wait_for(kTick)) {
    try {
      const std::int64_t now = now_ns();
      check_pulls(store, settings, now);
      check_domains(store, now);
      if (now >= next_traffic) {
        store.with([&](const Database& db) {
          Transaction transaction(db);
          generate_activity(db, now, random);
          transaction.commit();
        });
        next_traffic = now + std::chrono::duration_cast<std::chrono::nanoseconds>(settings.traffic_interval).count();
      }
      if (now >= next_prune) {
        store.with([&](const Database& db) {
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
