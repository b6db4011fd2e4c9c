// app.toml as the user wrote it. Bad manifests are usage errors; the loader
// must never let anything else out, and what it keeps stays UTF-8.
#include <string>

#include "app/manifest.hpp"
#include "core/cli_error.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

using tovak::is_valid_utf8;
using tovak::fuzz::expect;

namespace {

void expect_utf8(const std::optional<std::string>& text) {
  if (text) expect(is_valid_utf8(*text), "manifest text is UTF-8");
}

void expect_utf8(const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return;
  for (const std::string& text : *texts) expect(is_valid_utf8(text), "manifest list entry is UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tovak::fuzz::as_text(data, size);
  if (!is_valid_utf8(text)) return 0;  // the loader refuses such files before parsing
  try {
    const tovak::app::AppToml manifest = tovak::app::parse_app_toml(text);
    expect(is_valid_utf8(manifest.app) && is_valid_utf8(manifest.kind), "app and kind are UTF-8");
    expect_utf8(manifest.project);
    expect_utf8(manifest.deploy.image);
    expect_utf8(manifest.http.checks.path);
    expect_utf8(manifest.scale.size);
    expect_utf8(manifest.network.security_groups);
    expect_utf8(manifest.cron.command);
    expect_utf8(manifest.static_site.immutable);
    for (const auto& [name, value] : manifest.env) expect(is_valid_utf8(name) && is_valid_utf8(value), "env is UTF-8");
    expect(tovak::app::parse_app_toml(text) == manifest, "parsing is deterministic");
  } catch (const tovak::CliError& error) {
    expect(error.code() == tovak::Exit::Usage, "a bad manifest is a usage error");
    expect(error.message().starts_with("invalid app.toml: "), "the message names app.toml");
  }
  return 0;
}
