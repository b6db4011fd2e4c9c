#include "docker/docker_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "core/cli_error.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace tovak::docker {

namespace fs = std::filesystem;

namespace {

std::string system_error_text(int error) { return std::system_category().message(error); }

// Far above any real docker config; the bound keeps a runaway file (a
// device, a log written by mistake) from filling memory.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

// Unlike read_text_file, keeps the reason: the user has to fix this file.
std::string read_whole_file(const fs::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw IoError(system_error_text(errno));
  return read_all_from(fd.get(), kMaxConfigBytes);
}

[[noreturn]] void refuse(const fs::path& file, const std::string& problem) {
  throw CliError::failure(file.string() + " " + problem +
                          " — fix it or move it aside, then run `tovak configure-docker` again");
}

// Opened with O_EXCL under a name no one else uses, so a concurrent run or a
// stale leftover is never written through; owner-only from its first byte,
// because the config holds registry passwords until it gets its final mode.
std::pair<UniqueFd, fs::path> create_temporary_sibling(const fs::path& file) {
  for (unsigned attempt = 0;; ++attempt) {
    fs::path temporary = file;
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.valid()) return {std::move(fd), std::move(temporary)};
    if (errno != EEXIST && errno != EINTR) throw IoError(system_error_text(errno));
  }
}

// A config.json that is a link into a dotfiles checkout stays a link: the
// file at the end of the chain is the one replaced, even if it is missing.
fs::path link_target(fs::path file) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  for (int followed = 0; followed < kMaxLinks; ++followed) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(file, error))) return file;
    const fs::path next = fs::read_symlink(file, error);
    if (error) throw IoError(error.message());
    file = next.is_absolute() ? next : file.parent_path() / next;
  }
  throw IoError(system_error_text(ELOOP));
}

// What a plain new file gets: 0666 narrowed by the umask. Reading the umask
// means setting it; the program has no other threads to race with.
mode_t default_file_mode() {
  const mode_t umask_bits = ::umask(077);
  ::umask(umask_bits);
  return 0666 & ~umask_bits;
}

}  // namespace

Json load_docker_config(const fs::path& file) {
  // Only a file that is really absent starts us from scratch; one we merely
  // cannot look at must not be overwritten.
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (status.type() == fs::file_type::not_found) return Json::object();
  if (error) throw CliError::failure("cannot read " + file.string() + ": " + error.message());

  std::string text;
  try {
    text = read_whole_file(file);
  } catch (const IoError& failure) {
    throw CliError::failure("cannot read " + file.string() + ": " + failure.what());
  }
  if (trim(text).empty()) return Json::object();

  const JsonParse parsed = parse_json(text);
  if (!parsed.value) refuse(file, "is not valid JSON (" + parsed.error + ")");
  if (!parsed.value->is_object()) refuse(file, "does not hold a JSON object");
  const auto helpers = parsed.value->find("credHelpers");
  if (helpers != parsed.value->end() && !helpers->is_object()) {
    refuse(file, "has a `credHelpers` that is not an object");
  }
  return *parsed.value;
}

Json with_cred_helper(Json config, const std::string& registry) {
  config["credHelpers"][registry] = kHelperSuffix;
  return config;
}

void replace_file(const fs::path& file, std::string_view text) {
  const fs::path target = link_target(file);

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;

  auto [fd, temporary] = create_temporary_sibling(target);
  try {
    write_all(fd.get(), text);
    if (::fchmod(fd.get(), exists ? existing.st_mode & 07777 : default_file_mode()) != 0) {
      throw IoError(system_error_text(errno));
    }
    if (::fsync(fd.get()) != 0) throw IoError(system_error_text(errno));
    fd.reset();
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw IoError(system_error_text(errno));
  } catch (const IoError&) {
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace tovak::docker
