/*
 * Checks the schema versioning of the store's SQLite file. A file with no version is upgraded in
 * place and keeps its rows, and a file stamped with a version newer than this build knows is
 * refused.
 */
#include "store.hpp"

#include <gtest/gtest.h>

#include "temp_folder.hpp"

namespace platform {
namespace {

int user_version(const Database& db) {
  // SQLite keeps user_version in the file header, and the store uses it as its schema version.
  Statement version = db.prepare("PRAGMA user_version");
  version.step();
  return static_cast<int>(version.integer(0));
}

TEST(Store, ADataFolderFromBeforeTheVersioningUpgradesKeepingItsRows) {
  testing::TempFolder folder;
  const auto file = folder.path() / "platform.db";
  {
    // What an earlier platform left: some of today's tables at version 0.
    const Database old(file);
    old.exec(
        "CREATE TABLE projects(id TEXT PRIMARY KEY, org_id TEXT NOT NULL, created_at INTEGER NOT NULL);"
        "INSERT INTO projects VALUES('kept', 'local', 1);");
  }
  // The inner scope has already closed the old connection, so the store opens the file alone.
  Store store(file);
  store.with([](const Database& db) {
    EXPECT_EQ(user_version(db), latest_schema_version());
    EXPECT_NO_THROW(require_project(db, "kept"));
    EXPECT_NO_THROW(db.prepare("SELECT count(*) FROM apps").step());
  });
  // Opening again runs nothing twice.
  EXPECT_NO_THROW(Store again(file));
}

TEST(Store, ADataFolderOfANewerPlatformIsRefused) {
  testing::TempFolder folder;
  const auto file = folder.path() / "platform.db";
  // The temporary Database is closed at the end of this statement, leaving only a version one
  // above the latest.
  Database(file).exec("PRAGMA user_version = " + std::to_string(latest_schema_version() + 1));
  try {
    Store store(file);
    ADD_FAILURE() << "a newer schema was opened";
  } catch (const DatabaseError& failure) {
    EXPECT_NE(std::string(failure.what()).find("newer tovak-platform"), std::string::npos) << failure.what();
  }
}

}  // namespace
}  // namespace platform
