// The platform's state: one SQLite file in the data folder, shared by the
// request threads and the reconciler through one lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "database.hpp"

namespace platform {

class Store {
 public:
  explicit Store(const std::filesystem::path& file);

  // Runs `work` with the connection while holding the lock.
  template <typename Work>
  auto with(Work&& work) {
    const std::lock_guard lock(mutex_);
    return work(db_);
  }

  const std::filesystem::path& file() const { return file_; }

  // How many times a row of apps has changed (an app made, deployed,
  // scaled, rolled back, moved on by the reconciler or removed), counted
  // as the row changes, under the lock: what was read from apps while the
  // count was N is still true while it is N.
  std::uint64_t app_changes() const { return app_changes_.load(); }

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
  Database db_;
  std::atomic<std::uint64_t> app_changes_{0};
};

// The schema version this platform writes, and the upgrade of a database
// to it (run by the Store on open); a database from a newer platform is
// refused with a DatabaseError.
int latest_schema_version();
void migrate(const Database& db);

// Creates the project (with its default network "paas") unless it exists.
void ensure_project(const Database& db, std::string_view project);
// The project's id for a name or id; 404 when there is none.
std::string require_project(const Database& db, std::string_view project);

}  // namespace platform
