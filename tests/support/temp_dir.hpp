#pragma once

#include <filesystem>

namespace tovak::testing {

// A fresh directory under the system temp dir that is deleted with everything
// in it when the owner goes away, so tests never share or leak state on disk.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace tovak::testing
