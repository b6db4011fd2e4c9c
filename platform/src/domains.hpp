// An app's custom domains and the DNS checks that issue their certificates.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "database.hpp"

namespace platform {

Json list_domains(const Database& db, const std::string& project, const std::string& app_id);
Json add_domain(const Database& db, const std::string& project, const std::string& app_id, const Json& body);
void remove_domain(const Database& db, const std::string& project, const std::string& app_id, const std::string& id);
// Domains whose DNS is due for another look: (id, host name).
std::vector<std::pair<std::string, std::string>> domains_due(const Database& db, std::int64_t now);
// The verdict of a look: "ok" issues the certificate.
void record_dns(const Database& db, const std::string& id, const std::string& state, std::int64_t now);

}  // namespace platform
