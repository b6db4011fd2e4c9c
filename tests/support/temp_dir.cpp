/*
 * Creates a uniquely named directory with mkdtemp and removes the whole tree when the owner is
 * destroyed or replaced by move assignment. A moved-from object holds an empty path, so its
 * destructor deletes nothing.
 */
#include "support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace tovak::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tovak-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() { remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  // remove_all reports an error by returning uintmax_t(-1). Any other count means the tree is
  // already gone.
  if (fs::remove_all(path_, ignored) != static_cast<std::uintmax_t>(-1)) return;
  // Tests make directories read-only to provoke write failures; give them
  // back to the owner so the sandbox can still be cleaned up.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  std::error_code walk_error;
  // The walk uses an error_code, so an unreadable entry ends the walk instead of throwing from a
  // noexcept function. Symlinked directories are skipped, so permissions change only inside the
  // tree.
  for (fs::recursive_directory_iterator it(path_, walk_error), end; !walk_error && it != end;
       it.increment(walk_error)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

}  // namespace tovak::testing
