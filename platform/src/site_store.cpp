#include "site_store.hpp"

#include <vector>

namespace platform {

namespace {

std::filesystem::path app_sites(const std::filesystem::path& data_dir, std::string_view app_id) {
  return data_dir / "sites" / std::string(app_id);
}

}  // namespace

std::filesystem::path site_folder(const std::filesystem::path& data_dir, std::string_view app_id, std::int64_t version) {
  return app_sites(data_dir, app_id) / ("v" + std::to_string(version));
}

void record_site(const Database& db, std::string_view app_id, std::int64_t version, const UnpackedSite& site) {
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
  if (!row.step()) return std::nullopt;
  return row.text(0);
}

void keep_only_site_version(const Database& db, const std::filesystem::path& data_dir, std::string_view app_id,
                            std::int64_t version) {
  db.prepare("DELETE FROM site_files WHERE app_id = ? AND version <> ?").bind(1, app_id).bind(2, version).run();
  std::error_code ignored;
  const std::filesystem::path keep = site_folder(data_dir, app_id, version);
  std::vector<std::filesystem::path> others;
  for (const auto& entry : std::filesystem::directory_iterator(app_sites(data_dir, app_id), ignored)) {
    if (entry.path() != keep) others.push_back(entry.path());
  }
  for (const auto& other : others) std::filesystem::remove_all(other, ignored);
}

void remove_sites(const std::filesystem::path& data_dir, std::string_view app_id) {
  std::error_code ignored;
  std::filesystem::remove_all(app_sites(data_dir, app_id), ignored);
}

}  // namespace platform
