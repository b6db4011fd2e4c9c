#include "oci/pack.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace tovak::oci {
namespace {

namespace fs = std::filesystem;

// Field positions of the ustar header that GNU tar also uses.
constexpr std::size_t kNameOffset = 0;
constexpr std::size_t kNameLength = 100;
constexpr std::size_t kModeOffset = 100;
constexpr std::size_t kUidOffset = 108;
constexpr std::size_t kGidOffset = 116;
constexpr std::size_t kIdLength = 8;
constexpr std::size_t kSizeOffset = 124;
constexpr std::size_t kSizeLength = 12;
constexpr std::size_t kMtimeOffset = 136;
constexpr std::size_t kMtimeLength = 12;
constexpr std::size_t kChecksumOffset = 148;
constexpr std::size_t kChecksumLength = 8;
constexpr std::size_t kTypeflagOffset = 156;
constexpr std::size_t kMagicOffset = 257;
constexpr std::size_t kVersionOffset = 263;

constexpr std::string_view kFileMode = "0000644";
constexpr std::string_view kGnuMagic = "ustar ";
constexpr std::string_view kGnuVersion = " ";
constexpr std::string_view kLongNameRecord = "././@LongLink";
constexpr char kLongNameType = 'L';
// Eleven octal digits reach 2^33 - 1; larger sizes need the base-256 form.
constexpr std::uint64_t kOctalSizeLimit = std::uint64_t{1} << 33;

constexpr int kCompressionLevel = 9;
// libzstd's workers cut the stream into jobs of this size and give each the
// last bytes of the one before it (the overlap, here 1/8 of the 4 MiB window)
// to find matches in. Both shape the frame, so they are fixed here and never
// derived from the machine: with them fixed the layer is the same bytes for
// any number of workers. Each worker holds about 11 MiB of match tables
// and, with its share of the jobs' input and output, some 17 MiB in all;
// smaller jobs would cost compression time (every job hashes its overlap
// again), larger ones memory.
constexpr int kJobBytes = 3 << 20;
constexpr int kOverlapLog = 6;
// One worker per core the process may run on, up to this many.
constexpr unsigned kMostWorkers = 8;
// The tar stream travels to the compressor in blocks of this size, and the
// reader may fill all of them ahead of it: 1 MiB in all, which keeps the
// reader well ahead of the compressor.
constexpr std::size_t kPipeBlockSize = std::size_t{256} << 10;
constexpr std::size_t kPipeBlocks = 4;
constexpr std::size_t kMinimumTailGrowth = std::size_t{1} << 20;

[[noreturn]] void fail(std::string message) { throw PackError(std::move(message)); }

std::string system_error_text(int error) { return std::generic_category().message(error); }

void put_text(TarHeader& header, std::size_t offset, std::string_view text) {
  std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Octal digits filling the field but its last byte, which stays NUL.
void put_octal(TarHeader& header, std::size_t offset, std::size_t length, std::uint64_t value) {
  for (std::size_t digit = length - 1; digit-- > 0; value >>= 3) {
    header[offset + digit] = static_cast<char>('0' + (value & 7));
  }
  header[offset + length - 1] = '\0';
}

void put_size(TarHeader& header, std::uint64_t size) {
  if (size < kOctalSizeLimit) {
    put_octal(header, kSizeOffset, kSizeLength, size);
    return;
  }
  // GNU base-256: the low eight bytes hold the size big-endian, the high bit
  // of the first byte marks the form.
  for (std::size_t byte = 0; byte < 8; ++byte) {
    header[kSizeOffset + kSizeLength - 1 - byte] = static_cast<char>((size >> (8 * byte)) & 0xFF);
  }
  header[kSizeOffset] = static_cast<char>(0x80);
}

void put_checksum(TarHeader& header) {
  std::fill_n(header.begin() + kChecksumOffset, kChecksumLength, ' ');
  std::uint64_t sum = 0;
  for (const char byte : header) sum += static_cast<unsigned char>(byte);
  put_octal(header, kChecksumOffset, kChecksumLength, sum);
}

// Everything two kinds of header share; the checksum comes last.
TarHeader common_header(std::string_view name, std::uint64_t size) {
  TarHeader header{};
  put_text(header, kNameOffset, name);
  put_text(header, kModeOffset, kFileMode);
  put_size(header, size);
  put_octal(header, kMtimeOffset, kMtimeLength, 0);
  put_text(header, kMagicOffset, kGnuMagic);
  put_text(header, kVersionOffset, kGnuVersion);
  return header;
}

TarHeader long_name_header(std::size_t path_length) {
  TarHeader header = common_header(kLongNameRecord, path_length + 1);
  put_octal(header, kUidOffset, kIdLength, 0);
  put_octal(header, kGidOffset, kIdLength, 0);
  header[kTypeflagOffset] = kLongNameType;
  put_checksum(header);
  return header;
}

// The longest prefix of at most `limit` bytes that ends on a character
// boundary of the (valid UTF-8) text.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::size_t zero_fill(std::uint64_t size) {
  return static_cast<std::size_t>((kTarBlockSize - size % kTarBlockSize) % kTarBlockSize);
}

// Paths compare component by component: "/" ranks below every byte a name
// can hold, so "a/b" sorts before "a.txt" and a parent before its children.
bool component_less(std::string_view left, std::string_view right) {
  const auto rank = [](char byte) { return byte == '/' ? 0U : static_cast<unsigned char>(byte) + 1U; };
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                      [&](char a, char b) { return rank(a) < rank(b); });
}

std::string entry_path(std::string_view relative) {
  std::string entry = sanitize_utf8(relative);
  std::replace(entry.begin(), entry.end(), '\\', '/');
  return entry;
}

std::string child_path(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : std::string(parent) + "/" + std::string(name);
}

std::string on_disk(const fs::path& root, std::string_view relative) {
  return relative.empty() ? root.string() : (root / relative).string();
}

struct VisitedDirectory {
  std::string relative;  // "" for the packed directory itself
  dev_t device;
  ino_t inode;
  std::size_t parent;  // index into the walk's directories; npos for the root
};

struct DirClose {
  void operator()(DIR* handle) const { closedir(handle); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

struct Child {
  std::string name;
  unsigned char type;  // d_type
};

std::vector<Child> sorted_children(const std::string& directory) {
  const DirHandle handle(opendir(directory.c_str()));
  if (!handle) fail("reading " + directory + ": " + system_error_text(errno));
  std::vector<Child> children;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) fail("reading " + directory + ": " + system_error_text(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") children.push_back({std::string(name), entry->d_type});
  }
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return children;
}

// Paths stored end to end in one string, each found by where it ends: on a
// site of many small files a heap string per path would cost more memory than
// the paths themselves.
class PathTable {
 public:
  std::size_t add(std::string_view path) {
    text_.append(path);
    ends_.push_back(text_.size());
    return ends_.size() - 1;
  }

  std::string_view operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  }

  std::size_t size() const { return ends_.size(); }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// Relative paths of every file below `root`, symbolic links followed, in the
// walk's order. A directory reached again through a link to one of its own
// ancestors would make the walk endless, so it stops packing instead.
PathTable list_files(const fs::path& root, const struct stat& root_status) {
  std::vector<VisitedDirectory> directories{{"", root_status.st_dev, root_status.st_ino, std::string::npos}};
  std::vector<std::size_t> pending{0};
  PathTable files;
  while (!pending.empty()) {
    const std::size_t current = pending.back();
    pending.pop_back();
    const std::string relative = directories[current].relative;
    for (const Child& child : sorted_children(on_disk(root, relative))) {
      std::string child_relative = child_path(relative, child.name);
      struct stat status {};
      const bool is_directory = child.type != DT_REG && ::stat(on_disk(root, child_relative).c_str(), &status) == 0 &&
                                S_ISDIR(status.st_mode);
      if (!is_directory) {
        files.add(child_relative);
        continue;
      }
      for (std::size_t ancestor = current; ancestor != std::string::npos; ancestor = directories[ancestor].parent) {
        if (directories[ancestor].device == status.st_dev && directories[ancestor].inode == status.st_ino) {
          fail("symbolic link " + on_disk(root, child_relative) + " leads back to " +
               on_disk(root, directories[ancestor].relative) + " — remove the loop from the site directory");
        }
      }
      directories.push_back({std::move(child_relative), status.st_dev, status.st_ino, current});
      pending.push_back(directories.size() - 1);
    }
  }
  return files;
}

// Thrown on the reading thread when the compressor has given up: there is
// nobody left to hand the tar bytes to.
struct ReadingCancelled {};

// A stretch of the tar stream in one of the pipe's blocks.
struct Piece {
  char* block;
  std::size_t size;
};

// Carries the tar stream from the reading thread to the compressor in a fixed
// set of blocks that go round: the reader fills free blocks, the compressor
// empties full ones and gives them back. The reader can thus run ahead by the
// whole set but no further, so the memory stays the same whatever the tree.
class BlockPipe {
 public:
  BlockPipe() {
    for (std::size_t i = 0; i < kPipeBlocks; ++i) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kPipeBlockSize));
      free_.push_back(blocks_.back().get());
    }
  }

  // Reader side: an empty block, once the compressor has returned one.
  char* free_block() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return cancelled_ || !free_.empty(); });
    if (cancelled_) throw ReadingCancelled{};
    char* block = free_.back();
    free_.pop_back();
    return block;
  }

  void send(Piece piece) {
    const std::lock_guard lock(mutex_);
    full_.push_back(piece);
    changed_.notify_all();
  }

  // No more pieces; `failure`, when set, reaches the compressor in their place.
  void close(std::exception_ptr failure) {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    failure_ = std::move(failure);
    changed_.notify_all();
  }

  // Compressor side: the next piece, or nothing at the end of the stream.
  // A failure of the reader is thrown here, ahead of pieces still waiting.
  std::optional<Piece> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !full_.empty(); });
    if (failure_) std::rethrow_exception(failure_);
    if (full_.empty()) return std::nullopt;
    const Piece piece = full_.front();
    full_.pop_front();
    return piece;
  }

  void recycle(char* block) {
    const std::lock_guard lock(mutex_);
    free_.push_back(block);
    changed_.notify_all();
  }

  // The compressor stops taking pieces; the reader ends at its next block.
  void cancel() {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<char*> free_;
  std::deque<Piece> full_;
  bool closed_ = false;
  bool cancelled_ = false;
  std::exception_ptr failure_;
};

// The reading thread's end of the pipe: tar bytes and file contents are
// written straight into the pipe's blocks, one copy per byte.
class TarStream {
 public:
  explicit TarStream(BlockPipe& pipe) : pipe_(pipe), block_(pipe.free_block()) {}

  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t piece = std::min(bytes.size(), room());
      std::memcpy(block_ + filled_, bytes.data(), piece);
      filled_ += piece;
      bytes.remove_prefix(piece);
      send_if_full();
    }
  }

  void append_zeros(std::size_t count) {
    while (count > 0) {
      const std::size_t piece = std::min(count, room());
      std::memset(block_ + filled_, 0, piece);
      filled_ += piece;
      count -= piece;
      send_if_full();
    }
  }

  // Exactly `size` bytes of the open file; a file that ends early or goes on
  // would contradict the size already written in its header.
  void append_file(int fd, std::uint64_t size, std::string_view entry) {
    std::uint64_t remaining = size;
    while (remaining > 0) {
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, room()));
      const ssize_t got = ::read(fd, block_ + filled_, wanted);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail("packing " + std::string(entry) + ": " + system_error_text(errno));
      if (got == 0) fail(changed_size(entry, size));
      filled_ += static_cast<std::size_t>(got);
      remaining -= static_cast<std::uint64_t>(got);
      send_if_full();
    }
    char beyond = 0;
    ssize_t extra = 0;
    do {
      extra = ::read(fd, &beyond, 1);
    } while (extra < 0 && errno == EINTR);
    if (extra < 0) fail("packing " + std::string(entry) + ": " + system_error_text(errno));
    if (extra > 0) fail(changed_size(entry, size));
  }

  // Sends what the last block holds.
  void finish() {
    if (filled_ > 0)
      pipe_.send({block_, filled_});
    else
      pipe_.recycle(block_);
    block_ = nullptr;
  }

 private:
  std::size_t room() const { return kPipeBlockSize - filled_; }

  void send_if_full() {
    if (room() > 0) return;
    pipe_.send({block_, filled_});
    block_ = pipe_.free_block();
    filled_ = 0;
  }

  static std::string changed_size(std::string_view entry, std::uint64_t size) {
    return "packing " + std::string(entry) + ": its size changed while it was read (" + std::to_string(size) +
           " bytes expected) — pack again once nothing writes to it";
  }

  BlockPipe& pipe_;
  char* block_;
  std::size_t filled_ = 0;
};

struct CompressionContextFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256() {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) unavailable();
  }

  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) unavailable();
  }

  // "sha256:" and the lower-case hexadecimal digest of everything fed.
  std::string digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), hash.data(), &length) != 1) unavailable();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "sha256:";
    for (unsigned int i = 0; i < length; ++i) {
      text += kHex[hash[i] >> 4];
      text += kHex[hash[i] & 0x0F];
    }
    return text;
  }

 private:
  [[noreturn]] static void unavailable() { throw std::runtime_error("SHA-256 is not available from OpenSSL"); }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

struct Frame {
  ByteBuffer bytes;
  std::string digest;  // sha256_digest(bytes)
};

// The tar stream goes through the compressor as it arrives, so only the
// compressed layer is ever held whole. Its digest is taken as its bytes come
// out, by this thread while libzstd's workers go on with the next jobs, not
// by a pass over the whole layer at the end.
class Compressor {
 public:
  explicit Compressor(unsigned workers) {
    if (!context_) fail("zstd: cannot allocate a compression context");
    set(ZSTD_c_compressionLevel, kCompressionLevel);
    set(ZSTD_c_checksumFlag, 0);
    // The frame is ended by a call of its own after all the input, so the
    // compressor never learns the size and tunes itself as for any stream;
    // the flag keeps the size out of the header should that ever change.
    set(ZSTD_c_contentSizeFlag, 0);
    // From one worker on, the library compresses on threads of its own and
    // the frame no longer depends on how many there are (none would give
    // other bytes).
    set(ZSTD_c_nbWorkers, static_cast<int>(std::max(workers, 1U)));
    set(ZSTD_c_jobSize, kJobBytes);
    set(ZSTD_c_overlapLog, kOverlapLog);
  }

  // ZSTD_e_continue only: the frame is ended once, by finish().
  void compress(std::string_view bytes) {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer out = tail();
      const std::size_t result = ZSTD_compressStream2(context_.get(), &out, &in, ZSTD_e_continue);
      if (ZSTD_isError(result) != 0) fail(std::string("zstd write: ") + ZSTD_getErrorName(result));
      commit(out);
    }
  }

  Frame finish() {
    ZSTD_inBuffer nothing{nullptr, 0, 0};
    for (std::size_t left = 1; left != 0;) {
      ZSTD_outBuffer out = tail();
      left = ZSTD_compressStream2(context_.get(), &out, &nothing, ZSTD_e_end);
      if (ZSTD_isError(left) != 0) fail(std::string("zstd finish: ") + ZSTD_getErrorName(left));
      commit(out);
    }
    layer_.shrink_to_fit();
    return {std::move(layer_), digest_.digest()};
  }

 private:
  void set(ZSTD_cParameter parameter, int value) {
    const std::size_t result = ZSTD_CCtx_setParameter(context_.get(), parameter, value);
    if (ZSTD_isError(result) != 0) fail(std::string("zstd: ") + ZSTD_getErrorName(result));
  }

  ZSTD_outBuffer tail() {
    const std::size_t wanted = std::max(ZSTD_CStreamOutSize(), kMinimumTailGrowth);
    return {layer_.reserve_tail(wanted), wanted, 0};
  }

  // The bytes the compressor wrote into the tail join the layer.
  void commit(const ZSTD_outBuffer& out) {
    digest_.update({static_cast<const char*>(out.dst), out.pos});
    layer_.commit_tail(out.pos);
  }

  std::unique_ptr<ZSTD_CCtx, CompressionContextFree> context_{ZSTD_createCCtx()};
  ByteBuffer layer_;
  Sha256 digest_;
};

// The files to pack in archive order: where each is on disk and the name it
// gets inside the archive, which differs only for the rare on-disk name that
// needs mending.
class Entries {
 public:
  Entries(PathTable on_disk, std::size_t count) : on_disk_(std::move(on_disk)) { order_.reserve(count); }

  void add(std::size_t on_disk_index, std::string_view renamed) {
    order_.push_back({on_disk_index, renamed.empty() ? kSameName : renamed_.add(renamed)});
  }

  std::size_t size() const { return order_.size(); }
  std::string_view on_disk_path(std::size_t on_disk_index) const { return on_disk_[on_disk_index]; }
  std::string_view relative(std::size_t position) const { return on_disk_[order_[position].on_disk]; }
  std::string_view name(std::size_t position) const {
    const Slot& slot = order_[position];
    return slot.renamed == kSameName ? on_disk_[slot.on_disk] : renamed_[slot.renamed];
  }

 private:
  static constexpr std::size_t kSameName = std::string::npos;
  struct Slot {
    std::size_t on_disk;  // index into on_disk_
    std::size_t renamed;  // index into renamed_, or kSameName
  };
  PathTable on_disk_;
  PathTable renamed_;
  std::vector<Slot> order_;
};

struct Counts {
  std::size_t files = 0;
  std::uint64_t uncompressed = 0;
};

void append_entry(TarStream& tar, const fs::path& root, std::string_view relative, std::string_view name,
                  Counts& counts) {
  const std::string path = on_disk(root, relative);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) fail("stat " + path + ": " + system_error_text(errno));
  // Non-blocking, so that a FIFO in the tree reads as empty instead of
  // waiting for a writer forever.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) fail("open " + path + ": " + system_error_text(errno));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const TarHeader header = tar_file_header(name, size);
  counts.files += 1;
  counts.uncompressed += size;

  if (name.size() > kNameLength) {
    const TarHeader long_name = long_name_header(name.size());
    tar.append({long_name.data(), long_name.size()});
    tar.append(name);
    tar.append_zeros(1 + zero_fill(name.size() + 1));
  }
  tar.append({header.data(), header.size()});
  tar.append_file(file.get(), size, name);
  tar.append_zeros(zero_fill(size));
}

// The whole tar stream, end blocks included, into the pipe. Runs on the
// reading thread; whatever ends it early reaches the compressor through the
// pipe.
void write_tar(BlockPipe& pipe, const fs::path& root, const Entries& entries, Counts& counts) {
  try {
    TarStream tar(pipe);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      append_entry(tar, root, entries.relative(i), entries.name(i), counts);
    }
    tar.append_zeros(2 * kTarBlockSize);
    tar.finish();
    pipe.close(nullptr);
  } catch (...) {
    pipe.close(std::current_exception());
  }
}

// Reading the files runs on a thread of its own so that the compressor, the
// slow part, never waits for the disk; on many small files the opening and
// reading cost as much as a fifth of the compression. The thread lives only
// inside pack_dir and is always joined there, early failures included.
class ReadAhead {
 public:
  ReadAhead(BlockPipe& pipe, const fs::path& root, const Entries& entries, Counts& counts)
      : pipe_(pipe), thread_(write_tar, std::ref(pipe), std::cref(root), std::cref(entries), std::ref(counts)) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    pipe_.cancel();
    thread_.join();
  }

 private:
  BlockPipe& pipe_;
  std::thread thread_;
};

// A name that is no plain relative path ("/x", "a//b", "../x", "./x") would
// unpack outside the site or somewhere else than the file says.
bool is_plain_relative(std::string_view name) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view component = name.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Archive names come from the on-disk names (backslashes read as separators,
// invalid UTF-8 replaced), so two files can end up under one name, a file can
// end up where another's directory must be, or a name can leave the site.
// GNU tar and the registry's consumers cannot unpack such a layer faithfully,
// so such a tree is refused before anything is read.
Entries archive_entries(const fs::path& root, PathTable files) {
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return component_less(files[a], files[b]); });
  Entries entries(std::move(files), order.size());
  for (const std::size_t index : order) {
    const std::string_view relative = entries.on_disk_path(index);
    const std::string name = entry_path(relative);
    if (!is_plain_relative(name)) {
      fail(on_disk(root, relative) + " cannot be packed: its name would unpack as " + name +
           ", which is not a plain path inside the site — rename the file");
    }
    entries.add(index, name == relative ? std::string_view() : std::string_view(name));
  }
  std::vector<std::size_t> by_name(entries.size());
  for (std::size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::stable_sort(by_name.begin(), by_name.end(),
                   [&](std::size_t a, std::size_t b) { return component_less(entries.name(a), entries.name(b)); });
  // In component order a name is followed at once by its equals and by the
  // names below it.
  for (std::size_t i = 1; i < by_name.size(); ++i) {
    const std::string_view first_name = entries.name(by_name[i - 1]);
    const std::string_view second_name = entries.name(by_name[i]);
    const bool same = second_name == first_name;
    if (!same && !(second_name.starts_with(first_name) && second_name[first_name.size()] == '/')) continue;
    fail(on_disk(root, entries.relative(by_name[i])) + " cannot be packed: its name would unpack as " +
         std::string(second_name) + ", " + (same ? "the same path as " : "inside the file ") +
         on_disk(root, entries.relative(by_name[i - 1])) + " — rename one of them");
  }
  return entries;
}

}  // namespace

char* ByteBuffer::reserve_tail(std::size_t bytes) {
  if (capacity_ - size_ < bytes) {
    const std::size_t grown = std::max(size_ + bytes, capacity_ * 2);
    void* block = std::realloc(data_.get(), grown);
    if (block == nullptr) throw std::bad_alloc();
    static_cast<void>(data_.release());
    data_.reset(static_cast<char*>(block));
    capacity_ = grown;
  }
  return data_.get() + size_;
}

void ByteBuffer::shrink_to_fit() {
  if (size_ == capacity_ || size_ == 0) return;
  // Shrinking in place never fails in practice; keeping the larger block is
  // harmless when it does.
  if (void* block = std::realloc(data_.get(), size_); block != nullptr) {
    static_cast<void>(data_.release());
    data_.reset(static_cast<char*>(block));
    capacity_ = size_;
  }
}

TarHeader tar_file_header(std::string_view entry_path, std::uint64_t size) {
  TarHeader header = common_header(utf8_prefix(entry_path, kNameLength), size);
  put_checksum(header);
  return header;
}

std::string sha256_digest(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.digest();
}

unsigned compression_workers() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int cores = ::sched_getaffinity(0, sizeof usable, &usable) == 0
                        ? CPU_COUNT(&usable)
                        : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(static_cast<unsigned>(std::max(cores, 1)), 1U, kMostWorkers);
}

Packed pack_dir(const fs::path& dir, unsigned workers) {
  struct stat root_status {};
  if (::stat(dir.c_str(), &root_status) != 0 || !S_ISDIR(root_status.st_mode)) {
    fail(dir.string() + " is not a directory — set [static].dir to your build output");
  }
  PathTable files = list_files(dir, root_status);
  if (files.size() == 0) fail(dir.string() + " contains no files — nothing to deploy");
  const Entries entries = archive_entries(dir, std::move(files));

  Packed packed;
  Counts counts;
  Compressor compressor(workers);
  BlockPipe pipe;
  {
    const ReadAhead reader(pipe, dir, entries, counts);
    while (const std::optional<Piece> piece = pipe.receive()) {
      compressor.compress({piece->block, piece->size});
      pipe.recycle(piece->block);
    }
  }
  packed.files = counts.files;
  packed.uncompressed = counts.uncompressed;
  Frame frame = compressor.finish();
  packed.layer = std::move(frame.bytes);
  packed.size = packed.layer.size();
  packed.digest = std::move(frame.digest);
  return packed;
}

}  // namespace tovak::oci
