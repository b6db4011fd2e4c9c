// Build-time maker of the published JSON Schemas, from their sources: the
// *.schema.json files beside the code that prints each command's output.
// Every schema gets its versioned `$id`, and every file it refers to by `$ref`
// (and those that file refers to) is embedded under `$defs` with its own
// `$id`, so each published file is whole: any draft 2020-12 validator uses it
// on its own, without fetching anything. Prints nothing unless it fails. Not
// installed.
//
//   bundle_schemas OUTPUT_DIR BASE_URI SOURCE...
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/files.hpp"
#include "core/json.hpp"

namespace {

using tovak::Json;
namespace fs = std::filesystem;

constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";
constexpr std::string_view kSuffix = ".schema.json";

// The files a schema refers to: the part of each `$ref` before its fragment.
void collect_references(const Json& schema, std::set<std::string>& files) {
  if (schema.is_object()) {
    const auto ref = schema.find("$ref");
    if (ref != schema.end() && ref->is_string()) {
      const std::string target = ref->get<std::string>();
      const std::string file = target.substr(0, target.find('#'));
      if (!file.empty()) files.insert(file);
    }
  }
  if (schema.is_structured()) {
    for (const Json& member : schema) collect_references(member, files);
  }
}

std::map<std::string, Json> load_sources(int count, char** paths) {
  std::map<std::string, Json> sources;
  for (int i = 0; i < count; ++i) {
    const fs::path path = paths[i];
    const std::string name = path.filename().string();
    if (!name.ends_with(kSuffix)) throw std::runtime_error(path.string() + ": not a *.schema.json file");
    const auto text = tovak::read_text_file(path);
    if (!text) throw std::runtime_error("cannot read " + path.string());
    tovak::JsonParse parsed = tovak::parse_json(*text);
    if (!parsed.value || !parsed.value->is_object()) {
      throw std::runtime_error(path.string() + ": not a JSON object: " + parsed.error);
    }
    if (parsed.value->value("$schema", "") != kDialect) {
      throw std::runtime_error(path.string() + ": $schema must be " + std::string(kDialect));
    }
    // The build gives every schema its versioned identifier.
    if (parsed.value->contains("$id")) throw std::runtime_error(path.string() + ": $id is set by the build");
    if (!sources.emplace(name, std::move(*parsed.value)).second) {
      throw std::runtime_error(path.string() + ": a second schema named " + name);
    }
  }
  return sources;
}

Json with_id(Json schema, const std::string& base_uri, const std::string& name) {
  schema["$id"] = base_uri + name;
  return schema;
}

Json bundle(const std::string& name, const std::map<std::string, Json>& sources, const std::string& base_uri) {
  Json bundled = with_id(sources.at(name), base_uri, name);
  std::set<std::string> embedded{name};
  std::deque<std::string> pending{name};
  while (!pending.empty()) {
    const std::string referrer = std::move(pending.front());
    pending.pop_front();
    std::set<std::string> references;
    collect_references(sources.at(referrer), references);
    for (const std::string& file : references) {
      if (!embedded.insert(file).second) continue;
      const auto source = sources.find(file);
      if (source == sources.end()) throw std::runtime_error(referrer + " refers to " + file + ", which is not listed");
      if (bundled["$defs"].contains(file)) throw std::runtime_error(name + " has a $defs entry named " + file);
      bundled["$defs"][file] = with_id(source->second, base_uri, file);
      pending.push_back(file);
    }
  }
  return bundled;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bundle_schemas OUTPUT_DIR BASE_URI SOURCE...\n";
    return 2;
  }
  try {
    const fs::path folder = argv[1];
    const std::string base_uri = argv[2];
    const auto sources = load_sources(argc - 3, argv + 3);
    for (const auto& [name, source] : sources) {
      tovak::write_text_file(folder / name, tovak::pretty_json(bundle(name, sources, base_uri)) + "\n");
    }
  } catch (const std::exception& failure) {
    std::cerr << "bundle_schemas: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
