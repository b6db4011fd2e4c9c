// Apps: create-or-update with a deployment per request, the deployment
// history, rollback, scale, destroy, one-off runs, and the reconciler that
// moves each of them through its phases and narrates as it goes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "database.hpp"
#include "site_layer.hpp"

namespace platform {

Json list_apps(const Database& db, const Settings& settings, const std::string& project);
Json get_app(const Database& db, const Settings& settings, const std::string& project, const std::string& app_id);
// The status code (201 for a new app, 200 for a new version) and the app.
std::pair<int, Json> deploy_app(const Database& db, const Settings& settings, const std::string& project,
                                const std::string& account, const Json& body);
Json list_deployments(const Database& db, const std::string& project, const std::string& app_id);
Json rollback_app(const Database& db, const Settings& settings, const std::string& project, const std::string& app_id,
                  const std::string& account, const Json& body);
Json scale_app(const Database& db, const Settings& settings, const std::string& project, const std::string& app_id,
               const Json& body);
Json destroy_app(const Database& db, const Settings& settings, const std::string& project, const std::string& app_id);
Json list_events(const Database& db, const std::string& project, const std::string& app_id);
Json start_run(const Database& db, const std::string& project, const std::string& app_id, const std::string& account,
               const Json& body);
Json list_runs(const Database& db, const std::string& project, const std::string& app_id);

// An image the platform pretends cannot run: its repository name contains
// "fail", or its tag is "broken".
bool image_cannot_run(std::string_view image);

struct PullJob {
  std::string image;
  std::int64_t version = 0;
};
// Apps whose image pull is due now, by app id: the image to look for and the
// version pulling it, whose site folder a static site is unpacked into.
std::map<std::string, PullJob> pulls_due(const Database& db, const Settings& settings, std::int64_t now);
// A verdict always belongs to the app's current version: only the reconciler
// moves an app into Pulling, and a deploy made while the pull ran leaves the
// app Pending, a phase that reads no verdict.
struct PullVerdict {
  // Why the image cannot be pulled; absent when it can.
  std::optional<std::string> failure;
  // The files of a static site, already in the deployment's site folder.
  std::optional<UnpackedSite> site;
};
using PullVerdicts = std::map<std::string, PullVerdict>;
// One step of every app and run whose current phase has lasted long enough.
// Returns the site folders nothing refers to any more, to be set aside once
// the transaction is committed.
std::vector<std::filesystem::path> reconcile_apps(const Database& db, const Settings& settings, std::int64_t now,
                                                  const PullVerdicts& pulls);

}  // namespace platform
