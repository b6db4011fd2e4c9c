/*
 * Keeps the CLI's login record on disk and its session token fresh. Reading goes through load,
 * which turns a missing, unreadable or malformed file into nothing, and through resolve, which
 * prefers a non-blank TOVAK_API_TOKEN as a static record. Each write (save, clear, refresh) first
 * takes CredentialLock on the .tmp sibling of the credential file, so writers in parallel commands
 * queue up, and new content is renamed over the file from that temporary. fresh_session reads the
 * token's exp through jwt_exp and base64url_decode, asks refresh_due whether it is time, and only
 * then calls refresh, which re-reads the file under the lock before replacing it.
 */
#include "auth/credentials.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/build_config.hpp"
#include "core/cli_error.hpp"
#include "core/environment.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "net/http.hpp"

namespace tovak::auth {

namespace {

std::string strip_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string system_error_text(int error) { return std::system_category().message(error); }

std::string credential_file_text(const Credentials& record) {
  // The member order of this file is fixed, unlike every other JSON we print.
  nlohmann::ordered_json file;
  file["api_base"] = record.api_base;
  file["account"] = record.account;
  file["session_token"] = record.session_token;
  file["refresh_token"] = record.refresh_token;
  // Indented by two spaces; error_handler_t::replace writes U+FFFD for invalid UTF-8 in a field
  // instead of throwing, so an odd byte in a value does not stop the save.
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The lock every writer of the credential file holds: an exclusive flock on
// the temporary sibling that the new content is written to and then renamed
// into place. The temporary is opened owner-only from its first byte. One
// that waited re-opens when the file it locked was meanwhile renamed into
// place or removed, so it never writes into the live credential file. A
// lock still held after kCredentialLockWait belongs to a command that is
// stuck or stopped: waiting longer would hang this one too.
class CredentialLock {
 public:
  explicit CredentialLock(std::filesystem::path temporary) : temporary_(std::move(temporary)) {
    const auto deadline = std::chrono::steady_clock::now() + kCredentialLockWait;
    for (;;) {
      // O_NOFOLLOW makes open fail when the temporary path is a symlink; mode 0600 applies only
      // when the file is created here, so an existing file keeps its mode until replace narrows
      // it.
      UniqueFd fd(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd.get() < 0) throw IoError(temporary_.string() + ": " + system_error_text(errno));
      // A non-blocking flock retried every 50 ms, instead of a blocking one, lets the loop notice
      // the deadline; EINTR is retried like contention.
      while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
          throw IoError(temporary_.string() + ": " + system_error_text(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          throw CredentialLockTimeout("another tovak command holds the lock on " + temporary_.string() +
                                      " — wait for it to finish (or stop it), then run this command again");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      struct stat locked {
      }, current{};
      if (::fstat(fd.get(), &locked) != 0) throw IoError(system_error_text(errno));
      // A holder that finished has renamed the locked inode over the credential file (or its
      // destructor unlinked it), so the path now names a new file or none. Holding the old inode
      // would mean writing into the live credential file, so on a mismatch the loop opens the path
      // again, still bound by the same deadline.
      if (::stat(temporary_.c_str(), &current) == 0 && current.st_ino == locked.st_ino &&
          current.st_dev == locked.st_dev) {
        fd_ = std::move(fd);
        return;
      }
    }
  }

  // A temporary that was not renamed into place goes: it may hold a token.
  ~CredentialLock() {
    if (!renamed_) ::unlink(temporary_.c_str());
  }
  CredentialLock(const CredentialLock&) = delete;
  CredentialLock& operator=(const CredentialLock&) = delete;

  // Replaces `file` with `text` through the locked temporary.
  void replace(const std::filesystem::path& file, std::string_view text) {
    // An older temporary file may have had wider permissions: narrow them on
    // the descriptor before a byte of a token is written.
    while (::fchmod(fd_.get(), S_IRUSR | S_IWUSR) != 0) {
      if (errno != EINTR) throw IoError(temporary_.string() + ": " + system_error_text(errno));
    }
    // Truncation matters because the temporary may be a leftover longer than the new text.
    if (::ftruncate(fd_.get(), 0) != 0) throw IoError(temporary_.string() + ": " + system_error_text(errno));
    write_all(fd_.get(), text);
    // The content reaches the disk before the rename makes it the credential file.
    if (::fsync(fd_.get()) != 0) throw IoError(temporary_.string() + ": " + system_error_text(errno));
    set_owner_only(temporary_);
    // rename replaces the credential file in one step, so a reader sees the old record or the new
    // one; renamed_ then keeps the destructor from unlinking the path, which may by then be a
    // fresh temporary of another command.
    if (::rename(temporary_.c_str(), file.c_str()) != 0) throw IoError(file.string() + ": " + system_error_text(errno));
    renamed_ = true;
  }

 private:
  std::filesystem::path temporary_;
  UniqueFd fd_;
  bool renamed_ = false;
};

// Creates the credential folder and takes the lock next to `file`.
CredentialLock lock_credentials(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) throw IoError(file.parent_path().string() + ": " + error.message());
  std::filesystem::path temporary = file;
  // credentials.json becomes credentials.tmp in the same folder, so the rename stays within one
  // file system.
  temporary.replace_extension("tmp");
  return CredentialLock(std::move(temporary));
}

constexpr std::string_view kLoginChanged =
    "the saved login changed while this command ran (a `tovak login` or `tovak logout` elsewhere) — run the command "
    "again";

}  // namespace

std::filesystem::path Credentials::path() {
  const auto home = env_text("HOME");
  if (!home) throw IoError("HOME not set");
  return std::filesystem::path(*home) / ".config" / "tovak" / "credentials.json";
}

std::optional<Credentials> Credentials::load() {
  std::filesystem::path file;
  try {
    // A missing HOME counts as no saved login here instead of an error.
    file = path();
  } catch (const IoError&) {
    return std::nullopt;
  }
  const auto text = read_text_file(file);
  if (!text) return std::nullopt;
  const JsonParse parsed = parse_json(*text);
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  const Json& saved = *parsed.value;
  auto api_base = json_read::string_at(saved, "/api_base");
  auto account = json_read::string_at(saved, "/account");
  auto session_token = json_read::string_at(saved, "/session_token");
  auto refresh_token = json_read::string_at(saved, "/refresh_token");
  // All four members must be strings; a record missing any is treated as absent rather than half
  // used.
  if (!api_base || !account || !session_token || !refresh_token) return std::nullopt;
  return Credentials{std::move(*api_base), std::move(*account), std::move(*session_token), std::move(*refresh_token)};
}

std::string api_base_for(const std::optional<std::string>& api_override) {
  // --api wins over TOVAK_API, which wins over the compiled default.
  if (api_override) return strip_trailing_slashes(*api_override);
  if (auto from_environment = env_text("TOVAK_API")) return strip_trailing_slashes(std::move(*from_environment));
  return strip_trailing_slashes(std::string(kDefaultApiBase));
}

std::optional<Credentials> Credentials::resolve(const std::optional<std::string>& api_override) {
  if (const auto token = env_text("TOVAK_API_TOKEN")) {
    // A token of only whitespace is ignored and the saved record is used; the static record has an
    // empty account and refresh token, which is what is_static tests.
    const std::string_view trimmed = trim(*token);
    if (!trimmed.empty()) return Credentials{api_base_for(api_override), "", std::string(trimmed), ""};
  }
  return load();
}

void Credentials::clear() {
  const std::filesystem::path file = path();
  std::error_code missing;
  // exists with an error_code does not throw; when the folder cannot be checked it reports false
  // and clear returns as if nothing were saved.
  if (!std::filesystem::exists(file.parent_path(), missing)) return;  // nothing saved, nothing to lock
  // The lock is held across the unlink, so a refresh in another command sees the file either
  // before it or after it, and after it same_login fails.
  const CredentialLock lock = lock_credentials(file);
  // ENOENT is no error, so logging out twice succeeds.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw IoError(file.string() + ": " + system_error_text(errno));
}

void set_owner_only(const std::filesystem::path& file) {
  while (::chmod(file.c_str(), S_IRUSR | S_IWUSR) != 0) {
    if (errno != EINTR) throw IoError(file.string() + ": " + system_error_text(errno));
  }
}

void Credentials::save() const {
  const std::filesystem::path file = path();
  // save does not compare with the record on disk: a new login replaces whatever was there.
  CredentialLock lock = lock_credentials(file);
  lock.replace(file, credential_file_text(*this));
}

bool Credentials::same_login(const Credentials& other) const {
  return api_base == other.api_base && account == other.account && refresh_token == other.refresh_token;
}

std::optional<std::int64_t> refresh_due(std::optional<std::int64_t> expiry, std::int64_t now, bool just_refreshed) {
  if (!expiry) return std::nullopt;
  const std::int64_t before_margin = *expiry - kRefreshMarginSecs;
  if (!just_refreshed) return before_margin;
  // With expiry 10000 and now 9950, the margin alone gives 9880, already past; halfway gives 9950
  // + 25 = 9975, and the later of the two is chosen.
  return std::max(before_margin, now + (*expiry - now) / 2);
}

std::string Credentials::fresh_session() {
  if (is_static()) return session_token;
  const std::int64_t now = now_secs();
  // fresh_session passes just_refreshed false, so a token within 120 seconds of expiry, or one
  // with no readable exp, is refreshed now: with expiry 1000 and now 900, due is 880 and 900 is
  // not before it.
  const auto due = refresh_due(jwt_exp(session_token), now, false);
  if (due && now < *due) return session_token;
  refresh();
  return session_token;
}

void Credentials::refresh() {
  net::HttpRequest request;
  request.method = "POST";
  // The refresh goes to the record's own api_base, not to --api or TOVAK_API.
  request.url = strip_trailing_slashes(api_base) + "/v1/auth/cli/refresh";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = compact_json(Json{{"refresh_token", refresh_token}});
  request.carries_credentials = true;
  net::HttpResponse response;
  // The two catches give different codes: an oversized answer is Failure, no answer at all is
  // Network; neither says the refresh token is bad.
  try {
    response = net::send(request);
  } catch (const net::AnswerTooLarge& failure) {
    throw SessionError(Exit::Failure, "bad refresh response: answer larger than " + failure.limit());
  } catch (const net::TransportError& failure) {
    // No answer says nothing about the login: the platform is out of reach.
    throw SessionError(Exit::Network, std::string("refresh request failed: ") + failure.what());
  }
  // A non-2xx answer is read as the refresh token being refused, so the user is sent to log in
  // again.
  if (response.status < 200 || response.status > 299) {
    throw SessionError(Exit::Auth, "refresh rejected (" + net::status_text(response.status) + ") — run `tovak login`");
  }
  const JsonParse parsed = parse_json(response.body);
  if (!parsed.value) throw SessionError(Exit::Auth, "bad refresh response: " + parsed.error);
  if (!parsed.value->is_object()) throw SessionError(Exit::Auth, "bad refresh response: expected a JSON object");
  const auto token = json_read::string_at(*parsed.value, "/token");
  if (!token) throw SessionError(Exit::Auth, "bad refresh response: missing string member `token`");

  // The new token goes into a copy, so *this changes only after the file holds it; a throw below
  // leaves this record as it was.
  Credentials refreshed = *this;
  refreshed.session_token = *token;
  try {
    const std::filesystem::path file = path();
    CredentialLock lock = lock_credentials(file);
    // load runs while the lock is held, so no other writer can change the file between this check
    // and the replace.
    const auto saved = load();
    // same_login ignores the session token, so another command's refresh of this same login
    // passes, while a logout (no file) or a different login fails.
    if (!saved || !saved->same_login(*this)) throw SessionError(Exit::Auth, std::string(kLoginChanged));
    lock.replace(file, credential_file_text(refreshed));
  } catch (const CredentialLockTimeout& failure) {
    // CredentialLockTimeout is caught before IoError, its base, so a stuck lock ends as Failure
    // rather than Auth; the kLoginChanged SessionError is neither and passes through unchanged.
    throw SessionError(Exit::Failure, failure.what());
  } catch (const IoError& failure) {
    throw SessionError(Exit::Auth, std::string("could not persist refreshed token: ") + failure.what());
  }
  *this = std::move(refreshed);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A length of 1 mod 4 leaves 6 bits, too few for a byte, so no unpadded input of that length is
  // valid; 2 and 3 mod 4 give one and two final bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '-')
      value = 62;
    else if (c == '_')
      value = 63;
    else
      return std::nullopt;
    // Each character adds 6 bits; once 8 are pending, the top 8 of them form the next byte. For
    // "QQ": Q is 16, so buffer is 16<<6|16 = 1040 with 12 bits, bits drops to 4, and
    // (1040>>4)&0xFF = 65. Older bits shifting out of the 32-bit buffer do no harm, as only the
    // low bits are read.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so each byte string has exactly one encoding.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return bytes;
}

std::optional<std::int64_t> jwt_exp(std::string_view token) {
  const std::size_t first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  // The payload is the text between the first and second dots; a token with one dot uses all of
  // the text after it. The signature is not checked: the value only times refreshes and reports.
  std::string_view payload = token.substr(first_dot + 1);
  payload = payload.substr(0, payload.find('.'));
  const auto decoded = base64url_decode(payload);
  if (!decoded) return std::nullopt;
  const JsonParse claims = parse_json(*decoded);
  if (!claims.value || !claims.value->is_object()) return std::nullopt;
  return json_read::int_at(*claims.value, "/exp");
}

std::int64_t now_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

void require_secure_api_base(std::string_view base) {
  if (net::is_secure_for_credentials(base)) return;
  throw CliError::usage("refusing to send credentials to " + std::string(base) +
                        " over plain HTTP — use an https:// API base (plain http:// is allowed only for loopback "
                        "hosts: 127.0.0.1, ::1, localhost)");
}

}  // namespace tovak::auth
