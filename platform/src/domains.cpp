/*
 * Keeps an app's custom domains in the domains table and lists them after a default name that is
 * built on each call rather than stored. Each public call resolves the app through app_name first,
 * so an unknown project or app fails before any domain row is touched. New domains start pending;
 * domains_due hands the checker those not yet ok, and record_dns stores each verdict.
 */
#include "domains.hpp"

#include "crypto.hpp"
#include "store.hpp"

namespace platform {

namespace {

// Ten seconds in nanoseconds, the same unit as now_ns().
constexpr std::int64_t kDnsRecheckNs = 10'000'000'000;

// Returns the app's name, which forms the default host name; the project is vetted first, then a
// missing app gives 404.
std::string app_name(const Database& db, const std::string& project, const std::string& app_id) {
  require_project(db, project);
  Statement row = db.prepare("SELECT name FROM apps WHERE project_id = ? AND id = ?");
  row.bind(1, project).bind(2, app_id);
  if (!row.step()) throw ApiError(404, "app '" + app_id + "' not found in project " + project);
  return row.text(0);
}

// For shop.example.com the loop checks shop, then example, then com, where find returns npos,
// clamped to 16, and start becomes 17 to end the loop.
bool is_host_name(std::string_view host) {
  if (host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    if (!is_dns_label(host.substr(start, dot - start))) return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

Json list_domains(const Database& db, const std::string& project, const std::string& app_id) {
  const std::string app = app_name(db, project, app_id);
  Json domains = Json::array();
  // The default domain needs no row and always comes first, under the id that remove_domain
  // refuses.
  domains.push_back(Json{{"id", "default"},
                         {"hostname", app + "." + project + ".localhost"},
                         {"isDefault", true},
                         {"dnsState", "ok"},
                         {"certificate", "local-ca"}});
  Statement rows = db.prepare(
      "SELECT id, hostname, dns_state, certificate, created_at FROM domains WHERE app_id = ? ORDER BY created_at");
  rows.bind(1, app_id);
  while (rows.step()) {
    Json domain{{"id", rows.text(0)},
                {"hostname", rows.text(1)},
                {"isDefault", false},
                {"dnsState", rows.text(2)},
                {"createdAt", rfc3339(rows.integer(4))}};
    // The key is left out while the certificate is NULL, as record_dns leaves it for any verdict
    // but ok.
    if (const auto certificate = rows.optional_text(3)) domain["certificate"] = *certificate;
    domains.push_back(std::move(domain));
  }
  return domains;
}

Json add_domain(const Database& db, const std::string& project, const std::string& app_id, const Json& body) {
  app_name(db, project, app_id);
  const std::string host = spec_of(body).value("hostname", "");
  if (!is_host_name(host)) throw ApiError(422, "'" + host + "' is not a lower-case host name such as shop.example.com");
  // Host names are unique across all apps, not only this one.
  if (db.prepare("SELECT 1 FROM domains WHERE hostname = ?").bind(1, host).step()) {
    throw ApiError(409, host + " is already attached to an app");
  }
  const std::string id = random_id("dom");
  const std::int64_t now = now_ns();
  db.prepare("INSERT INTO domains(id, app_id, hostname, dns_state, created_at) VALUES(?, ?, ?, 'pending', ?)")
      .bind(1, id)
      .bind(2, app_id)
      .bind(3, host)
      .bind(4, now)
      .run();
  return Json{
      {"id", id}, {"hostname", host}, {"isDefault", false}, {"dnsState", "pending"}, {"createdAt", rfc3339(now)}};
}

void remove_domain(const Database& db, const std::string& project, const std::string& app_id, const std::string& id) {
  app_name(db, project, app_id);
  if (id == "default") throw ApiError(409, "the default domain stays with the app");
  db.prepare("DELETE FROM domains WHERE app_id = ? AND id = ?").bind(1, app_id).bind(2, id).run();
  // The delete is limited to this app, so another app's domain id also gives 404.
  if (db.changes() == 0) throw ApiError(404, "domain '" + id + "' not found");
}

std::vector<std::pair<std::string, std::string>> domains_due(const Database& db, std::int64_t now) {
  Statement rows = db.prepare("SELECT id, hostname FROM domains WHERE dns_state <> 'ok' AND checked_at <= ?");
  // With now at 25 s, rows checked at or before 15 s are due.
  rows.bind(1, now - kDnsRecheckNs);
  std::vector<std::pair<std::string, std::string>> due;
  while (rows.step()) due.emplace_back(rows.text(0), rows.text(1));
  return due;
}

void record_dns(const Database& db, const std::string& id, const std::string& state, std::int64_t now) {
  // The CASE has no ELSE, so any state but ok sets the certificate to NULL, dropping one issued
  // earlier.
  db.prepare(
        "UPDATE domains SET dns_state = ?, checked_at = ?, certificate = CASE WHEN ? = 'ok' THEN 'local-ca' END WHERE "
        "id = ?")
      .bind(1, state)
      .bind(2, now)
      .bind(3, state)
      .bind(4, id)
      .run();
}

}  // namespace platform
