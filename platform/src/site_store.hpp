// Where unpacked static sites live: one folder per deployment under the data
// folder (sites/<app id>/v<version>), and the digest of each file, kept in
// the database for ETags.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database.hpp"
#include "site_layer.hpp"

namespace platform {

std::filesystem::path site_folder(const std::filesystem::path& data_dir, std::string_view app_id, std::int64_t version);
// A version's files are recorded once, as it leaves Pulling; their rows go
// with the app's row (ON DELETE CASCADE).
void record_site(const Database& db, std::string_view app_id, std::int64_t version, const UnpackedSite& site);
// The hex SHA-256 of a file of the deployment's site, by its relative path.
std::optional<std::string> site_file_digest(const Database& db, std::string_view app_id, std::int64_t version,
                                            std::string_view path);
// Once a version serves, the files of every other version of the app go.
void keep_only_site_version(const Database& db, const std::filesystem::path& data_dir, std::string_view app_id,
                            std::int64_t version);
void remove_sites(const std::filesystem::path& data_dir, std::string_view app_id);

}  // namespace platform
