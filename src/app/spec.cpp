#include "app/spec.hpp"

#include "core/cli_error.hpp"
#include "core/text.hpp"

namespace tovak::app {

namespace {

template <typename Value>
Json value_or_null(const std::optional<Value>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::optional<std::int64_t> unit_secs(char unit) {
  switch (unit) {
    case 's':
      return 1;
    case 'm':
      return 60;
    case 'h':
      return 3600;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::pair<std::int64_t, std::int64_t> resolve_size(const std::optional<std::string>& name) {
  if (name) {
    for (const InstanceSize& size : SIZES) {
      if (size.name == *name) return {size.cpu_millis, size.memory_mb};
    }
  }
  return {0, 0};
}

std::optional<std::int64_t> parse_duration_secs(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (const auto bare_secs = parse_int64(trimmed)) return bare_secs;
  const auto multiplier = unit_secs(trimmed.back());
  if (!multiplier) return std::nullopt;
  const auto count = parse_int64(trimmed.substr(0, trimmed.size() - 1));
  if (!count) return std::nullopt;
  std::int64_t secs = 0;
  if (__builtin_mul_overflow(*count, *multiplier, &secs)) return std::nullopt;
  return secs;
}

Json deploy_spec(const AppToml& manifest, const std::optional<std::string>& image_override) {
  const bool is_static = manifest.kind == "static";
  // A given override is what the caller decided to run; falling back to
  // [deploy].image when it is blank would deploy something nobody asked for.
  const std::optional<std::string>& image = image_override ? image_override : manifest.deploy.image;
  if (!image || trim(*image).empty()) {
    // A static deploy always passes the artifact it pushed, so reaching this
    // without one is a bug in the client, not in the manifest.
    throw CliError::usage(is_static ? "internal: a static deploy reached the spec builder without a pushed artifact"
                                    : "no image — set [deploy].image in app.toml or pass --image");
  }

  const auto [cpu_millis, memory_mb] = resolve_size(manifest.scale.size);
  Json spec{
      {"name", manifest.app},
      {"kind", manifest.kind},
      {"image", *image},
      {"env", Json(manifest.env)},
      {"replicas", manifest.scale.replicas.value_or(1)},
      {"cpuMillis", cpu_millis},
      {"memoryMb", memory_mb},
  };

  // The platform serves a static site itself: container port, health checks
  // and network placement have no meaning there, whatever the manifest says.
  if (!is_static) {
    const HttpTable& http = manifest.http;
    if (http.port) spec["httpPort"] = *http.port;
    if (http.checks.path) spec["healthPath"] = *http.checks.path;
    // A duration that does not parse is dropped, not reported: the member is
    // optional, and a deploy should not fail over a health-check detail.
    if (http.checks.interval) {
      if (const auto secs = parse_duration_secs(*http.checks.interval)) spec["healthIntervalS"] = *secs;
    }
    if (http.checks.timeout) {
      if (const auto secs = parse_duration_secs(*http.checks.timeout)) spec["healthTimeoutS"] = *secs;
    }
    if (manifest.network.network) spec["network"] = *manifest.network.network;
    if (manifest.network.security_groups) spec["securityGroups"] = *manifest.network.security_groups;
  }
  if (manifest.scale.size) spec["size"] = *manifest.scale.size;
  if (manifest.cron.schedule) spec["cronSchedule"] = *manifest.cron.schedule;
  if (manifest.cron.command) spec["cronCommand"] = *manifest.cron.command;
  if (is_static) {
    const StaticTable& site = manifest.static_site;
    spec["staticConfig"] = Json{
        {"spa", site.spa},
        {"notFound", value_or_null(site.not_found)},
        {"immutable", value_or_null(site.immutable)},
    };
  }
  return Json{{"spec", std::move(spec)}};
}

}  // namespace tovak::app
