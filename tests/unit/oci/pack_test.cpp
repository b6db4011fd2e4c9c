// Packing a site directory: the tar bytes and their order, the compressed
// frame, reproducibility, and every way packing can stop. GNU tar and the zstd
// command check the layer independently of our own reading of it.
#include "oci/pack.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "unit/oci/oci_fixtures.hpp"

namespace tovak::oci {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;
using fixtures::decompress;
using fixtures::files_under;
using fixtures::run_tool;
using fixtures::tar_records;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using tovak::testing::TempDir;
using tovak::testing::write_text;

using Tree = std::vector<std::pair<std::string, std::string>>;  // relative path, contents

void make_tree(const fs::path& root, const Tree& files) {
  fs::create_directories(root);
  for (const auto& [path, contents] : files) write_text(root / path, contents);
}

std::string pack_failure(const fs::path& dir) {
  try {
    pack_dir(dir);
  } catch (const PackError& failure) {
    return failure.what();
  }
  ADD_FAILURE() << "packing " << dir << " succeeded";
  return {};
}

// The NUL-terminated name at the start of a header (all 100 bytes when full).
std::string header_name(const std::string& header) { return std::string(header.c_str(), strnlen(header.c_str(), 100)); }

std::vector<std::string> header_names(const std::vector<fixtures::TarRecord>& records) {
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(header_name(record.header));
  return names;
}

void put(std::string& block, std::size_t offset, std::string_view bytes) { block.replace(offset, bytes.size(), bytes); }

// GNU tar lists and extracts the archive; the extracted files must be the
// source tree's.
void expect_gnu_tar_reproduces(const std::string& tar, const fs::path& source, std::size_t entries) {
  const TempDir scratch;
  write_text(scratch.path() / "site.tar", tar);
  const auto listing = run_tool("/usr/bin/tar", {"-tvf", (scratch.path() / "site.tar").string()});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  std::istringstream lines_of(listing.out);
  std::size_t lines = 0;
  for (std::string line; std::getline(lines_of, line); ++lines) {
    EXPECT_THAT(line, MatchesRegex("-rw-r--r-- 0/0 +[0-9]+ 1970-01-01 00:00 .+"));
  }
  EXPECT_EQ(lines, entries);
  fs::create_directory(scratch.path() / "out");
  const auto extracted = run_tool(
      "/usr/bin/tar", {"-xf", (scratch.path() / "site.tar").string(), "-C", (scratch.path() / "out").string()});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  EXPECT_EQ(files_under(scratch.path() / "out"), files_under(source));
}

TEST(TarFileHeader, LaysOutEveryFieldOfARegularFile) {
  const TarHeader header = tar_file_header("a.txt", 5);
  std::string expected(kTarBlockSize, '\0');
  put(expected, 0, "a.txt");
  put(expected, 100, "0000644\0"sv);
  put(expected, 124, "00000000005\0"sv);
  put(expected, 136, "00000000000\0"sv);
  put(expected, 148, "0005341\0"sv);  // the byte sum, worked out independently
  put(expected, 257, "ustar  \0"sv);
  EXPECT_EQ(std::string(header.begin(), header.end()), expected);
}

TEST(TarFileHeader, SizesFromEightGibibytesUseBase256) {
  const struct {
    std::uint64_t size;
    std::string_view field;
  } cases[] = {
      {0, "00000000000\0"sv},
      {(std::uint64_t{1} << 33) - 1, "77777777777\0"sv},
      {std::uint64_t{1} << 33, "\x80\0\0\0\0\0\0\x02\0\0\0\0"sv},
      {0x0123456789ABCDEF, "\x80\0\0\0\x01\x23\x45\x67\x89\xAB\xCD\xEF"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const TarHeader header = tar_file_header("big.bin", c.size);
    EXPECT_EQ(std::string_view(header.data() + 124, 12), c.field);
  }

  // GNU tar must read the base-256 size (and accept the checksum over it).
  const TempDir scratch;
  const TarHeader header = tar_file_header("big.bin", std::uint64_t{1} << 33);
  write_text(scratch.path() / "big.tar", std::string(header.begin(), header.end()) + std::string(1024, '\0'));
  const auto listing = run_tool("/usr/bin/tar", {"-tvf", (scratch.path() / "big.tar").string()});
  EXPECT_THAT(listing.out, MatchesRegex("-rw-r--r-- 0/0 +8589934592 1970-01-01 00:00 big\\.bin\n"));
}

TEST(TarFileHeader, NameFieldKeepsWholeUtf8CharactersOnly) {
  const std::string x98(98, 'x');
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {x98 + "ab", x98 + "ab"},        // exactly 100 bytes: the field is full, no NUL
      {x98 + "abc", x98 + "ab"},       // 101 bytes, ASCII
      {x98 + "a\xC3\xA9", x98 + "a"},  // "é" would be split at byte 100
      {x98 + "\xE2\x82\xAC", x98},     // so would "€"
      {x98 + "\xC3\xA9z", x98 + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const TarHeader header = tar_file_header(c.path, 1);
    EXPECT_EQ(header_name(std::string(header.begin(), header.end())), c.name);
  }
}

TEST(PackDir, WritesOneGnuEntryPerFileInComponentOrder) {
  const TempDir temp;
  const fs::path site = temp.path() / "site";
  const Tree tree = {
      {"b.txt", "bee"},
      {"a/z.txt", "zed"},
      {"a.txt", "ay"},
      {".env", "SECRET=1\n"},
      {".git/config", "[core]"},
      {"empty", ""},
      {"exec.sh", "#!/bin/sh\n"},
      {"block.bin", std::string(512, 'k')},
      {"odd.bin", std::string(513, 'o')},
  };
  make_tree(site, tree);
  fs::create_directories(site / "dir" / "nothing" / "here");
  fs::permissions(site / "exec.sh", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_exec);

  const Packed packed = pack_dir(site);

  const std::string tar = decompress(packed.layer.view());
  const auto records = tar_records(tar);
  const std::vector<std::string> order = {".env",      ".git/config", "a/z.txt", "a.txt",  "b.txt",
                                          "block.bin", "empty",       "exec.sh", "odd.bin"};
  ASSERT_THAT(header_names(records), ElementsAreArray(order));
  std::uint64_t total = 0;
  for (const auto& record : records) {
    const std::string name = header_name(record.header);
    SCOPED_TRACE(name);
    const std::string contents = testing::read_text(site / name);
    total += contents.size();
    EXPECT_EQ(record.data, contents);
    EXPECT_EQ(record.header.substr(100, 8), "0000644\0"s);
    EXPECT_EQ(record.header.substr(108, 16), std::string(16, '\0'));  // uid and gid
    EXPECT_EQ(record.header.substr(136, 12), "00000000000\0"s);
    EXPECT_EQ(record.header[156], '\0');
    EXPECT_EQ(record.header.substr(157, 100), std::string(100, '\0'));
    EXPECT_EQ(record.header.substr(257, 8), "ustar  \0"s);
    EXPECT_EQ(record.header.substr(265), std::string(kTarBlockSize - 265, '\0'));
  }
  EXPECT_EQ(packed.files, order.size());
  EXPECT_EQ(packed.uncompressed, total);
  EXPECT_EQ(packed.size, packed.layer.size());
  EXPECT_EQ(packed.digest, sha256_digest(packed.layer.view()));
  expect_gnu_tar_reproduces(tar, site, order.size());
}

// The zstd command compressing `tar` from a pipe at level 9 without checksum
// on `workers` threads, in jobs of 3 MiB that overlap by 1/8 of the window:
// the layer's published format, written by a program other than ours.
std::string zstd_command_layer(const std::string& tar, int workers) {
  const auto reference = tovak::testing::run_process(
      "/usr/bin/zstd", {"-9", "-T" + std::to_string(workers), "-B3145728", "--zstd=ovlog=6", "--no-check", "-q", "-c"},
      {.stdin_text = tar});
  EXPECT_EQ(reference.exit_code, 0) << reference.err;
  return reference.out;
}

TEST(PackDir, CompressesIntoOneLevelNineFrameWithoutContentSizeOrChecksum) {
  const TempDir temp;
  std::string text;
  for (int line = 0; text.size() < 600'000; ++line) text += "<p>paragraph " + std::to_string(line % 977) + "</p>\n";
  make_tree(temp.path(), {{"index.html", text}, {"small.txt", "tiny"}});

  const Packed packed = pack_dir(temp.path());
  const std::string_view layer = packed.layer.view();

  ASSERT_GT(layer.size(), 5u);
  EXPECT_EQ(ZSTD_findFrameCompressedSize(layer.data(), layer.size()), layer.size());  // exactly one frame
  EXPECT_EQ(ZSTD_getFrameContentSize(layer.data(), layer.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  const auto descriptor = static_cast<unsigned char>(layer[4]);
  EXPECT_EQ(descriptor & 0x04, 0) << "content checksum flag";
  EXPECT_EQ(descriptor & 0x03, 0) << "dictionary id flag";

  EXPECT_TRUE(zstd_command_layer(decompress(layer), 1) == layer) << "the layer differs from `zstd -9` of its own tar";
}

TEST(PackDir, SameTreeGivesSameBytesWhateverTimesModesOwnersOrCreationOrder) {
  const Tree tree = {{"index.html", "<html>"},
                     {"css/site.css", "body{}"},
                     {"css/print/p.css", "@media"},
                     {"img/logo.svg", "<svg/>"},
                     {".well-known/x", "y"}};
  const TempDir first;
  make_tree(first.path(), tree);
  const Packed before = pack_dir(first.path());

  int step = 0;
  for (const auto& [path, contents] : tree) {
    const fs::path file = first.path() / path;
    const timespec times[2] = {{1'000'000 + ++step, 0}, {2'000'000 + step * 7, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), step % 2 == 0 ? 0600 : 0755), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(file.c_str(), 1000 + step, 2000 + step), 0);
    }
  }
  const Packed touched = pack_dir(first.path());

  const TempDir second;
  fs::create_directories(second.path() / "img");  // directories first, files in reverse
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) write_text(second.path() / it->first, it->second);
  const Packed elsewhere = pack_dir(second.path());

  EXPECT_TRUE(touched.layer.view() == before.layer.view());
  EXPECT_TRUE(elsewhere.layer.view() == before.layer.view());
  EXPECT_EQ(touched.digest, before.digest);
  EXPECT_EQ(elsewhere.digest, before.digest);
}

// Words drawn by a fixed xorshift sequence: text that compresses like a
// site's, the same on every machine.
std::string fixed_text(std::uint64_t seed, std::size_t size) {
  static constexpr std::string_view kWords[] = {"<div class=\"card\">",
                                                "</div>\n",
                                                "function ",
                                                "return ",
                                                "color: #",
                                                "margin: 0 auto;",
                                                "const ",
                                                "=> {",
                                                "site",
                                                "\n",
                                                "<a href=\"/docs/",
                                                "\">",
                                                "</a>",
                                                "var(--accent)",
                                                "0123",
                                                " "};
  std::string text;
  text.reserve(size + 32);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  while (text.size() < size) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    text += kWords[state % std::size(kWords)];
  }
  text.resize(size);
  return text;
}

// The layer's bytes are a published artifact: a registry already holding a
// site's layer must get the same digest for the same tree from every release.
// The tree spans several of the packer's internal pieces (a 5 MiB bundle, a
// few hundred small pages, a long name, an empty file) and two of the
// compressor's jobs. The digest changed once, on purpose, when compression
// moved onto libzstd's workers (packaging/changelog says so).
TEST(PackDir, AFixedTreeKeepsItsDigestAcrossReleases) {
  const TempDir temp;
  Tree tree = {{"assets/bundle.js", fixed_text(1, 5u << 20)},
               {"empty", ""},
               {"odd.bin", fixed_text(2, 513)},
               {"deep/" + std::string(120, 'n') + ".html", fixed_text(3, 2000)}};
  for (std::uint64_t page = 0; page < 300; ++page) {
    tree.emplace_back("pages/p" + std::to_string(page % 7) + "/" + std::to_string(page) + ".html",
                      fixed_text(page + 10, page * 97 % 9000));
  }
  make_tree(temp.path(), tree);

  const Packed packed = pack_dir(temp.path());

  EXPECT_EQ(packed.files, tree.size());
  EXPECT_EQ(packed.digest, "sha256:061a0665079e5dbec1a6ec099545cc4af79afc0712657a22f77697b51a976fb4");
}

// The compressor's threads split the tar stream into jobs; the frame must not
// depend on how many threads share them, or a site would get another digest
// on a machine with more cores. The tree spans five jobs, so four workers
// run at once.
TEST(PackDir, TheLayerIsTheSameBytesWhateverTheNumberOfWorkers) {
  const TempDir temp;
  Tree tree = {{"app.js", fixed_text(5, 6u << 20)},
               {"styles/site.css", fixed_text(6, 4u << 20)},
               {"docs/index.html", fixed_text(7, 4u << 20)}};
  for (std::uint64_t page = 0; page < 40; ++page) {
    tree.emplace_back("p/" + std::to_string(page) + ".html", fixed_text(page + 100, page * 331 % 7000));
  }
  make_tree(temp.path(), tree);

  const Packed one = pack_dir(temp.path(), 1);
  const Packed four = pack_dir(temp.path(), 4);

  EXPECT_TRUE(one.layer.view() == four.layer.view());
  EXPECT_EQ(one.digest, four.digest);
  EXPECT_TRUE(zstd_command_layer(decompress(one.layer.view()), 3) == one.layer.view())
      << "the layer differs from `zstd -9 -T3` of its own tar";
}

TEST(PackDir, PathsOverOneHundredBytesGetALongNameRecord) {
  const TempDir temp;
  const std::string exact = "d/" + std::string(98, 'x');                      // 100 bytes
  const std::string longer = "e/" + std::string(99, 'y');                     // 101 bytes
  const std::string split = "f/" + std::string(97, 'z') + "\xC3\xA9" + "nd";  // "é" across byte 100
  make_tree(temp.path(), {{exact, "1"}, {longer, "2"}, {split, "3"}});

  const std::string tar = decompress(pack_dir(temp.path()).layer.view());
  const auto records = tar_records(tar);

  const std::vector<std::string> stored = {exact, "././@LongLink", longer.substr(0, 100), "././@LongLink",
                                           split.substr(0, 99)};
  ASSERT_THAT(header_names(records), ElementsAreArray(stored));
  EXPECT_EQ(records[0].header[99], 'x');  // a full name field leaves no NUL
  for (const auto& [at, path] : {std::pair{1, longer}, std::pair{3, split}}) {
    SCOPED_TRACE(path);
    const std::string& header = records[at].header;
    EXPECT_EQ(records[at].data, path + '\0');
    EXPECT_EQ(header.substr(100, 8), "0000644\0"s);
    EXPECT_EQ(header.substr(108, 8), "0000000\0"s);
    EXPECT_EQ(header.substr(116, 8), "0000000\0"s);
    EXPECT_EQ(std::stoull(header.substr(124, 11), nullptr, 8), path.size() + 1);
    EXPECT_EQ(header.substr(136, 12), "00000000000\0"s);
    EXPECT_EQ(header[156], 'L');
  }
  expect_gnu_tar_reproduces(tar, temp.path(), 3);
}

TEST(PackDir, EntryPathsAreTextWithForwardSlashes) {
  const TempDir temp;
  make_tree(temp.path(), {{"bad\xFF.txt", "1"}, {"back\\slash.txt", "2"}});
  const auto records = tar_records(decompress(pack_dir(temp.path()).layer.view()));
  EXPECT_THAT(header_names(records), ElementsAreArray({"back/slash.txt"s, "bad\xEF\xBF\xBD.txt"s}));
}

// Backslashes read as separators and invalid UTF-8 replaced: names on disk
// that would unpack outside the site, through "." or "..", onto each other,
// or below a file. GNU tar would refuse or skip such entries, so packing
// refuses the tree and names the file.
TEST(PackDir, NamesThatCannotBeUnpackedFaithfullyStopPacking) {
  const struct {
    std::string name;
    Tree tree;
    std::string message;  // "{}" stands for the packed directory
  } cases[] = {
      {"leading backslash",
       {{"\\lead.txt", "x"}},
       "{}/\\lead.txt cannot be packed: its name would unpack as /lead.txt, which is not a plain path inside the site "
       "— rename the file"},
      {"dot-dot",
       {{"ok.txt", "x"}, {"..\\..\\escape.txt", "x"}},
       "{}/..\\..\\escape.txt cannot be packed: its name would unpack as ../../escape.txt, which is not a plain path "
       "inside the site — rename the file"},
      {"dot",
       {{"sub/.\\dot.txt", "x"}},
       "{}/sub/.\\dot.txt cannot be packed: its name would unpack as sub/./dot.txt, which is not a plain path inside "
       "the site — rename the file"},
      {"empty component",
       {{"a\\\\b", "x"}},
       "{}/a\\\\b cannot be packed: its name would unpack as a//b, which is not a plain path inside the site — rename "
       "the file"},
      {"trailing backslash",
       {{"trail\\", "x"}},
       "{}/trail\\ cannot be packed: its name would unpack as trail/, which is not a plain path inside the site — "
       "rename the file"},
      {"collides with a real path",
       {{"dup/x", "real"}, {"dup\\x", "fake"}},
       "{}/dup\\x cannot be packed: its name would unpack as dup/x, the same path as {}/dup/x — rename one of them"},
      {"invalid UTF-8 replaced alike",
       {{"bad\xFE", "1"}, {"bad\xFF", "2"}},
       "{}/bad\xFF cannot be packed: its name would unpack as bad\xEF\xBF\xBD, the same path as {}/bad\xFE — rename "
       "one of them"},
      {"below a file",
       {{"x", "file"}, {"x\\y", "under it"}},
       "{}/x\\y cannot be packed: its name would unpack as x/y, inside the file {}/x — rename one of them"},
  };
  const TempDir temp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = temp.path() / c.name;
    make_tree(dir, c.tree);
    std::string expected = c.message;
    for (std::size_t at; (at = expected.find("{}")) != std::string::npos;) expected.replace(at, 2, dir.string());
    EXPECT_EQ(pack_failure(dir), expected);
  }
}

TEST(PackDir, FollowsSymbolicLinksAndNeverWaitsOnAFifo) {
  const TempDir temp;
  const fs::path site = temp.path() / "site";
  make_tree(temp.path(), {{"site/page.html", "hi"}, {"outside/shared.css", "css"}, {"outside/dir/x.txt", "x"}});
  fs::create_symlink(temp.path() / "outside" / "shared.css", site / "link-file");
  fs::create_directory_symlink(temp.path() / "outside" / "dir", site / "linked-dir");
  ASSERT_EQ(::mkfifo((site / "fifo").c_str(), 0644), 0);

  const Packed packed = pack_dir(site);
  const auto records = tar_records(decompress(packed.layer.view()));

  ASSERT_THAT(header_names(records), ElementsAreArray({"fifo"s, "link-file"s, "linked-dir/x.txt"s, "page.html"s}));
  EXPECT_EQ(records[0].data, "");
  EXPECT_EQ(records[1].data, "css");
  EXPECT_EQ(records[1].header[156], '\0');  // a regular file, not a link entry
  EXPECT_EQ(records[2].data, "x");
}

int bind_unix_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
}

TEST(PackDir, FailuresSayWhatAndWhere) {
  const TempDir temp;
  const fs::path base = temp.path();
  // sysfs reports 4096 bytes for a file that holds a few: a file that ends
  // before its announced size.
  const fs::path short_file = "/sys/devices/system/cpu/online";
  const struct {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string message;  // "{}" stands for the packed directory
  } cases[] = {
      {"missing", [](const fs::path&) {}, "{} is not a directory — set [static].dir to your build output"},
      {"a-file", [](const fs::path& dir) { write_text(dir, "x"); },
       "{} is not a directory — set [static].dir to your build output"},
      {"only-empty-dirs", [](const fs::path& dir) { fs::create_directories(dir / "a" / "b"); },
       "{} contains no files — nothing to deploy"},
      {"dangling",
       [](const fs::path& dir) {
         write_text(dir / "a.txt", "a");
         fs::create_symlink(dir / "nowhere", dir / "gone");
       },
       "stat {}/gone: No such file or directory"},
      {"socket",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         const int fd = bind_unix_socket(dir / "sock");
         ASSERT_GE(fd, 0);
         ::close(fd);  // the socket file stays
       },
       "open {}/sock: No such device or address"},
      {"loop",
       [](const fs::path& dir) {
         write_text(dir / "a" / "page.html", "p");
         fs::create_directory_symlink(dir, dir / "a" / "up");
       },
       "symbolic link {}/a/up leads back to {} — remove the loop from the site directory"},
      {"endless-file",
       [](const fs::path& dir) {
         fs::create_directories(dir / "dev");
         fs::create_symlink("/dev/zero", dir / "dev" / "zero");
       },
       "packing dev/zero: its size changed while it was read (0 bytes expected) — pack again once nothing writes to "
       "it"},
      {"short-file",
       [&](const fs::path& dir) {
         fs::create_directories(dir);
         fs::create_symlink(short_file, dir / "online");
       },
       "packing online: its size changed while it was read (4096 bytes expected) — pack again once nothing writes "
       "to it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "short-file" && !fs::exists(short_file)) continue;  // no sysfs in this sandbox
    const fs::path dir = base / c.name;
    c.make(dir);
    std::string expected = c.message;
    for (std::size_t at; (at = expected.find("{}")) != std::string::npos;) expected.replace(at, 2, dir.string());
    EXPECT_EQ(pack_failure(dir), expected);
  }
}

TEST(PackDir, ADirectoryThatCannotBeListedEndsPacking) {
  const TempDir temp;
  write_text(temp.path() / "a.txt", "a");
  // Root reads every directory, so run out of descriptors instead: the
  // lowest free one becomes the limit.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::exception_ptr failure;
  try {
    pack_dir(temp.path());
  } catch (...) {
    failure = std::current_exception();
  }
  // The error is read only with descriptors back: the sanitizers' own checks
  // on a member call need one.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(failure) << "packing " << temp.path() << " succeeded";
  try {
    std::rethrow_exception(failure);
  } catch (const PackError& error) {
    EXPECT_STREQ(error.what(), ("reading " + temp.path().string() + ": Too many open files").c_str());
  }
}

TEST(Sha256Digest, IsTheLowerCaseHexOfTheHash) {
  EXPECT_EQ(sha256_digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_digest("{}"), "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

}  // namespace
}  // namespace tovak::oci
