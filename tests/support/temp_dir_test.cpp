/*
 * Checks that each TempDir is a new, empty directory. It also checks that destruction removes it
 * even after a subdirectory was made read-only, and that moving hands ownership over so that
 * exactly one owner deletes it.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsFreshAndRemovedWithEverythingInIt) {
  fs::path removed;
  {
    const TempDir first;
    const TempDir second;
    EXPECT_NE(first.path(), second.path());
    ASSERT_TRUE(fs::is_directory(first.path()));
    EXPECT_TRUE(fs::is_empty(first.path()));
    removed = first.path();

    // A read-only directory with a file inside means removal must restore write permission before
    // it can delete that file.
    fs::create_directories(first.path() / "locked" / "inner");
    std::ofstream(first.path() / "locked" / "inner" / "file") << "content";
    // Tests lock directories to provoke write errors; cleanup must survive that.
    fs::permissions(first.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(removed));
}

TEST(TempDir, MovingHandsOverTheDirectory) {
  fs::path moved;
  {
    TempDir target;
    const fs::path replaced = target.path();
    {
      TempDir source;
      moved = source.path();
      // Move assignment must delete target's old directory and leave source empty, so leaving this
      // scope removes nothing.
      target = std::move(source);
    }
    EXPECT_EQ(target.path(), moved);
    EXPECT_TRUE(fs::is_directory(moved)) << "the moved-from directory object deleted it";
    EXPECT_FALSE(fs::exists(replaced)) << "assignment leaked the directory it replaced";

    const TempDir constructed(std::move(target));
    EXPECT_EQ(constructed.path(), moved);
  }
  EXPECT_FALSE(fs::exists(moved));
}

}  // namespace
}  // namespace tovak::testing
