// Where unpacked static sites live: one folder per deployment under the data
// folder (sites/<app id>/v<version>), and the digest of each file, kept in
// the database for ETags.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Once a version serves, the files of every other version of the app go:
// their rows here, their folders (returned) through set_aside_site_folders.
std::vector<std::filesystem::path> keep_only_site_version(const Database& db, const std::filesystem::path& data_dir,
                                                          std::string_view app_id, std::int64_t version);
// The folder holding every version of the app's site.
std::filesystem::path app_sites(const std::filesystem::path& data_dir, std::string_view app_id);

// Folders that nothing in the database refers to any more leave in two
// steps, since a site may hold many files: moved aside under the store's
// lock, right after the transaction that dropped the references, so that
// the folders on disk match the state others see; deleted once the lock is
// released. What a crash leaves aside goes with the next removal; a folder
// never moved is never served (an older version, or a destroyed app's).
void set_aside_site_folders(const std::filesystem::path& data_dir, const std::vector<std::filesystem::path>& folders);
void remove_set_aside_sites(const std::filesystem::path& data_dir);

}  // namespace platform
