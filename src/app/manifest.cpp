#include "app/manifest.hpp"

#include <toml++/toml.h>

#include "core/cli_error.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace tovak::app {

namespace {

[[noreturn]] void invalid(const std::string& cause) { throw CliError::usage("invalid app.toml: " + cause); }

std::string position(const toml::source_region& where) {
  return " (line " + std::to_string(where.begin.line) + ", column " + std::to_string(where.begin.column) + ")";
}

std::string_view type_phrase(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// Typed reads of one table's members. Members the record does not declare are
// never looked at, so a misspelt key costs the user that one value and not the
// whole manifest. A table that is absent reads as empty.
class TableReader {
 public:
  TableReader(const toml::table* table, std::string path) : table_(table), path_(std::move(path)) {}

  std::optional<std::string> text(std::string_view key) const {
    const toml::node* node = member(key);
    if (node == nullptr) return std::nullopt;
    if (const auto* value = node->as_string()) return value->get();
    wrong_type(key, "a string", *node);
  }

  std::optional<std::int64_t> integer(std::string_view key) const {
    const toml::node* node = member(key);
    if (node == nullptr) return std::nullopt;
    if (const auto* value = node->as_integer()) return value->get();
    wrong_type(key, "an integer", *node);
  }

  std::optional<bool> boolean(std::string_view key) const {
    const toml::node* node = member(key);
    if (node == nullptr) return std::nullopt;
    if (const auto* value = node->as_boolean()) return value->get();
    wrong_type(key, "a boolean", *node);
  }

  std::optional<std::vector<std::string>> texts(std::string_view key) const {
    const toml::node* node = member(key);
    if (node == nullptr) return std::nullopt;
    const auto* array = node->as_array();
    if (array == nullptr) wrong_type(key, "an array of strings", *node);
    std::vector<std::string> values;
    for (const toml::node& element : *array) {
      const auto* value = element.as_string();
      if (value == nullptr) wrong_type(key, "an array of strings", element);
      values.push_back(value->get());
    }
    return values;
  }

  // Every member, each of which must be a string.
  std::map<std::string, std::string> text_map() const {
    std::map<std::string, std::string> values;
    if (table_ == nullptr) return values;
    for (const auto& [key, node] : *table_) {
      const auto* value = node.as_string();
      if (value == nullptr) wrong_type(key.str(), "a string", node);
      values.emplace(key.str(), value->get());
    }
    return values;
  }

  TableReader table(std::string_view key) const {
    const toml::node* node = member(key);
    if (node == nullptr) return {nullptr, key_path(key)};
    const auto* table = node->as_table();
    if (table == nullptr) wrong_type(key, "a table", *node);
    return {table, key_path(key)};
  }

 private:
  const toml::node* member(std::string_view key) const { return table_ == nullptr ? nullptr : table_->get(key); }

  std::string key_path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  [[noreturn]] void wrong_type(std::string_view key, std::string_view expected, const toml::node& found) const {
    invalid("`" + key_path(key) + "` must be " + std::string(expected) + ", found " + std::string(type_phrase(found)) +
            position(found.source()));
  }

  const toml::table* table_;
  std::string path_;
};

toml::table parse_document(std::string_view text) {
  try {
    return toml::parse(text, std::string_view(app_toml_path()));
  } catch (const toml::parse_error& failure) {
    invalid(std::string(failure.description()) + position(failure.source()));
  }
}

}  // namespace

const char* app_toml_path() { return "app.toml"; }

std::string kind_default() { return "web"; }

AppToml parse_app_toml(std::string_view text) {
  const toml::table document = parse_document(text);
  const TableReader root(&document, "");

  AppToml manifest;
  auto app = root.text("app");
  if (!app) invalid("missing field `app`");
  manifest.app = std::move(*app);
  manifest.project = root.text("project");
  manifest.kind = root.text("kind").value_or(kind_default());

  manifest.deploy.image = root.table("deploy").text("image");

  const TableReader http = root.table("http");
  manifest.http.port = http.integer("port");
  const TableReader checks = http.table("checks");
  manifest.http.checks.path = checks.text("path");
  manifest.http.checks.interval = checks.text("interval");
  manifest.http.checks.timeout = checks.text("timeout");

  manifest.env = root.table("env").text_map();

  const TableReader scale = root.table("scale");
  manifest.scale.replicas = scale.integer("replicas");
  manifest.scale.size = scale.text("size");

  const TableReader network = root.table("network");
  manifest.network.network = network.text("network");
  manifest.network.security_groups = network.texts("security_groups");

  const TableReader cron = root.table("cron");
  manifest.cron.schedule = cron.text("schedule");
  manifest.cron.command = cron.texts("command");

  const TableReader site = root.table("static");
  manifest.static_site.dir = site.text("dir");
  manifest.static_site.spa = site.boolean("spa").value_or(false);
  manifest.static_site.not_found = site.text("not_found");
  manifest.static_site.immutable = site.texts("immutable");
  return manifest;
}

AppToml load_app_toml() {
  // Why the file could not be read does not help the user: the fix is the same.
  const auto text = read_text_file(app_toml_path());
  if (!text || !is_valid_utf8(*text)) {
    throw CliError::not_found(std::string("no ") + app_toml_path() + " in the current directory (run `tovak init`)");
  }
  return parse_app_toml(*text);
}

std::optional<AppToml> load_optional_app_toml() {
  try {
    return load_app_toml();
  } catch (const CliError&) {
    return std::nullopt;
  }
}

}  // namespace tovak::app
