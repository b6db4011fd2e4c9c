/*
 * A Runtime that runs nothing: it reports the name "narrate" and the reason it was built with, and
 * leaves every app to the reconciler's narration.
 */
#include "runtime.hpp"

namespace platform {

namespace {

// Runs nothing: the reconciler narrates every app.
class NarratedRuntime : public Runtime {
 public:
  explicit NarratedRuntime(std::string reason) : reason_(std::move(reason)) {}
  std::string name() const override { return "narrate"; }
  std::string reason() const override { return reason_; }
  // No app runs under this runtime, so endpoints lists no ports and converge and stop_all do
  // nothing.
  bool runs_itself(const Json&) const override { return false; }
  void converge(std::int64_t) override {}
  std::vector<int> endpoints(const std::string&) const override { return {}; }
  void stop_all(std::int64_t) override {}

 private:
  std::string reason_;
};

}  // namespace

std::unique_ptr<Runtime> make_narrated_runtime(std::string reason) {
  return std::make_unique<NarratedRuntime>(std::move(reason));
}

}  // namespace platform
