/*
 * Maps each app deployment's site to a folder under sites/ in the data folder and keeps one row
 * per site file, holding its digest, in the site_files table. record_site writes the rows for one
 * version, and site_file_digest reads one back by path. When a version takes over,
 * keep_only_site_version deletes the rows of every other version and returns the folders that no
 * longer belong to the kept version. set_aside_site_folders renames those folders into
 * sites/.removing, and remove_set_aside_sites later deletes that folder as a whole.
 */
#include "site_store.hpp"

#include <vector>

#include "crypto.hpp"

namespace platform {

namespace {

// Inside sites/ (one rename away) and never an app id, which starts with "app-".
std::filesystem::path set_aside_folder(const std::filesystem::path& data_dir) {
  return data_dir / "sites" / ".removing";
}

}  // namespace

std::filesystem::path app_sites(const std::filesystem::path& data_dir, std::string_view app_id) {
  return data_dir / "sites" / std::string(app_id);
}

std::filesystem::path site_folder(const std::filesystem::path& data_dir, std::string_view app_id,
                                  std::int64_t version) {
  // For example, version 3 of app "app-x" lives at <data_dir>/sites/app-x/v3.
  return app_sites(data_dir, app_id) / std::string("v").append(std::to_string(version));
}

void record_site(const Database& db, std::string_view app_id, std::int64_t version, const UnpackedSite& site) {
  // One INSERT runs per file. The primary key (app_id, version, path) refuses a second row for the
  // same path of the same version.
  for (const auto& [path, digest] : site.file_digests) {
    db.prepare("INSERT INTO site_files(app_id, version, path, sha256) VALUES(?, ?, ?, ?)")
        .bind(1, app_id)
        .bind(2, version)
        .bind(3, path)
        .bind(4, digest)
        .run();
  }
}

std::optional<std::string> site_file_digest(const Database& db, std::string_view app_id, std::int64_t version,
                                            std::string_view path) {
  Statement row = db.prepare("SELECT sha256 FROM site_files WHERE app_id = ? AND version = ? AND path = ?");
  row.bind(1, app_id).bind(2, version).bind(3, path);
  // No row means the path is not part of that version's site, or the version was never recorded.
  // The caller gets nullopt, never an empty digest.
  if (!row.step()) return std::nullopt;
  return row.text(0);
}

std::vector<std::filesystem::path> keep_only_site_version(const Database& db, const std::filesystem::path& data_dir,
                                                          std::string_view app_id, std::int64_t version) {
  // The `<>` drops rows of every other version, newer ones as well as older ones.
  db.prepare("DELETE FROM site_files WHERE app_id = ? AND version <> ?").bind(1, app_id).bind(2, version).run();
  // If the app has no folder under sites/, the iterator starts at its end through this error code,
  // and an empty list comes back.
  std::error_code ignored;
  const std::filesystem::path keep = site_folder(data_dir, app_id, version);
  std::vector<std::filesystem::path> others;
  for (const auto& entry : std::filesystem::directory_iterator(app_sites(data_dir, app_id), ignored)) {
    // Whole paths are compared, so the kept folder must be built exactly as site_folder builds it.
    // Any other entry in the app's folder is returned, not only v* folders.
    if (entry.path() != keep) others.push_back(entry.path());
  }
  return others;
}

void set_aside_site_folders(const std::filesystem::path& data_dir, const std::vector<std::filesystem::path>& folders) {
  // With nothing to move, no .removing folder is created.
  if (folders.empty()) return;
  const std::filesystem::path aside = set_aside_folder(data_dir);
  std::error_code ignored;
  // Errors are ignored here. If creation fails, every rename below fails as well and the folders
  // stay where they were. Each moved folder gets a fresh random name, so folders from different
  // apps or versions, or leftovers of an earlier crash, never collide inside .removing.
  std::filesystem::create_directories(aside, ignored);
  // An app without a site has no folder to move: that rename fails, harmlessly.
  for (const auto& folder : folders) std::filesystem::rename(folder, aside / random_id("site"), ignored);
}

void remove_set_aside_sites(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  // Deletes everything set aside so far, including what a crash left behind. Errors are ignored,
  // so anything not removed is tried again on the next call.
  std::filesystem::remove_all(set_aside_folder(data_dir), ignored);
}

}  // namespace platform
