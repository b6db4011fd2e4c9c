// Project resources: secrets, an app's custom domains, networks, and managed
// databases (the service catalog, instances and their endpoints).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "database.hpp"

namespace platform {

Json list_secrets(const Database& db, const std::string& project);
Json create_secret(const Database& db, const std::string& project, const Json& body);
Json update_secret(const Database& db, const std::string& project, const std::string& id, const Json& body);
void delete_secret(const Database& db, const std::string& project, const std::string& id);
Json reveal_secret(const Database& db, const std::string& project, const std::string& id);

Json list_domains(const Database& db, const std::string& project, const std::string& app_id);
Json add_domain(const Database& db, const std::string& project, const std::string& app_id, const Json& body);
void remove_domain(const Database& db, const std::string& project, const std::string& app_id, const std::string& id);
// Domains whose DNS is due for another look: (id, host name).
std::vector<std::pair<std::string, std::string>> domains_due(const Database& db, std::int64_t now);
// The verdict of a look: "ok" issues the certificate.
void record_dns(const Database& db, const std::string& id, const std::string& state, std::int64_t now);

Json list_networks(const Database& db, const std::string& project);
Json service_catalog(const Database& db, const std::string& project);
Json list_instances(const Database& db, const std::string& project);
Json order_instance(const Database& db, const std::string& project, const Json& body);
Json get_instance(const Database& db, const std::string& project, const std::string& id);
Json change_instance(const Database& db, const std::string& project, const std::string& id, const Json& body);
void delete_instance(const Database& db, const std::string& project, const std::string& id);
Json list_instance_endpoints(const Database& db, const std::string& project, const std::string& id);
Json create_endpoint(const Database& db, const std::string& project, const std::string& id, const Json& body);
Json list_project_endpoints(const Database& db, const std::string& project);
// One provisioning step of every instance whose phase has lasted long enough.
void reconcile_services(const Database& db, const Settings& settings, std::int64_t now);

}  // namespace platform
