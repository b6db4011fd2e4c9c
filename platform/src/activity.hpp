// What running apps print: request lines of web and static apps, job lines
// of workers, one per ready replica and tick, with the levels, streams and
// extracted attributes a real fleet shows.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "database.hpp"

namespace platform {

void generate_activity(const Database& db, std::int64_t now, std::mt19937_64& random);

// A request that really reached an app's page, logged like generated ones.
void log_request(const Database& db, const std::string& project, const std::string& app, const std::string& method,
                 const std::string& path, int status, std::int64_t duration_ms);

}  // namespace platform
