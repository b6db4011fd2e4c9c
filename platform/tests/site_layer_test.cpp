/*
 * Builds tar archives by hand, compresses them with zstd and checks that LayerUnpacker writes a
 * site layer into its folder. Files, folders, symbolic links and GNU long names unpack with sha256
 * digests. Paths or links that leave the folder, special files, broken framing, digest or checksum
 * mismatches and exceeded limits raise UnpackError. Each case works in a fresh Unpacking, whose
 * site folder sits below the temp folder so that escapes can be found afterwards. site_layer_of is
 * checked on whole OCI manifests, telling a site artifact apart from other images and from
 * malformed site manifests.
 */
#include "site_layer.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <sstream>

#include "crypto.hpp"
#include "temp_folder.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// One hand-made tar entry.
struct Entry {
  // type is the tar typeflag: '0' is a file, '5' a folder, '2' a symbolic link, '1' a hard link,
  // '3' and '4' are devices and '6' is a FIFO. link is the link target.
  std::string name;
  char type = '0';
  std::string data;
  std::string link;
};

// Writes value in octal, right-aligned over length - 1 bytes and padded with '0', and leaves the
// last byte of the field as it was. For example, 0644 in an 8-byte field becomes "0000644".
void put_octal(std::string& header, std::size_t offset, std::size_t length, std::uint64_t value) {
  std::string digits(length - 1, '0');
  for (std::size_t i = digits.size(); i-- > 0 && value != 0; value /= 8) digits[i] = static_cast<char>('0' + value % 8);
  header.replace(offset, digits.size(), digits);
}

// Lays out a 512-byte header: the name cut to 100 bytes, mode 0644, the size, a zero time, the
// typeflag at byte 156, the link name at 157 and the GNU magic at 257.
std::string header_block(const std::string& name, char type, std::uint64_t size, const std::string& link = "") {
  std::string header(512, '\0');
  header.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
  put_octal(header, 100, 8, 0644);
  put_octal(header, 124, 12, size);
  put_octal(header, 136, 12, 0);
  header[156] = type;
  header.replace(157, link.size(), link);
  header.replace(257, 8, std::string("ustar  \0", 8));
  std::uint64_t sum = 0;
  // The checksum is the byte sum of the header, taken while its own 8-byte field holds spaces, as
  // tar defines it.
  header.replace(148, 8, "        ");
  for (const char c : header) sum += static_cast<unsigned char>(c);
  put_octal(header, 148, 7, sum);
  return header;
}

std::string padded(std::string bytes) {
  // Rounds up to whole 512-byte blocks: 1500 bytes become 1536, and empty data adds nothing.
  bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  return bytes;
}

std::string tar(const std::vector<Entry>& entries, bool end_blocks = true) {
  std::string archive;
  for (const Entry& entry : entries) {
    // A name over 100 bytes is preceded by a ././@LongLink record of type 'L', whose data is the
    // full name with a closing NUL.
    if (entry.name.size() > 100)
      archive += header_block("././@LongLink", 'L', entry.name.size() + 1) + padded(entry.name + '\0');
    archive += header_block(entry.name, entry.type, entry.data.size(), entry.link) + padded(entry.data);
  }
  // Two zero blocks mark the end; leaving them out lets a test build an archive that stops early.
  if (end_blocks) archive += std::string(1024, '\0');
  return archive;
}

std::string zstd(const std::string& bytes) {
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  // Compresses at level 9, then cuts the frame to the size ZSTD_compress reports.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 9));
  return frame;
}

std::string digest_of(const std::string& layer) { return "sha256:" + sha256_hex(layer); }

// The whole layer at once, declared with `declared_size` (its own size when
// none is given).
UnpackedSite unpack_layer(const std::string& layer, const std::string& digest, const fs::path& root,
                          const UnpackLimits& limits, std::optional<std::uint64_t> declared_size = std::nullopt) {
  LayerUnpacker unpacker(root, SiteLayer{digest, declared_size.value_or(layer.size())}, limits);
  unpacker.feed(layer);
  return unpacker.finish();
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The site folder sits one level down, so that anything escaping it lands
// in the test's own folder, where it can be looked for.
struct Unpacking {
  testing::TempFolder temp;
  fs::path root = temp.path() / "site";
  Unpacking() { fs::create_directory(root); }

  // Every path that exists outside the site folder.
  std::vector<std::string> escaped() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
      const std::string relative = entry.path().lexically_relative(temp.path()).generic_string();
      if (relative != "site" && !relative.starts_with("site/")) found.push_back(relative);
    }
    return found;
  }
};

TEST(SiteLayer, UnpacksFilesFoldersLinksAndLongNamesWithTheirDigests) {
  // 5 + 120 + 4 = 129 bytes, more than the 100-byte name field, so this name needs a long-name
  // record.
  const std::string long_name = "deep/" + std::string(120, 'n') + ".txt";
  const std::string archive = tar({{"index.html", '0', "<h1>hi</h1>", ""},
                                   {"assets/", '5', "", ""},
                                   {"assets/app.css", '0', std::string(1500, 'c'), ""},
                                   {"./empty.txt", '0', "", ""},
                                   {long_name, '0', "long", ""},
                                   {"assets/latest.css", '2', "", "app.css"},
                                   {"home", '2', "", "assets/../index.html"}});
  const std::string layer = zstd(archive);
  Unpacking site;
  // Fed in small uneven pieces, as a network delivers it.
  LayerUnpacker unpacker(site.root, SiteLayer{digest_of(layer), layer.size()});
  // A new piece starts every 7 bytes, so the pieces split headers, blocks and the zstd frame at
  // arbitrary points.
  for (std::size_t at = 0; at < layer.size(); at += 7) unpacker.feed(std::string_view(layer).substr(at, 7));
  const UnpackedSite unpacked = unpacker.finish();

  EXPECT_EQ(read(site.root / "index.html"), "<h1>hi</h1>");
  EXPECT_EQ(read(site.root / "assets/app.css"), std::string(1500, 'c'));
  EXPECT_EQ(read(site.root / long_name), "long");
  EXPECT_EQ(read(site.root / "assets/latest.css"), std::string(1500, 'c'));
  // home points through assets/.. back to index.html, which stays inside the site, so it is kept
  // as a link.
  EXPECT_EQ(read(site.root / "home"), "<h1>hi</h1>");
  EXPECT_TRUE(fs::is_symlink(site.root / "home"));
  // Only regular file data counts: 11 + 1500 + 0 + 4 bytes. Folders and links add nothing.
  EXPECT_EQ(unpacked.bytes, 11u + 1500u + 4u);
  // Only the four regular files have digests, and ./empty.txt is keyed without its ./ prefix.
  EXPECT_EQ(unpacked.file_digests.size(), 4u);
  EXPECT_EQ(unpacked.file_digests.at("index.html"), sha256_hex("<h1>hi</h1>"));
  EXPECT_EQ(unpacked.file_digests.at("empty.txt"), sha256_hex(""));
  EXPECT_EQ(unpacked.file_digests.at(long_name), sha256_hex("long"));
}

// what names the case in the trace; refusal is a phrase that the UnpackError message must contain.
struct HostileLayer {
  const char* what;
  std::string layer;
  std::string digest;  // empty: the layer's own
  const char* refusal;
  UnpackLimits limits{};
  std::optional<std::uint64_t> declared_size{};  // absent: the layer's own
};

std::vector<HostileLayer> hostile_layers() {
  const std::string good = zstd(tar({{"a.txt", '0', "a", ""}}));
  // Changing the first name byte after the checksum was computed leaves the stored checksum wrong.
  std::string bad_checksum = tar({{"a.txt", '0', "a", ""}});
  bad_checksum[0] = 'b';
  // The 2000-byte file needs a header and four data blocks. Cutting to 1024 bytes keeps the header
  // and one block, with no end blocks.
  std::string truncated_tar = tar({{"a.txt", '0', std::string(2000, 'a'), ""}}, false);
  truncated_tar.resize(1024);
  UnpackLimits few_entries;
  few_entries.max_entries = 2;
  UnpackLimits few_bytes;
  few_bytes.max_unpacked_bytes = 10;
  UnpackLimits small_layer;
  small_layer.max_layer_bytes = 8;
  // Each long name is a record of its own, so two long-named files make four entries against a
  // limit of two. The last three cases differ in declared size: the layer's own size; 8 while the
  // real layer is larger; and 9 for an empty layer, which is refused for its size, whereas the
  // plain empty layer is refused as truncated.
  return {
      {"an absolute path", zstd(tar({{"/tmp/owned", '0', "x", ""}})), "", "absolute path", {}},
      {"a path climbing out", zstd(tar({{"../owned", '0', "x", ""}})), "", "climbs out", {}},
      {"a path climbing out from inside", zstd(tar({{"a/../../owned", '0', "x", ""}})), "", "climbs out", {}},
      {"a link to an absolute path", zstd(tar({{"etc", '2', "", "/etc"}})), "", "points outside the site", {}},
      {"a link climbing out", zstd(tar({{"a/up", '2', "", "../../.."}})), "", "points outside the site", {}},
      {"a link that escapes through another link",
       zstd(tar({{"here", '2', "", "."}, {"sub/", '5', "", ""}, {"sub/out", '2', "", "../here/../owned"}})),
       "",
       "resolves outside the site",
       {}},
      {"a link loop", zstd(tar({{"a", '2', "", "b"}, {"b", '2', "", "a"}})), "", "loops", {}},
      {"a file written through a linked folder",
       zstd(tar({{"real/", '5', "", ""}, {"alias", '2', "", "real"}, {"alias/x.txt", '0', "x", ""}})),
       "",
       "through the symbolic link alias",
       {}},
      {"a file written over a link",
       zstd(tar({{"a.txt", '2', "", "b.txt"}, {"a.txt", '0', "x", ""}})),
       "",
       "appears twice",
       {}},
      {"a character device", zstd(tar({{"null", '3', "", ""}})), "", "character device", {}},
      {"a block device", zstd(tar({{"disk", '4', "", ""}})), "", "block device", {}},
      {"a FIFO", zstd(tar({{"pipe", '6', "", ""}})), "", "FIFO", {}},
      {"a hard link", zstd(tar({{"a.txt", '0', "a", ""}, {"b.txt", '1', "", "a.txt"}})), "", "hard link", {}},
      {"a truncated frame", good.substr(0, good.size() - 4), "", "truncated", {}},
      {"an empty layer", "", "", "truncated", {}},
      {"bytes that are not zstd", "not a zstd frame at all", "", "not a valid zstd frame", {}},
      {"a digest mismatch", good, digest_of("something else"), "not the sha256:", {}},
      {"a broken header checksum", zstd(bad_checksum), "", "checksum", {}},
      {"an archive cut inside a file", zstd(truncated_tar), "", "ends inside the entry a.txt", {}},
      {"data after the end blocks",
       zstd(tar({{"a.txt", '0', "a", ""}}) + header_block("b.txt", '0', 0)),
       "",
       "after its end",
       {}},
      {"a folder that carries data", zstd(tar({{"docs/", '5', std::string(600, 'x'), ""}})), "", "carries data", {}},
      {"endless zeros after the end",
       zstd(tar({{"a.txt", '0', "a", ""}}) + std::string(100 * 1024, '\0')),
       "",
       "too long after its end",
       {}},
      {"long-name records without end",
       zstd(tar({{std::string(150, 'a'), '0', "", ""}, {std::string(150, 'b'), '0', "", ""}})), "",
       "more than 2 entries", few_entries},
      {"too many entries", zstd(tar({{"a", '0', "", ""}, {"b", '0', "", ""}, {"c", '0', "", ""}})), "",
       "more than 2 entries", few_entries},
      {"too many bytes", zstd(tar({{"a", '0', "12345", ""}, {"b", '0', "678901", ""}})), "", "more than 10 bytes",
       few_bytes},
      {"a layer too large", good, "", "larger than 8 bytes", small_layer},
      {"a layer that grows past the limit as it arrives", good, "", "larger than 8 bytes", small_layer, 8},
      {"a layer declared too large, refused before any byte", "", "", "larger than 8 bytes", small_layer, 9},
  };
}

TEST(SiteLayer, RefusesHostileLayersWithoutWritingOutsideTheRoot) {
  for (const HostileLayer& hostile : hostile_layers()) {
    SCOPED_TRACE(hostile.what);
    Unpacking site;
    // Only the digest-mismatch case gives a digest; every other case uses the layer's own.
    const std::string digest = hostile.digest.empty() ? digest_of(hostile.layer) : hostile.digest;
    try {
      unpack_layer(hostile.layer, digest, site.root, hostile.limits, hostile.declared_size);
      // Reaching this line means the layer was accepted, which every case must prevent.
      ADD_FAILURE() << "unpacked";
    } catch (const UnpackError& refusal) {
      EXPECT_NE(std::string(refusal.what()).find(hostile.refusal), std::string::npos) << refusal.what();
    }
    // Checked after the refusal as well: a layer refused partway must still leave nothing outside
    // the site folder.
    EXPECT_EQ(site.escaped(), std::vector<std::string>{});
  }
}

TEST(SiteLayer, RecognisesSiteManifestsAndRefusesMalformedOnes) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  const Json site = Json::parse(R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",
    "artifactType":"application/vnd.tovak.static-site.v1",
    "config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2},
    "layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+zstd","digest":")" +
                                digest + R"(","size":1234}]})");
  const auto layer = site_layer_of(site);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->digest, digest);
  EXPECT_EQ(layer->size, 1234u);

  const Json container = Json::parse(R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",
    "config":{"mediaType":"application/vnd.oci.image.config.v1+json"},"layers":[]})");
  // A manifest without the site artifact type gives no layer rather than an error, and so does a
  // value that is not an object.
  EXPECT_FALSE(site_layer_of(container));
  EXPECT_FALSE(site_layer_of(Json("not an object")));

  // Each entry rewrites one field of the site manifest through a JSON pointer. artifactType still
  // marks the manifest as a site, so each change is refused instead of passed over: no layers, a
  // gzip layer, uppercase hex, a non-sha256 algorithm, a negative size, an image config or a
  // Docker media type.
  const std::vector<std::pair<const char*, Json>> malformed{
      {"/layers", Json::array()},
      {"/layers/0/mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
      {"/layers/0/digest", "sha256:ABC"},
      {"/layers/0/digest", "md5:" + std::string(64, 'a')},
      {"/layers/0/size", -1},
      {"/config/mediaType", "application/vnd.oci.image.config.v1+json"},
      {"/mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
  };
  for (const auto& [pointer, value] : malformed) {
    // Each case starts from a fresh copy, so only one field differs.
    Json broken = site;
    broken[Json::json_pointer(pointer)] = value;
    EXPECT_THROW(site_layer_of(broken), UnpackError) << pointer << " = " << value;
  }
}

}  // namespace
}  // namespace platform
