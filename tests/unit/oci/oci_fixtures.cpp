/*
 * Test helpers that read back what packing and pushing produced: regular files in a tree, the
 * decoded Zstandard stream, raw tar records and the manifest tags a fake registry received.
 * Failures in decoding throw, while tar layout faults are reported as test failures and reading
 * goes on. `ScopedEnv` saves a variable's old value when constructed and puts it back when
 * destroyed.
 */
#include "unit/oci/oci_fixtures.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace tovak::oci::fixtures {

namespace fs = std::filesystem;

std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // Directory symlinks are walked, and keys are relative paths with forward slashes, so two trees
  // compare equal as maps.
  for (const auto& entry : fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).generic_string()] = testing::read_text(entry.path());
  }
  return files;
}

std::string decompress(std::string_view frame) {
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  // A nonzero start makes the loop run at least once, even for an empty frame.
  std::size_t left = 1;
  // A nonzero return from the decoder means the frame is not finished, so the loop goes on after
  // the input is used up.
  while (in.pos < in.size || left != 0) {
    ZSTD_outBuffer piece{chunk.data(), chunk.size(), 0};
    const std::size_t before = in.pos;
    left = ZSTD_decompressStream(context.get(), &piece, &in);
    if (ZSTD_isError(left) != 0) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(left));
    out.append(chunk.data(), piece.pos);
    // If neither input nor output moved, the input ended mid-frame, and the loop would otherwise
    // never end.
    if (in.pos == before && piece.pos == 0) throw std::runtime_error("zstd: the frame is truncated");
  }
  return out;
}

std::vector<TarRecord> tar_records(std::string_view tar) {
  constexpr std::size_t kBlock = 512;
  const auto all_zero = [](std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
  };
  std::vector<TarRecord> records;
  std::size_t at = 0;
  // Reading stops at the first all-zero block or when less than a full block remains.
  while (at + kBlock <= tar.size() && !all_zero(tar.substr(at, kBlock))) {
    TarRecord record;
    record.header = std::string(tar.substr(at, kBlock));
    const std::uint64_t size = std::stoull(record.header.substr(124, 11), nullptr, 8);
    record.data = std::string(tar.substr(at + kBlock, size));
    // Rounds up to whole blocks: size 513 gives 1024, size 0 gives 0.
    const std::size_t filled = (size + kBlock - 1) / kBlock * kBlock;
    EXPECT_TRUE(all_zero(tar.substr(at + kBlock + size, filled - size))) << "fill after " << record.header.c_str();
    at += kBlock + filled;
    records.push_back(std::move(record));
  }
  // `at` can pass the end after a short record, and min keeps the subtraction from wrapping.
  EXPECT_EQ(tar.size() - std::min(at, tar.size()), 2 * kBlock) << "the archive must end with two zero blocks";
  EXPECT_TRUE(all_zero(tar.substr(std::min(at, tar.size()))));
  return records;
}

std::vector<std::string> manifest_tags_put(const std::vector<tovak::testing::RecordedRequest>& requests,
                                           std::string_view repository) {
  const std::string prefix = "/v2/" + std::string(repository) + "/manifests/";
  std::vector<std::string> tags;
  for (const auto& request : requests) {
    // The tag is what follows the prefix: "/v2/site/manifests/latest" gives "latest".
    if (request.method == "PUT" && request.path.starts_with(prefix)) tags.push_back(request.path.substr(prefix.size()));
  }
  return tags;
}

tovak::testing::ProcessResult run_tool(const fs::path& program, const std::vector<std::string>& args,
                                       const fs::path& cwd) {
  return tovak::testing::run_process(program, args,
                                     {.cwd = cwd, .env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"LC_ALL", "C"}}});
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // `previous_` stays empty when the variable was unset, so the destructor unsets it again.
  if (const char* current = std::getenv(name)) previous_ = current;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace tovak::oci::fixtures
