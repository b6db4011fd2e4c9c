/*
 * Runs the `secrets` subcommands as a read-modify-write of one project secret named "app-{app}".
 * open_target resolves project, app and the API connection once. Each change reads the whole
 * current map through the reveal call, edits it in memory, writes it back through write_secret,
 * and then hands off to finish_secret_change, which either reports the change as staged or
 * redeploys from the local manifest. The secret is found by name in the project's list, so each
 * step lists the secrets again.
 */
#include "resources/secrets.hpp"

#include <unistd.h>

#include <optional>

#include "app/context.hpp"
#include "app/spec.hpp"
#include "core/cli_error.hpp"
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tovak::resources {

namespace {

// Far above any real set of secrets; the bound keeps a runaway pipe from
// filling memory.
constexpr std::size_t kMaxImportBytes = 8 * 1024 * 1024;

std::string secrets_path(const std::string& project) { return "/v1/projects/" + urlencode(project) + "/secrets"; }

std::string secret_path(const std::string& project, const std::string& id) {
  return secrets_path(project) + "/" + urlencode(id);
}

// The first project secret named `secret_name`, as listed, or null.
Json find_secret(const auth::Api& api, const std::string& project, const std::string& secret_name) {
  // The full list is fetched on every call; a change looks it up once in current_secret_map and
  // again in write_secret.
  const Json secrets = api.get(secrets_path(project));
  for (const Json& secret : json_read::array_at(secrets, "")) {
    if (json_read::string_at(secret, "/spec/name") == secret_name) return secret;
  }
  return nullptr;
}

std::optional<std::string> secret_id(const auth::Api& api, const std::string& project, const std::string& secret_name) {
  // When find_secret returns null the lookup yields no value, which callers read as "the secret
  // does not exist yet".
  return json_read::string_at(find_secret(api, project, secret_name), "/metadata/id");
}

struct Target {
  std::string project;
  std::string app;
  auth::Api api;
  std::string secret_name;
};

Target open_target(const GlobalOptions& options) {
  const auto manifest = app::load_optional_app_toml();
  // With no app.toml a null manifest is passed, so project and app must then come from the
  // options.
  const app::AppToml* loaded = manifest ? &*manifest : nullptr;
  std::string project = app::resolve_project(options, loaded);
  std::string app = app::resolve_app(options, loaded);
  auth::Api api = auth::Api::connect(options);
  // The name depends only on the app: app "web" uses the secret "app-web".
  std::string secret_name = "app-" + app;
  return {std::move(project), std::move(app), std::move(api), std::move(secret_name)};
}

void list_keys(const Target& target, const Output& out) {
  const Json secret = find_secret(target.api, target.project, target.secret_name);
  const Json* keys = json_read::find(secret, "/spec/keys");
  const Json listed = keys != nullptr ? *keys : Json::array();
  // A non-string key prints as an empty line but is kept unchanged in the JSON payload.
  for (const Json& key : json_read::array_at(listed, "")) out.line(key.is_string() ? key.get<std::string>() : "");
  out.success(Json{{"app", target.app}, {"keys", listed}});
}

void set_pairs(const Target& target, const Output& out, const secrets_cmd::Set& args) {
  SecretMap map = current_secret_map(target.api, target.project, target.secret_name);
  // Pairs apply in order, so a repeated key keeps its last value. The split is at the first '=',
  // so "A=b=c" sets A to "b=c" and "A=" sets an empty value. A bad pair throws before anything is
  // written.
  for (const std::string& pair : args.pairs) {
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) throw CliError::usage("bad KEY=VALUE: '" + pair + "'");
    map.insert_or_assign(pair.substr(0, equals), pair.substr(equals + 1));
  }
  write_secret(target.api, target.project, target.secret_name, map);
  finish_secret_change(target.api, target.project, target.app, args.stage, out,
                       "set " + std::to_string(args.pairs.size()) + " key(s)");
}

void unset_key(const Target& target, const Output& out, const secrets_cmd::Unset& args) {
  SecretMap map = current_secret_map(target.api, target.project, target.secret_name);
  // erase returns how many keys it removed, so zero means the key was absent and nothing is
  // written.
  if (map.erase(args.key) == 0) throw CliError::not_found("no such secret key '" + args.key + "'");
  write_secret(target.api, target.project, target.secret_name, map);
  finish_secret_change(target.api, target.project, target.app, args.stage, out, "unset '" + args.key + "'");
}

void import_lines(const Target& target, const Output& out, const secrets_cmd::Import& args) {
  // Someone at a terminal would otherwise wait on a silent command.
  if (::isatty(STDIN_FILENO) == 1) out.note("Reading KEY=VALUE lines from standard input — Ctrl-D to finish");
  std::string input;
  try {
    // Read failures, including input over kMaxImportBytes if read_all_from reports that as
    // IoError, become a failure error before any request is made.
    input = read_all_from(STDIN_FILENO, kMaxImportBytes);
  } catch (const IoError& failure) {
    throw CliError::failure(std::string("cannot read standard input: ") + failure.what());
  }
  if (!is_valid_utf8(input)) throw CliError::failure("stream did not contain valid UTF-8");
  SecretMap map = current_secret_map(target.api, target.project, target.secret_name);
  const auto pairs = parse_env_lines(input);
  // Imported keys override existing ones and keys absent from the input survive, so an import
  // never deletes a key.
  for (const auto& [key, value] : pairs) map.insert_or_assign(key, value);
  write_secret(target.api, target.project, target.secret_name, map);
  finish_secret_change(target.api, target.project, target.app, args.stage, out,
                       "imported " + std::to_string(pairs.size()) + " key(s)");
}

// Leading and trailing double quotes are stripped independently: "\"\"a\"\"" gives "a", and "\"a"
// also gives "a". Single quotes are kept.
std::string_view strip_quotes(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env_lines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    // When no newline remains, the last line is the whole rest of the text, so a file without a
    // final newline still yields its last pair.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Dropping one '\r' accepts CRLF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    // Unlike `secrets set`, a line without '=' is skipped silently instead of being rejected.
    if (equals == std::string_view::npos) continue;
    // Key and value are trimmed, and the value is trimmed again after the quotes go: `  K = "v" `
    // yields ("K", "v").
    pairs.emplace_back(std::string(trim(line.substr(0, equals))),
                       std::string(strip_quotes(trim(line.substr(equals + 1)))));
  }
  return pairs;
}

SecretMap current_secret_map(const auth::Api& api, const std::string& project, const std::string& secret_name) {
  const auto id = secret_id(api, project, secret_name);
  // When no secret exists yet the map starts empty, so the first set creates the secret.
  if (!id) return {};
  const Json revealed = api.post(secret_path(project, *id) + "/reveal", Json::object());
  // The map is written back whole, so one we could not read fully must stop
  // the change: every key it missed would be deleted.
  const Json* data = json_read::find(revealed, "/data");
  if (data == nullptr || !data->is_object()) {
    throw CliError::failure("bad response: the revealed secret has no `data` object");
  }
  SecretMap map;
  for (const auto& [key, value] : data->items()) {
    if (!value.is_string()) {
      throw CliError::failure("bad response: the value of secret key '" + key + "' is not a string");
    }
    map[key] = value.get<std::string>();
  }
  return map;
}

void write_secret(const auth::Api& api, const std::string& project, const std::string& secret_name,
                  const SecretMap& map) {
  const auto id = secret_id(api, project, secret_name);
  const Json data(map);
  // Four cases. A non-empty map with no secret creates one under its name. A non-empty map with an
  // existing secret patches it with the whole map. An empty map with an existing secret deletes
  // it, so unsetting the last key removes the secret. An empty map with no secret sends nothing.
  if (!map.empty() && !id) {
    api.post(secrets_path(project), Json{{"spec", {{"data", data}, {"name", secret_name}}}});
  } else if (!map.empty()) {
    api.patch(secret_path(project, *id), Json{{"spec", {{"data", data}}}});
  } else if (id) {
    api.del(secret_path(project, *id));
  }
}

void finish_secret_change(const auth::Api& api, const std::string& project, const std::string& app, bool stage,
                          const Output& out, const std::string& what) {
  // Staging makes no further request; the written secret waits for the next deploy.
  if (stage) {
    out.line("✓ Secrets " + what + " (staged — deploy to apply).");
    out.success(Json{{"app", app}, {"staged", true}});
    return;
  }
  // Redeploys only when an app.toml is found; the full deploy spec is posted to the project's apps
  // collection.
  if (const auto manifest = app::load_optional_app_toml()) {
    api.post(app::apps_path(project), app::deploy_spec(*manifest, std::nullopt));
    out.line("✓ Secrets " + what + "; redeploying.");
  } else {
    out.line("✓ Secrets " + what + ". Run `tovak deploy` to roll the change out.");
  }
  // Both unstaged paths report applied, even when the manifest is missing and nothing was
  // redeployed.
  out.success(Json{{"app", app}, {"applied", true}});
}

void cmd_secrets(const GlobalOptions& options, const Output& out, const cmd::Secrets& args) {
  const Target target = open_target(options);
  std::visit(
      [&](const auto& sub) {
        using Sub = std::decay_t<decltype(sub)>;
        // The final else takes every remaining alternative as Import, so a new subcommand needs
        // its own branch here.
        if constexpr (std::is_same_v<Sub, secrets_cmd::List>)
          list_keys(target, out);
        else if constexpr (std::is_same_v<Sub, secrets_cmd::Set>)
          set_pairs(target, out, sub);
        else if constexpr (std::is_same_v<Sub, secrets_cmd::Unset>)
          unset_key(target, out, sub);
        else
          import_lines(target, out, sub);
      },
      args.cmd);
}

}  // namespace tovak::resources
