// The published JSON Schemas (build/schemas) against the code that prints
// what they describe: a schema for every command of the table, the failure
// codes of the exit table, the members of the NDJSON log row. What each
// command prints is checked line by line in the command tests' schema check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "core/exit.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "logs/render.hpp"

namespace tovak {
namespace {

namespace fs = std::filesystem;

Json published(const std::string& name) {
  const fs::path file = fs::path(TOVAK_SCHEMA_DIR) / (name + ".schema.json");
  const auto text = read_text_file(file);
  if (!text) throw std::runtime_error("cannot read " + file.string());
  return Json::parse(*text);
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Hidden commands speak other protocols (docker's credential helper) and print no envelopes.
TEST(PublishedSchemas, EveryCommandHasOneWithItsVersionedId) {
  std::size_t commands = 0;
  for (const cli::CommandDescription& command : cli::command_descriptions()) {
    if (command.listing == cli::Listing::hidden) continue;
    ++commands;
    const std::string name(command.name);
    const Json schema = published(name);
    EXPECT_EQ(schema["$id"], std::string(TOVAK_SCHEMA_BASE_URI) + name + ".schema.json");
    EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(schema["title"], "tovak " + name + " --json");
  }
  EXPECT_EQ(commands, 28u);  // the 27 commands `docs` lists, and pg
}

TEST(PublishedSchemas, FailureCodesAreTheExitTable) {
  const Json code = published("failure")["$defs"]["code"];
  std::vector<std::string> slugs;
  for (int value = 0; value <= exit_status(Exit::Budget); ++value) {
    const std::string name(slug(static_cast<Exit>(value)));
    slugs.push_back(name);
    EXPECT_EQ(code["x-exitCodes"][name], value) << name;
  }
  EXPECT_EQ(code["enum"], Json(slugs));
  EXPECT_EQ(code["x-exitCodes"].size(), slugs.size());
}

TEST(PublishedSchemas, TheLogRowHasTheMembersOfTheRowAndOfItsSchema) {
  const Json row = published("log-row");
  std::string printed;
  logs::json_row("{}", printed);
  const std::vector<std::string> members = keys_of(Json::parse(printed));
  EXPECT_THAT(keys_of(row["properties"]), ::testing::ElementsAreArray(members));
  EXPECT_THAT(row["required"].get<std::vector<std::string>>(), ::testing::UnorderedElementsAreArray(members));
  EXPECT_EQ(keys_of(logs::row_schema()["properties"]), members);
}

}  // namespace
}  // namespace tovak
