// The platform's control loop: converges apps, runs and databases, checks
// registry images and custom-domain DNS, and keeps the running apps
// talking. It runs beside the API until told to stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "apps.hpp"
#include "common.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace platform {

class StopSignal {
 public:
  void raise();
  // Sleeps up to `pause`; true once the signal was raised.
  bool wait_for(std::chrono::milliseconds pause);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// Each tick: the runtime's round, the narration of the apps it does not
// run, databases, domains and log retention.
void reconcile_until_stopped(Store& store, const Settings& settings, Runtime& runtime, StopSignal& stop);

// Pulls the image of one deployment: only images of the platform's own
// registry are looked up there. A static-site artifact is fetched, verified
// and unpacked into the deployment's site folder; a container image is only
// checked for presence.
PullVerdict pull_image(const Settings& settings, const std::string& app_id, const PullJob& job);

}  // namespace platform
