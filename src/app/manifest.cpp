#include "app/manifest.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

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
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// "parent.key", or "key" at the top.
std::string joined_path(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// The keys the reads asked for, as dotted paths, and the tables read whole
// ([env]): together, every key the record declares.
struct DeclaredKeys {
  std::set<std::string> keys;
  std::set<std::string> open_tables;
};

// Typed reads of one table's members. Members the record does not declare are
// never looked at, so a misspelt key costs the user that one value and not the
// whole manifest. A table that is absent reads as empty. Every read records
// the key it asked for, so the keys no read declares can be reported.
class TableReader {
 public:
  TableReader(const toml::table* table, std::string path, DeclaredKeys& declared)
      : table_(table), path_(std::move(path)), declared_(declared) {}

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
    declared_.open_tables.insert(path_);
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
    if (node == nullptr) return {nullptr, key_path(key), declared_};
    const auto* table = node->as_table();
    if (table == nullptr) wrong_type(key, "a table", *node);
    return {table, key_path(key), declared_};
  }

 private:
  const toml::node* member(std::string_view key) const {
    declared_.keys.insert(key_path(key));
    return table_ == nullptr ? nullptr : table_->get(key);
  }

  std::string key_path(std::string_view key) const { return joined_path(path_, key); }

  [[noreturn]] void wrong_type(std::string_view key, std::string_view expected, const toml::node& found) const {
    invalid("`" + key_path(key) + "` must be " + std::string(expected) + ", found " + std::string(type_phrase(found)) +
            position(found.source()));
  }

  const toml::table* table_;
  std::string path_;
  DeclaredKeys& declared_;
};

// Keys of `table` (at `path`) that no read declared, in key order; a table
// that is itself undeclared is reported as one key and not entered.
void collect_undeclared(const toml::table& table, const std::string& path, const std::string& shown_path,
                        const DeclaredKeys& declared, std::vector<UndeclaredKey>& found) {
  for (const auto& [key, node] : table) {
    const std::string key_path = joined_path(path, key.str());
    const std::string shown = joined_path(shown_path, toml_key(key.str()));
    if (!declared.keys.contains(key_path)) {
      std::vector<std::string> siblings;
      for (const std::string& candidate : declared.keys) {
        const std::size_t dot = candidate.rfind('.');
        const std::string parent = dot == std::string::npos ? "" : candidate.substr(0, dot);
        if (parent == path) siblings.push_back(dot == std::string::npos ? candidate : candidate.substr(dot + 1));
      }
      const auto nearest = closest_match(key.str(), siblings);
      found.push_back({shown, nearest ? std::optional(joined_path(shown_path, *nearest)) : std::nullopt});
      continue;
    }
    if (const auto* inner = node.as_table(); inner != nullptr && !declared.open_tables.contains(key_path)) {
      collect_undeclared(*inner, key_path, shown, declared, found);
    }
  }
}

// toml++ 3.3 asks whether a character is whitespace in many places (between
// tokens, after a multi-line string's line-ending backslash, while it records
// a value's text for a message), and its table has no answer for U+00A1 to
// U+0499, U+2C5E to U+3057 (but U+3000) and U+FB26 to U+FEFE: it reaches
// __builtin_unreachable and the parse is undefined. So the reader never gets
// such a character: in a string it becomes the escape \uXXXX (a literal
// string becomes the basic string of the same value), in a comment `?`, and
// anywhere else, where no non-ASCII character is valid TOML, it is refused.
bool breaks_the_reader(char32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) || (c >= 0xFB26 && c <= 0xFEFE);
}

class ReadableToml {
 public:
  explicit ReadableToml(std::string_view text) : text_(text) { out_.reserve(text.size()); }

  std::string text() && {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '#') {
        comment();
      } else if (starts("\"\"\"")) {
        string(R"(""")", true);
      } else if (starts("'''")) {
        string("'''", false);
      } else if (c == '"') {
        string("\"", true);
      } else if (c == '\'') {
        string("'", false);
      } else {
        const std::size_t line = line_, column = column_;
        const Character next = take();
        if (breaks_the_reader(next.code)) refuse("unexpected character", next.code, line, column);
        out_ += next.bytes;
      }
    }
    return std::move(out_);
  }

 private:
  struct Character {
    char32_t code;
    std::string_view bytes;
  };

  bool starts(std::string_view prefix) const { return text_.substr(at_).starts_with(prefix); }

  // One character (a whole UTF-8 sequence), counting lines and columns.
  Character take() {
    const auto [code, length] = decode_at(text_, at_);
    const std::string_view bytes = text_.substr(at_, length);
    at_ += length;
    if (code == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    return {code, bytes};
  }

  [[noreturn]] static void refuse(std::string_view what, char32_t code, std::size_t line, std::size_t column) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(code));
    invalid(std::string(what) + " " + hex + " (line " + std::to_string(line) + ", column " + std::to_string(column) +
            ")");
  }

  static std::string escape(char32_t code) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(code));
    return escaped;
  }

  void comment() {
    while (at_ < text_.size() && text_[at_] != '\n') {
      const Character next = take();
      if (breaks_the_reader(next.code)) {
        out_ += '?';
      } else {
        out_ += next.bytes;
      }
    }
  }

  // A string from its opening delimiter to its closing one (a multi-line
  // string's closing quotes may follow one or two quotes of its content); a
  // single-line string the reader will find unterminated ends at the line.
  // A literal string holding a character to rewrite is written as the basic
  // string of the same value, its backslashes and quotes escaped.
  void string(std::string_view delimiter, bool basic) {
    const bool multi_line = delimiter.size() == 3;
    const char quote = delimiter[0];
    for (std::size_t i = 0; i < delimiter.size(); ++i) take();
    std::vector<Character> content;
    bool rewrite = false;
    bool closed = false;
    while (at_ < text_.size() && (multi_line || text_[at_] != '\n')) {
      if (starts(delimiter)) {
        for (std::size_t i = 0; i < delimiter.size(); ++i) take();
        for (int extra = 0; multi_line && extra < 2 && at_ < text_.size() && text_[at_] == quote; ++extra) {
          content.push_back(take());
        }
        closed = true;
        break;
      }
      content.push_back(take());
      rewrite = rewrite || breaks_the_reader(content.back().code);
      // An escape's character is never a delimiter; one that must be
      // rewritten is no valid escape either.
      if (basic && content.back().code == '\\' && at_ < text_.size()) {
        const std::size_t line = line_, column = column_;
        content.push_back(take());
        if (breaks_the_reader(content.back().code))
          refuse("invalid escape of character", content.back().code, line, column);
      }
    }
    const bool as_basic = basic || rewrite;
    const std::string written_delimiter = as_basic ? std::string(delimiter.size(), '"') : std::string(delimiter);
    out_ += written_delimiter;
    for (const Character& c : content) {
      if (breaks_the_reader(c.code)) {
        out_ += escape(c.code);
        continue;
      }
      if (!basic && rewrite && (c.code == '"' || c.code == '\\')) out_ += '\\';
      out_ += c.bytes;
    }
    if (closed) out_ += written_delimiter;
  }

  std::string_view text_;
  std::string out_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

toml::table parse_document(std::string_view text) {
  const std::string readable = ReadableToml(text).text();
  try {
    return toml::parse(readable, std::string_view(app_toml_path()));
  } catch (const toml::parse_error& failure) {
    invalid(std::string(failure.description()) + position(failure.source()));
  }
}

}  // namespace

std::string toml_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\f':
        quoted += "\\f";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        // C1 controls (U+0080 to U+009F) are two bytes, 0xC2 then 0x80 to 0x9F.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1) {
          const unsigned point = c1 ? static_cast<unsigned char>(text[++i]) : byte;
          quoted += "\\u00";
          quoted += kHex[point >> 4];
          quoted += kHex[point & 0x0F];
        } else {
          quoted += c;
        }
      }
    }
  }
  quoted += '"';
  return quoted;
}

std::string toml_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_string(key);
}

const char* app_toml_path() { return "app.toml"; }

std::string kind_default() { return "web"; }

ManifestReading read_manifest(std::string_view text) {
  const toml::table document = parse_document(text);
  DeclaredKeys declared;
  const TableReader root(&document, "", declared);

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

  std::vector<UndeclaredKey> undeclared;
  collect_undeclared(document, "", "", declared, undeclared);
  return {std::move(manifest), std::move(undeclared)};
}

AppToml parse_app_toml(std::string_view text) { return read_manifest(text).manifest; }

std::string undeclared_key_warning(const UndeclaredKey& key) {
  return "unknown key " + key.path + (key.nearest ? " — did you mean " + *key.nearest + "?" : "");
}

ManifestReading read_app_toml() {
  // Why the file could not be read does not help the user: the fix is the same.
  const auto text = read_text_file(app_toml_path());
  if (!text || !is_valid_utf8(*text)) {
    throw CliError::not_found(std::string("no ") + app_toml_path() + " in the current directory (run `tovak init`)");
  }
  return read_manifest(*text);
}

AppToml load_app_toml() { return read_app_toml().manifest; }

std::optional<AppToml> load_optional_app_toml() {
  try {
    return load_app_toml();
  } catch (const CliError&) {
    return std::nullopt;
  }
}

}  // namespace tovak::app
