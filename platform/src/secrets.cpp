/*
 * Keeps each project's secrets as rows whose data column is a JSON object of string values keyed
 * by environment variable names. Calls by id first find the row through secret_row, which answers
 * 404 for an id outside the project; input is checked by checked_data before any write. Writes go
 * through put_secret or a plain UPDATE or DELETE by id. Replies come from secret_json, which lists
 * key names only unless values are asked for, as reveal_secret does.
 */
#include "secrets.hpp"

#include "crypto.hpp"
#include "store.hpp"

namespace platform {

namespace {

// Throws 422 when data is missing or not an object, a key is not an environment name, or a value
// is not a string; an empty object passes.
Json checked_data(const Json& spec) {
  if (!spec.contains("data") || !spec["data"].is_object()) throw ApiError(422, "`data` must be an object of strings");
  for (const auto& [key, value] : spec["data"].items()) {
    if (!is_env_name(key)) {
      throw ApiError(422, "secret key '" + key + "' is not an environment variable name (letters, digits, _)");
    }
    if (!value.is_string()) throw ApiError(422, "the value of " + key + " must be a string");
  }
  return spec["data"];
}

// Expects the columns id, name, data, created_at, updated_at, the order every SELECT here uses;
// keys come in the parsed object's order.
Json secret_json(const Statement& row, bool with_values) {
  const Json data = Json::parse(row.text(2));
  Json keys = Json::array();
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  Json secret{{"metadata",
               {{"id", row.text(0)}, {"createdAt", rfc3339(row.integer(3))}, {"updatedAt", rfc3339(row.integer(4))}}},
              {"spec", {{"name", row.text(1)}, {"keys", keys}}}};
  if (with_values) secret["data"] = data;
  return secret;
}

// Returns the statement already stepped onto the row; a missing row is 404 naming the id and
// project.
Statement secret_row(const Database& db, const std::string& project, const std::string& id) {
  require_project(db, project);
  Statement row =
      db.prepare("SELECT id, name, data, created_at, updated_at FROM secrets WHERE project_id = ? AND id = ?");
  row.bind(1, project).bind(2, id);
  if (!row.step()) throw ApiError(404, "secret '" + id + "' not found in project " + project);
  return row;
}

}  // namespace

void put_secret(const Database& db, const std::string& project, const std::string& name, const Json& data) {
  const std::int64_t now = now_ns();
  // An upsert on (project_id, name): on conflict the row keeps its id and created_at, only data
  // and updated_at change, and the new random id is discarded.
  db.prepare(
        "INSERT INTO secrets(id, project_id, name, data, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(project_id, name) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at")
      .bind(1, random_id("sec"))
      .bind(2, project)
      .bind(3, name)
      .bind(4, data.dump())
      .bind(5, now)
      .bind(6, now)
      .run();
}

Json list_secrets(const Database& db, const std::string& project) {
  require_project(db, project);
  Statement rows =
      db.prepare("SELECT id, name, data, created_at, updated_at FROM secrets WHERE project_id = ? ORDER BY name");
  rows.bind(1, project);
  Json secrets = Json::array();
  while (rows.step()) secrets.push_back(secret_json(rows, false));
  return secrets;
}

Json create_secret(const Database& db, const std::string& project, const Json& body) {
  require_project(db, project);
  const Json& spec = spec_of(body);
  // A missing name becomes "", which is not a DNS label, so it is refused with 422.
  const std::string name = spec.value("name", "");
  if (!is_dns_label(name)) throw ApiError(422, "secret name '" + name + "' must be a DNS label");
  const Json data = checked_data(spec);
  // Refuses a taken name with 409, so creation never replaces data the way put_secret would.
  if (db.prepare("SELECT 1 FROM secrets WHERE project_id = ? AND name = ?").bind(1, project).bind(2, name).step()) {
    throw ApiError(409, "secret '" + name + "' already exists in project " + project);
  }
  put_secret(db, project, name, data);
  // Read back by name to get the id and timestamps put_secret chose.
  Statement row =
      db.prepare("SELECT id, name, data, created_at, updated_at FROM secrets WHERE project_id = ? AND name = ?");
  row.bind(1, project).bind(2, name).step();
  return secret_json(row, false);
}

Json update_secret(const Database& db, const std::string& project, const std::string& id, const Json& body) {
  // The existence check comes first, so an unknown id is 404 even with a bad body.
  secret_row(db, project, id);
  const Json data = checked_data(spec_of(body));
  // Only data and updated_at change; the name stays.
  db.prepare("UPDATE secrets SET data = ?, updated_at = ? WHERE id = ?")
      .bind(1, data.dump())
      .bind(2, now_ns())
      .bind(3, id)
      .run();
  // Read again so the reply shows the new updated_at.
  return secret_json(secret_row(db, project, id), false);
}

void delete_secret(const Database& db, const std::string& project, const std::string& id) {
  secret_row(db, project, id);
  // The row is known to be in this project, so deleting by id alone is enough.
  db.prepare("DELETE FROM secrets WHERE id = ?").bind(1, id).run();
}

Json reveal_secret(const Database& db, const std::string& project, const std::string& id) {
  return secret_json(secret_row(db, project, id), true);
}

}  // namespace platform
