// The deployment spec: the app's whole desired state as the platform takes it
// on a create-or-update, and the two conversions it needs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/manifest.hpp"
#include "core/json.hpp"

namespace tovak::app {

struct InstanceSize {
  std::string_view name;
  std::int64_t cpu_millis;  // thousandths of a CPU
  std::int64_t memory_mb;   // mebibytes
};

// The built-in catalog, smallest first; `sizes` shows it in this order.
inline constexpr std::array<InstanceSize, 6> SIZES{{
    {"nano-1", 100, 128},
    {"small-1", 250, 256},
    {"small-2", 500, 512},
    {"medium-1", 1000, 1024},
    {"medium-2", 2000, 2048},
    {"large-1", 4000, 4096},
}};

// (cpu_millis, memory_mb) of the size with exactly this name; (0, 0) without
// a name or for one the catalog does not know.
std::pair<std::int64_t, std::int64_t> resolve_size(const std::optional<std::string>& name);

// Whole seconds from "30", "30s", "5m" or "2h", with an optional sign and
// white space around; there is no day unit. Nothing for any other text, or
// when the seconds do not fit in 64 bits.
std::optional<std::int64_t> parse_duration_secs(std::string_view text);

// {"spec": …} for the app in `manifest`. A given `image_override` (--image,
// or the artifact a static deploy pushed) is used even when blank. Throws
// CliError (Usage) when there is no usable image.
Json deploy_spec(const AppToml& manifest, const std::optional<std::string>& image_override);

}  // namespace tovak::app
