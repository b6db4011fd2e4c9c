// Managed databases: the project's networks, the service catalog, instances
// that become Ready in two steps with a credential secret, and endpoints.
#pragma once

#include <cstdint>
#include <string>

#include "common.hpp"
#include "database.hpp"

namespace platform {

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
