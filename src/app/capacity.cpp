/*
 * Implements the sizes, scale, run and runs commands. Each command that touches an app resolves
 * its target from the global options. It then sends JSON to the app's API base or its /runs path,
 * prints human lines through Output and ends with the API answer through out.success.
 */
#include "app/capacity.hpp"

#include <algorithm>

#include "app/context.hpp"
#include "app/spec.hpp"
#include "core/cli_error.hpp"
#include "core/json_read.hpp"
#include "core/next_command.hpp"
#include "core/text.hpp"

namespace tovak::app {

std::vector<std::string> size_table_lines() {
  // Columns line up by width. The name is padded to 10; CPU is right-aligned in 7 plus "m" to fill
  // the 8 of vCPU; memory is right-aligned in 8 plus "Mi" to fill the 10 of MEMORY. So 500 prints
  // as "    500m".
  std::vector<std::string> lines{pad_end("SIZE", 10) + " " + pad_start("vCPU", 8) + " " + pad_start("MEMORY", 10)};
  for (const InstanceSize& size : SIZES) {
    lines.push_back(pad_end(size.name, 10) + " " + pad_start(std::to_string(size.cpu_millis), 7) + "m " +
                    pad_start(std::to_string(size.memory_mb), 8) + "Mi");
  }
  return lines;
}

void cmd_sizes(const GlobalOptions&, const Output& out, const cmd::Sizes&) {
  for (const std::string& line : size_table_lines()) out.line(line);
  Json rows = Json::array();
  for (const InstanceSize& size : SIZES) {
    rows.push_back(Json{{"cpuMillis", size.cpu_millis}, {"memoryMb", size.memory_mb}, {"name", size.name}});
  }
  out.success(rows);
}

Json scale_patch(const cmd::Scale& args) {
  Json patch = Json::object();
  if (args.replicas) patch["replicas"] = *args.replicas;
  if (args.size) {
    patch["size"] = *args.size;
    // CPU and memory are sent with the size only when resolve_size gives a positive CPU figure;
    // otherwise only the size name is sent.
    const auto [cpu_millis, memory_mb] = resolve_size(args.size);
    if (cpu_millis > 0) {
      patch["cpuMillis"] = cpu_millis;
      patch["memoryMb"] = memory_mb;
    }
  }
  return patch;
}

void cmd_scale(const GlobalOptions& options, const Output& out, const cmd::Scale& args) {
  // Refused before any request, so an empty patch never reaches the API.
  if (!args.replicas && !args.size) throw CliError::usage("nothing to scale — pass --replicas and/or --size");
  const AppTarget target = resolve_app_target(options);
  const Json answer = target.api.patch(target.base, Json{{"spec", scale_patch(args)}});
  out.line("✓ Scaled " + target.app + ".");
  out.success(answer);
}

Json run_spec(const cmd::Run& args) {
  // Leading "--" words are skipped, however many there are, while a later one stays: ["--",
  // "echo", "--", "x"] runs echo -- x.
  const auto first_word =
      std::find_if(args.command.begin(), args.command.end(), [](const std::string& word) { return word != "--"; });
  Json spec{{"command", Json(std::vector<std::string>(first_word, args.command.end()))}};
  if (args.image) spec["image"] = *args.image;
  return spec;
}

void cmd_run(const GlobalOptions& options, const Output& out, const cmd::Run& args) {
  const Json spec = run_spec(args);
  const AppTarget target = resolve_app_target(options);
  const Json answer = target.api.post(target.base + "/runs", Json{{"spec", spec}});
  const std::string name = json_read::string_at(answer, "/name", "");
  out.line("✓ Started run " + name + " for " + target.app + ".");
  // The run goes on without us: say where its output and its outcome show.
  const std::string result_hint = next_command(options, "runs", true) + " shows its result";
  // With no name in the answer there is no run to follow, so only the runs hint is given. The name
  // is shell-quoted so the suggested command can be pasted as it is.
  if (name.empty()) {
    out.note("hint: " + result_hint);
  } else {
    out.note("hint: follow its output with " + next_command(options, "logs --resource " + shell_word(name) + " -f") +
             "; " + result_hint);
  }
  out.success(answer);
}

std::string run_line(const Json& run) {
  // The name is padded to 28 columns, and a run with no status shows "?".
  return pad_end(json_read::string_at(run, "/name", ""), 28) + " " + json_read::string_at(run, "/status", "?");
}

void cmd_runs(const GlobalOptions& options, const Output& out, const cmd::Runs&) {
  const AppTarget target = resolve_app_target(options);
  const Json runs = target.api.get(target.base + "/runs");
  // The empty pointer makes the whole answer the array of runs.
  for (const Json& run : json_read::array_at(runs, "")) out.line(run_line(run));
  out.success(runs);
}

}  // namespace tovak::app
