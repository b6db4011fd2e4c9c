// Project secrets: maps from environment variable names to values; an
// app's live in the secret "app-<app>".
#pragma once

#include <string>

#include "common.hpp"
#include "database.hpp"

namespace platform {

Json list_secrets(const Database& db, const std::string& project);
Json create_secret(const Database& db, const std::string& project, const Json& body);
Json update_secret(const Database& db, const std::string& project, const std::string& id, const Json& body);
void delete_secret(const Database& db, const std::string& project, const std::string& id);
Json reveal_secret(const Database& db, const std::string& project, const std::string& id);
// Creates the secret or replaces its data.
void put_secret(const Database& db, const std::string& project, const std::string& name, const Json& data);

}  // namespace platform
