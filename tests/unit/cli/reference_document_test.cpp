// The manifest schema `docs` publishes, held to the loader: an agent writing
// app.toml from it must never write a key the loader ignores or a kind the
// client does not know.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/manifest.hpp"
#include "cli/self_description.hpp"

namespace tovak::cli {
namespace {

// A TOML value of the schema's type word.
std::string sample_value(const std::string& type) {
  if (type == "int") return "1";
  if (type == "bool") return "true";
  if (type == "dur") return "\"10s\"";
  if (type == "cron") return "\"0 * * * *\"";
  if (type == "[string]") return "[\"a\"]";
  if (type == "map") return "{ KEY = \"v\" }";
  if (type == "string" || type == "string?") return "\"x\"";
  // An alternative of words: the last one.
  if (type.find('|') != std::string::npos) return "\"" + type.substr(type.rfind('|') + 1) + "\"";
  ADD_FAILURE() << "unknown type word " << type;
  return "\"\"";
}

// Scalars first, then one [table] per object, as TOML wants them.
std::string manifest_from(const Json& schema, const std::string& table) {
  std::string scalars;
  std::string tables;
  for (const auto& [key, type] : schema.items()) {
    if (type.is_object()) {
      tables += manifest_from(type, table.empty() ? key : table + "." + key);
    } else {
      scalars += key + " = " + sample_value(type.get<std::string>()) + "\n";
    }
  }
  return (table.empty() ? "" : "[" + table + "]\n") + scalars + tables;
}

TEST(ReferenceDocument, TheManifestSchemaNamesOnlyKeysTheLoaderReads) {
  const Json schema = reference_document().at("appToml");
  const std::string toml = manifest_from(schema, "");
  const app::ManifestReading reading = app::read_manifest(toml);
  EXPECT_THAT(reading.undeclared, ::testing::IsEmpty()) << toml;
  EXPECT_TRUE(reading.manifest.static_site.spa) << toml;
  EXPECT_EQ(reading.manifest.kind, "static");
}

TEST(ReferenceDocument, ListsEveryWorkloadKind) {
  std::string kinds;
  for (const auto kind : app::WORKLOAD_KINDS) kinds += (kinds.empty() ? "" : "|") + std::string(kind);
  EXPECT_EQ(reference_document().at("appToml").at("kind"), kinds);
}

}  // namespace
}  // namespace tovak::cli
