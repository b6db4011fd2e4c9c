// The parts of the route table, one per concern, put together by
// build_routes (api.cpp). Internal to the platform's request handling.
#pragma once

#include <utility>

#include "api.hpp"
#include "hosts.hpp"

namespace platform {

inline void route(Routes& routes, std::string method, std::string pattern, Guard guard, std::string summary,
                  Handler handle) {
  routes.push_back(Route{std::move(method), std::move(pattern), guard, std::move(summary), std::move(handle)});
}

// Runs `work` with the store's connection, under its lock.
template <typename Work>
auto with_db(const Services& services, Work&& work) {
  return services.store.with(std::forward<Work>(work));
}

// The same inside a transaction that commits when `work` returns.
template <typename Work>
auto in_transaction(const Services& services, Work&& work) {
  return with_db(services, [&](const Database& db) {
    Transaction transaction(db);
    auto result = work(db);
    transaction.commit();
    return result;
  });
}

// Sign-in, sessions, organisations and projects, the registry token.
void add_identity_routes(Routes& routes, const Services& s);
// Apps, deployments, rollback, scale, events, runs and custom domains.
void add_app_routes(Routes& routes, const Services& s);
// Secrets, networks and managed databases.
void add_resource_routes(Routes& routes, const Services& s);
// Log rows, statistics and read-only SQL.
void add_log_routes(Routes& routes, const Services& s);
// What a request to an app's own host answers: the one place app content
// comes from (a static site's files, or the page of an app that would run
// there). An unknown app answers 404.
Reply serve_app(const Services& s, const Request& request, const HostTarget& app);

}  // namespace platform
