/*
 * Recognises a static-site artifact's manifest and unpacks its one zstd-compressed tar layer into
 * a root folder as the bytes arrive. site_layer_of checks the manifest and yields the layer's
 * digest and size; LayerUnpacker takes compressed chunks through feed, which counts, hashes and
 * decompresses them into a tar reader that moves through header, long name, file data, padding and
 * ended states, creating folders, files and symbolic links under the root. finish must come after
 * the last feed: it compares the hash with the digest, drains the decompressor, requires a
 * complete frame and archive, rechecks every link and hands back the unpacked site with each
 * file's digest.
 */
#include "site_layer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "crypto.hpp"
#include "router.hpp"

namespace platform {

namespace {

// Media types are compared as exact strings, as the manifest spells them.
constexpr const char* kSiteArtifactType = "application/vnd.tovak.static-site.v1";
constexpr const char* kManifestType = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* kEmptyConfigType = "application/vnd.oci.empty.v1+json";
constexpr const char* kZstdLayerType = "application/vnd.oci.image.layer.v1.tar+zstd";

// A tar header and every data area are counted in 512-byte blocks.
constexpr std::size_t kBlock = 512;
// Longer names than any file system takes are refused before they are kept.
constexpr std::size_t kMaxPathBytes = 4096;
// A window of 16 MiB is plenty for a layer compressed at a moderate level and
// caps what a hostile frame header can make the decompressor allocate.
constexpr int kMaxWindowLog = 24;
// As many links as the kernel follows in one path before it calls it a loop.
constexpr int kMaxLinkHops = 40;
// tar pads an archive to whole records of 10 KiB; more zeros than a few
// records after the end are no longer padding.
constexpr std::uint64_t kMaxTrailingBytes = 64 * 1024;

bool is_sha256_digest(std::string_view digest) {
  // "sha256:" plus exactly 64 lowercase hex digits; uppercase digits are refused.
  if (!digest.starts_with("sha256:") || digest.size() != 7 + 64) return false;
  return std::all_of(digest.begin() + 7, digest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string system_error(std::string_view what, const std::string& path) {
  // Reads errno when called, so it must come straight after the failing system call.
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// A header field holding text up to its first NUL.
std::string field_text(const char* field, std::size_t length) { return std::string(field, strnlen(field, length)); }

// Two encodings: base-256, or octal digits after leading spaces and ended by spaces or NULs.
// Example: "00000001750" followed by NUL reads 1*512+7*64+5*8 = 1000.
std::uint64_t field_number(const unsigned char* field, std::size_t length) {
  if ((field[0] & 0x80) != 0) {
    // GNU base-256: big-endian, the top bit of the first byte marks the form.
    if (field[0] == 0xFF) throw UnpackError("a tar header holds a negative size");
    std::uint64_t value = field[0] & 0x7F;
    for (std::size_t i = 1; i < length; ++i) {
      // Checked before each shift by 8, which would otherwise push bits off the top of 64.
      if (value >> 56 != 0) throw UnpackError("a tar header holds a size too large to read");
      value = (value << 8) | field[i];
    }
    return value;
  }
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < length && field[i] == ' ') ++i;
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Checked before each multiply by 8 so the value cannot overflow 64 bits.
    if (value >> 60 != 0) throw UnpackError("a tar header holds a size too large to read");
    value = value * 8 + (field[i] - '0');
  }
  for (; i < length; ++i) {
    if (field[i] != ' ' && field[i] != '\0') throw UnpackError("a tar header holds a malformed number");
  }
  return value;
}

bool checksum_matches(const std::array<unsigned char, kBlock>& header) {
  std::uint64_t sum = 0;
  // The sum of all 512 bytes with the 8-byte checksum field counted as spaces, compared with that
  // field read as a number.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
  return field_number(header.data() + 148, 8) == sum;
}

// The path's components, empty and `.` ones left out.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  for (const std::string_view part : split_path(path)) {
    // Example: "./a//b/" gives "a", "b".
    if (!part.empty() && part != ".") parts.emplace_back(part);
  }
  return parts;
}

// The entry's path relative to the root, with `.` and empty components
// dropped; absolute paths and `..` are refused outright.
std::string entry_path(std::string_view name) {
  // `..` is refused anywhere, even where it would stay inside, as in "a/../b"; an entry of "." or
  // "./" comes out as "".
  if (name.starts_with('/')) throw UnpackError("entry " + std::string(name) + " has an absolute path");
  const std::vector<std::string> parts = components(name);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    throw UnpackError("entry " + std::string(name) + " climbs out of the site with ..");
  }
  return join_path(parts);
}

std::string entry_kind(char type) {
  switch (type) {
    case '1':
      return "a hard link";
    case '3':
      return "a character device";
    case '4':
      return "a block device";
    case '6':
      return "a FIFO";
    default:
      // Used only in error text; a non-printable type byte is shown as "?".
      return std::string("of tar type '") + (type >= 0x20 && type < 0x7F ? std::string(1, type) : "?") + "'";
  }
}

}  // namespace

// nullopt only when neither artifactType nor the config's media type names a site; once it is a
// site, every later mismatch throws rather than returning nullopt.
std::optional<SiteLayer> site_layer_of(const Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  const Json config = manifest.value("config", Json::object());
  const bool is_site = manifest.value("artifactType", Json()) == kSiteArtifactType ||
                       (config.is_object() && config.value("mediaType", Json()) == kSiteArtifactType);
  if (!is_site) return std::nullopt;
  if (manifest.value("mediaType", Json()) != kManifestType) {
    throw UnpackError(std::string("the site artifact's manifest is not of type ") + kManifestType);
  }
  const Json config_type = config.is_object() ? config.value("mediaType", Json()) : Json();
  // The config's media type must be the empty-config type or the site type itself.
  if (config_type != kEmptyConfigType && config_type != kSiteArtifactType) {
    throw UnpackError("the site artifact's config has an unexpected media type");
  }
  const Json layers = manifest.value("layers", Json());
  // Exactly one layer, and it must be an object.
  if (!layers.is_array() || layers.size() != 1 || !layers[0].is_object()) {
    throw UnpackError("the site artifact must hold exactly one layer");
  }
  const Json& layer = layers[0];
  if (layer.value("mediaType", Json()) != kZstdLayerType) {
    throw UnpackError(std::string("the site layer is not of type ") + kZstdLayerType);
  }
  const Json digest = layer.value("digest", Json());
  const Json size = layer.value("size", Json());
  if (!digest.is_string() || !is_sha256_digest(digest.get<std::string>())) {
    throw UnpackError("the site layer is not named by a sha256 digest");
  }
  // The size must be an unsigned JSON integer; negative or fractional sizes are refused.
  if (!size.is_number_unsigned()) throw UnpackError("the site layer has no size");
  return SiteLayer{digest.get<std::string>(), size.get<std::uint64_t>()};
}

struct LayerUnpacker::Impl {
  // Where the tar reader is in the decompressed stream.
  enum class State { header, long_name, file_data, padding, ended };

  Impl(std::filesystem::path root_in, std::string digest_in, UnpackLimits limits_in)
      : root(std::move(root_in)),
        expected_digest(std::move(digest_in)),
        limits(limits_in),
        stream(ZSTD_createDStream()) {
    if (stream == nullptr) throw UnpackError("zstd: cannot create a decompressor");
    // The window limit is set before any data arrives, so an oversized frame header fails at its
    // first feed.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, kMaxWindowLog))) {
      throw UnpackError("zstd: cannot limit the window size");
    }
    // Each decompress call fills at most this buffer, which consume reads before it is reused.
    output.resize(ZSTD_DStreamOutSize());
  }

  ~Impl() {
    close_file();
    ZSTD_freeDStream(stream);
  }

  // The object owns the zstd stream and an open file descriptor, so a copy would free them twice.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void refuse_beyond_limit(std::uint64_t layer_size) const {
    if (layer_size > limits.max_layer_bytes) {
      throw UnpackError("the layer is larger than " + std::to_string(limits.max_layer_bytes) + " bytes");
    }
  }

  void feed(std::string_view compressed) {
    // Counted and checked on every chunk, since a layer may exceed the size its manifest declared.
    layer_bytes += compressed.size();
    refuse_beyond_limit(layer_bytes);
    layer_hash.update(compressed);
    ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
    // Loops until zstd has taken all input, handing each piece of output to the tar reader before
    // the next call reuses the buffer.
    while (input.pos < input.size) {
      ZSTD_outBuffer out{output.data(), output.size(), 0};
      const std::size_t result = ZSTD_decompressStream(stream, &out, &input);
      if (ZSTD_isError(result))
        throw UnpackError(std::string("the layer is not a valid zstd frame: ") + ZSTD_getErrorName(result));
      // A result of 0 means a frame was fully decoded and flushed; the last call decides the value
      // finish checks.
      frame_complete = result == 0;
      consume(std::string_view(output.data(), out.pos));
    }
  }

  // The part of `bytes` that belongs to the current entry's data (at most
  // `remaining` bytes), taken off the front of `bytes` and off `remaining`.
  std::string_view take_remaining(std::string_view& bytes) {
    // Example: 700 bytes with 300 remaining takes 300, leaving 400 in `bytes` and 0 in
    // `remaining`.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), remaining));
    const std::string_view taken = bytes.substr(0, take);
    bytes.remove_prefix(take);
    remaining -= take;
    return taken;
  }

  UnpackedSite finish() {
    const std::string digest = "sha256:" + layer_hash.finish_hex();
    // The digest covers exactly the compressed bytes fed, so the comparison comes before any
    // drained output is used.
    if (digest != expected_digest) {
      throw UnpackError("the layer's digest is " + digest + ", not the " + expected_digest + " its manifest names");
    }
    // Output held back inside the decompressor comes out with empty input.
    for (;;) {
      ZSTD_inBuffer input{nullptr, 0, 0};
      ZSTD_outBuffer out{output.data(), output.size(), 0};
      const std::size_t result = ZSTD_decompressStream(stream, &out, &input);
      if (ZSTD_isError(result))
        throw UnpackError(std::string("the layer is not a valid zstd frame: ") + ZSTD_getErrorName(result));
      // Stops at the first call that gives no output.
      if (out.pos == 0) break;
      frame_complete = result == 0;
      consume(std::string_view(output.data(), out.pos));
    }
    // No bytes at all, or a frame still open, counts as truncated.
    if (layer_bytes == 0 || !frame_complete) throw UnpackError("the layer ends inside its zstd frame (truncated)");
    // Ending in a long name, file data or padding is refused.
    if (state != State::header && state != State::ended) {
      throw UnpackError("the archive ends inside the entry " + (current.empty() ? "header" : current));
    }
    // A partial header block left over means the archive was cut off.
    if (!block_fill.empty()) throw UnpackError("the archive ends inside a tar header");
    // Links are checked only now, because one may point through a link created later in the
    // archive.
    check_links_stay_inside();
    return std::move(site);
  }

  void consume(std::string_view bytes) {
    while (!bytes.empty()) {
      switch (state) {
        case State::header:
        case State::ended: {
          // Headers may be split across chunks; block_fill gathers them. Example: 300 bytes then
          // 300 more keeps 300, completes the block with 212 and leaves 88 for the next round.
          const std::size_t take = std::min(bytes.size(), kBlock - block_fill.size());
          block_fill.append(bytes.substr(0, take));
          bytes.remove_prefix(take);
          if (block_fill.size() == kBlock) {
            std::array<unsigned char, kBlock> header{};
            std::memcpy(header.data(), block_fill.data(), kBlock);
            block_fill.clear();
            on_block(header);
          }
          break;
        }
        case State::long_name: {
          long_name.append(take_remaining(bytes));
          if (remaining == 0) end_data();
          break;
        }
        case State::file_data: {
          write_file(take_remaining(bytes));
          if (remaining == 0) end_file();
          break;
        }
        case State::padding: {
          take_remaining(bytes);
          // After the zero fill the next block is a header.
          if (remaining == 0) state = State::header;
          break;
        }
      }
    }
  }

  void on_block(const std::array<unsigned char, kBlock>& header) {
    const bool all_zero = std::all_of(header.begin(), header.end(), [](unsigned char b) { return b == 0; });
    // After the end only zero blocks may follow: counting from the second zero block, 128 more
    // pass and the 129th, at 66048 bytes, throws.
    if (state == State::ended) {
      trailing_bytes += kBlock;
      if (!all_zero) throw UnpackError("the archive holds data after its end");
      if (trailing_bytes > kMaxTrailingBytes) throw UnpackError("the archive goes on for too long after its end");
      return;
    }
    // One zero block already ends the archive; the second that tar writes is then counted as
    // trailing.
    if (all_zero) {
      state = State::ended;
      return;
    }
    // The checksum is checked before any field is trusted.
    if (!checksum_matches(header)) throw UnpackError("a tar header's checksum does not match (not a tar archive?)");
    const char* text = reinterpret_cast<const char*>(header.data());
    // ustar layout: the type byte at 156, the size as 12 bytes at 124.
    const char type = text[156];
    const std::uint64_t size = field_number(header.data() + 124, 12);
    // Kept for end_data, which works out the zero fill after this entry's data.
    data_size = size;
    // Long-name records count too, so that no run of headers goes unbounded.
    if (++entries > limits.max_entries) {
      throw UnpackError("the archive holds more than " + std::to_string(limits.max_entries) + " entries");
    }
    if (type == 'L') {
      // One byte more than the longest path allows for the name's closing NUL.
      if (size > kMaxPathBytes + 1)
        throw UnpackError("a tar long name is longer than " + std::to_string(kMaxPathBytes) + " bytes");
      long_name.clear();
      has_long_name = true;
      start_data(State::long_name, size);
      return;
    }
    std::string name = field_text(text, 100);
    // POSIX ustar keeps the start of a long path in its prefix field; GNU
    // headers ("ustar " magic) use those bytes for other things.
    if (std::memcmp(text + 257, "ustar\0", 6) == 0) {
      const std::string prefix = field_text(text + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (has_long_name) {
      // A preceding long-name record replaces both name and prefix, cut at its first NUL, and
      // applies to this entry only.
      name = long_name.substr(0, long_name.find('\0'));
      has_long_name = false;
    }
    current = name;
    // Every entry's path is checked before its type is looked at, so even a refused type cannot
    // carry an unsafe name.
    const std::string path = entry_path(name);
    // Only files carry data: what a folder or a link claims to hold would be
    // decompressed for nothing.
    if (size != 0 && (type == '5' || type == '2'))
      throw UnpackError("entry " + name + " is not a file but carries data");
    switch (type) {
      // '0', NUL and '7' are all written as regular files.
      case '0':
      case '\0':
      case '7':
        if (path.empty()) throw UnpackError("a file entry has no name");
        begin_file(path, size);
        return;
      case '5':
        // A folder entry for the root itself, such as "./", is skipped.
        if (!path.empty()) make_directory(path);
        return;
      case '2':
        if (path.empty()) throw UnpackError("a link entry has no name");
        // The link's target comes from the 100-byte link name field at 157.
        make_link(path, field_text(text + 157, 100));
        return;
      default:
        throw UnpackError("entry " + name + " is " + entry_kind(type) +
                          " — a site holds only regular files, directories and symbolic links");
    }
  }

  void start_data(State next, std::uint64_t size) {
    remaining = size;
    state = next;
    // A zero-size long name goes straight to the fill calculation, which gives 0 and returns to
    // header.
    if (size == 0) end_data();
  }

  // After an entry's data: the zero fill up to the next block.
  void end_data() {
    // Example: 1000 bytes leaves 1000 % 512 = 488, so 24 bytes of fill; 1024 bytes gives (512 - 0)
    // % 512 = 0 and goes straight to the next header.
    remaining = (kBlock - data_size % kBlock) % kBlock;
    state = remaining == 0 ? State::header : State::padding;
  }

  // Creates the parents of `path` as directories; none of them may be a
  // symbolic link, or the entry would be written wherever it points.
  void prepare_parents(const std::string& path) {
    // Walks every component but the last; lstat sees a link rather than following it, and a
    // missing folder is made with mode 0755.
    const std::vector<std::string> parts = components(path);
    std::filesystem::path at = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      at /= parts[i];
      struct stat info {};
      if (::lstat(at.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode))
          throw UnpackError("entry " + path + " would be written through the symbolic link " + parts[i]);
        if (!S_ISDIR(info.st_mode)) throw UnpackError("entry " + path + " lies under the file " + parts[i]);
      } else if (::mkdir(at.c_str(), 0755) != 0) {
        throw UnpackError(system_error("cannot create", parts[i]));
      }
    }
  }

  void refuse_existing(const std::string& path, bool directory) {
    struct stat info {};
    // A path that does not exist passes; an existing one is a repeat, except a folder entry
    // meeting a folder already made, for instance as a parent.
    if (::lstat((root / path).c_str(), &info) != 0) return;
    if (directory && S_ISDIR(info.st_mode)) return;
    throw UnpackError("entry " + path + " appears twice in the archive");
  }

  void make_directory(const std::string& path) {
    prepare_parents(path);
    refuse_existing(path, true);
    // EEXIST is tolerated because, after refuse_existing, only a folder can already be there.
    if (::mkdir((root / path).c_str(), 0755) != 0 && errno != EEXIST)
      throw UnpackError(system_error("cannot create", path));
  }

  void begin_file(const std::string& path, std::uint64_t size) {
    // Written to avoid overflow. Example: limit 100, 90 bytes already unpacked, size 11: 11 > 100
    // - 90, so refused. The declared size counts before any data arrives.
    if (size > limits.max_unpacked_bytes - std::min(site.bytes, limits.max_unpacked_bytes)) {
      throw UnpackError("the site unpacks to more than " + std::to_string(limits.max_unpacked_bytes) + " bytes");
    }
    site.bytes += size;
    prepare_parents(path);
    refuse_existing(path, false);
    // O_EXCL and O_NOFOLLOW together mean no existing file is reused and no link at the last
    // component is followed.
    file = ::open((root / path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0) throw UnpackError(system_error("cannot create", path));
    current = path;
    state = State::file_data;
    remaining = size;
    // An empty file ends at once, so its digest of no bytes is still recorded.
    if (size == 0) end_file();
  }

  void end_file() {
    // The digest is keyed by the path relative to the root.
    site.file_digests[current] = file_hash.finish_hex();
    close_file();
    end_data();
  }

  void write_file(std::string_view bytes) {
    // The hash takes the whole chunk first; the loop then repeats partial writes and retries after
    // EINTR.
    file_hash.update(bytes);
    while (!bytes.empty()) {
      const ssize_t written = ::write(file, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        throw UnpackError(system_error("cannot write", current));
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  void close_file() {
    // Safe to call more than once; the destructor calls it so a file left open by a throw is
    // closed.
    if (file >= 0) ::close(file);
    file = -1;
  }

  // A link's target, read from the link's own folder, must stay inside the
  // root; links through other links are checked again once all exist.
  void make_link(const std::string& path, const std::string& target) {
    if (target.empty()) throw UnpackError("symbolic link " + path + " has no target");
    if (target.starts_with('/'))
      throw UnpackError("symbolic link " + path + " points outside the site (" + target + ")");
    // A lexical check from the link's folder. Example: "a/b/l" starts at depth 2; "../../x" goes
    // 1, 0, 1 and passes, while "../../../x" reaches -1 and is refused.
    std::int64_t depth = static_cast<std::int64_t>(components(path).size()) - 1;
    for (const std::string& part : components(target)) {
      depth += part == ".." ? -1 : 1;
      if (depth < 0) throw UnpackError("symbolic link " + path + " points outside the site (" + target + ")");
    }
    prepare_parents(path);
    refuse_existing(path, false);
    if (::symlink(target.c_str(), (root / path).c_str()) != 0) throw UnpackError(system_error("cannot create", path));
    // Remembered for the check finish makes once every entry exists.
    links.push_back(path);
  }

  void check_links_stay_inside() {
    for (const std::string& link : links) {
      if (resolves_outside(link)) throw UnpackError("symbolic link " + link + " resolves outside the site");
    }
  }

  // Follows `path` as the kernel would, one component at a time, every link
  // replaced by its target: true when a `..` would climb above the root.
  // Components that do not exist are taken as written.
  bool resolves_outside(const std::string& path) const {
    std::vector<std::string> pending = components(path);
    // Reversed so that back() is the next component; a link's target is pushed in reverse for the
    // same reason and is read before what followed the link.
    std::reverse(pending.begin(), pending.end());
    std::vector<std::string> resolved;
    int hops = 0;
    while (!pending.empty()) {
      const std::string part = std::move(pending.back());
      pending.pop_back();
      if (part == "..") {
        // A `..` with nothing resolved would leave the root.
        if (resolved.empty()) return true;
        resolved.pop_back();
        continue;
      }
      std::filesystem::path at = root;
      for (const std::string& step : resolved) at /= step;
      at /= part;
      struct stat info {};
      // Components that are missing or are not links are taken as written.
      if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        resolved.push_back(part);
        continue;
      }
      // More than 40 link replacements throws as a loop rather than returning an answer.
      if (++hops > kMaxLinkHops) throw UnpackError("symbolic link " + path + " loops");
      std::error_code failed;
      const std::string target = std::filesystem::read_symlink(at, failed).string();
      // An unreadable link or an absolute target counts as outside.
      if (failed || target.starts_with('/')) return true;
      std::vector<std::string> target_parts = components(target);
      // The target is read relative to `resolved`, which at this point is the link's own folder.
      pending.insert(pending.end(), target_parts.rbegin(), target_parts.rend());
    }
    return false;
  }

  std::filesystem::path root;
  std::string expected_digest;
  UnpackLimits limits;
  // Created in the constructor and freed in the destructor.
  ZSTD_DStream* stream;
  std::string output;
  Sha256Stream layer_hash;
  // Compressed bytes fed so far, checked against the limit on every feed.
  std::uint64_t layer_bytes = 0;
  bool frame_complete = false;

  State state = State::header;
  // Bytes of a header block still being gathered across chunks.
  std::string block_fill;
  // Bytes still due in the current data or fill area.
  std::uint64_t remaining = 0;
  std::uint64_t data_size = 0;
  // Every header counts, long-name records included, against the entry limit.
  std::uint64_t entries = 0;
  std::uint64_t trailing_bytes = 0;
  std::string long_name;
  bool has_long_name = false;
  // The current entry's name, used in error text and as the key of its digest.
  std::string current;
  // -1 whenever no file is open.
  int file = -1;
  // Restarted by each digest it gives, so one serves every file.
  Sha256Stream file_hash;
  std::vector<std::string> links;
  UnpackedSite site;
};

LayerUnpacker::LayerUnpacker(std::filesystem::path root, const SiteLayer& layer, UnpackLimits limits)
    : impl_(std::make_unique<Impl>(std::move(root), layer.digest, limits)) {
  // A layer whose manifest declares too large a size is refused before any data is fed.
  impl_->refuse_beyond_limit(layer.size);
}

LayerUnpacker::~LayerUnpacker() = default;

void LayerUnpacker::feed(std::string_view compressed) { impl_->feed(compressed); }

// Moves the unpacked site out of the unpacker.
UnpackedSite LayerUnpacker::finish() { return impl_->finish(); }

}  // namespace platform
