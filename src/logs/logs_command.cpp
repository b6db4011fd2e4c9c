/*
 * Runs the logs command. After the schema shortcut and connecting, it resolves the scope and
 * filters from the arguments. It then either sends one analytics request (stats or sql) or fetches
 * one page of rows. That page is emitted as it is, widened into a context window when both context
 * and q are given, or followed: polled every two seconds, with FollowState dropping rows already
 * printed. The single `now` read at the start anchors the filters, the context span and the follow
 * watermark alike.
 */
#include "logs/logs_command.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>

#include "app/context.hpp"
#include "app/manifest.hpp"
#include "auth/api.hpp"
#include "auth/credentials.hpp"
#include "core/cli_error.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"
#include "logs/analytics.hpp"
#include "logs/context.hpp"
#include "logs/feed.hpp"
#include "logs/page.hpp"
#include "logs/query.hpp"
#include "logs/render.hpp"

namespace tovak::logs {

namespace {

// The pause before each poll of the follow loop; each poll asks only for rows after the watermark.
constexpr std::chrono::milliseconds kPollInterval{2000};

// Platform scope needs no manifest. Otherwise the project comes from the options and any app
// manifest that loads, and a resource is checked before `all`, which is checked before the default
// app scope.
Scope scope_from_args(const GlobalOptions& options, const cmd::Logs& args) {
  if (args.platform) return scope::Platform{};
  const std::optional<app::AppToml> manifest = app::load_optional_app_toml();
  const app::AppToml* loaded = manifest ? &*manifest : nullptr;
  std::string project = app::resolve_project(options, loaded);
  if (args.resource) return scope::Resource{std::move(project), *args.resource};
  if (args.all) return scope::Project{std::move(project)};
  std::string app_name = app::resolve_app(options, loaded);
  return scope::App{std::move(project), std::move(app_name)};
}

void print_schema(const Output& out) {
  out.out() << pretty_json(row_schema()) << '\n' << std::flush;
  out.success({{"schema", "printed"}});
}

// The platform's answer, compact in JSON mode (no envelope) or rendered;
// the cost line goes to standard error either way.
void run_analytics(const auth::Api& api, const Output& out, const LogsCmd& verb, const Scope& scope,
                   const Filters& filters) {
  // Both branches yield the parsed answer and its rendering, so the JSON or human choice below is
  // made once for either verb.
  const auto [answer, human] = std::visit(Overloaded{
                                              [&](const logs_cmd::Stats& stats) {
                                                Json stats_answer = api.get(stats_url(scope, filters, stats.buckets));
                                                std::string text = render_stats(stats_answer);
                                                return std::pair{std::move(stats_answer), std::move(text)};
                                              },
                                              [&](const logs_cmd::Sql& sql) {
                                                Json table =
                                                    api.post("/v1/logs/query", sql_body(scope, filters, sql.statement));
                                                std::string text = render_table(table);
                                                return std::pair{std::move(table), std::move(text)};
                                              },
                                          },
                                          verb);
  if (out.json()) {
    out.out() << compact_json(answer) << '\n' << std::flush;
  } else {
    out.text(human);
  }
  // The cost line is written whenever the answer carries one, in JSON mode as well, so standard
  // output stays only the answer.
  if (const auto line = analytic_cost_line(answer)) out.err() << out.human(*line) << '\n' << std::flush;
}

// The width of the context window: the distance between now and what the
// --context text names, whichever side of now that lies.
Nanos context_span(const std::string& spec, Nanos now) {
  // The text may name a past or future instant; an unparsable one becomes a usage error carrying
  // the parser's message.
  TimeParse parsed = parse_time(spec, now);
  if (!parsed.instant) throw CliError::usage(std::move(parsed.error));
  const auto distance = checked_sub(now, *parsed.instant);
  // Example: now at 1000 and an instant at 1500 give a distance of -500, returned as 500. The
  // minimum Nanos is rejected because negating it would overflow.
  if (!distance || *distance == std::numeric_limits<Nanos>::min()) throw CliError::usage(time_out_of_range(spec));
  return *distance < 0 ? -*distance : *distance;
}

// Following has no end of its own: Ctrl-C is how a user stops it, and that
// is no failure, so it ends quietly (the entry exits 130 on Interrupted).
[[noreturn]] void follow(const auth::Api& api, const Output& out, const Scope& scope, Filters filters,
                         const RenderOpts& opts, const Page& first, Nanos now) {
  // The first query's upper bound and cursor no longer apply, so they are dropped and every poll
  // reaches up to now from the watermark.
  catch_interrupts();
  FollowState state(first, now);
  filters.until_ns.reset();
  filters.cursor.reset();
  while (true) {
    sleep_or_interrupt(kPollInterval);
    filters.since_ns = state.next_since();
    Page page;
    try {
      page = get_log_page(api, query_url(scope, filters), filters.limit);
    } catch (const CliError&) {
      if (interrupted()) throw Interrupted();  // a request cut short by Ctrl-C
      throw;
    }
    // Checked after a successful request too, so rows fetched after Ctrl-C are not printed.
    if (interrupted()) throw Interrupted();
    emit(state.unseen(std::move(page)), scope, filters, opts, out);
  }
}

}  // namespace

void cmd_logs(const GlobalOptions& options, const Output& out, const cmd::Logs& args) {
  if (args.schema) {
    print_schema(out);
    return;
  }
  // One instant taken here serves the filters, the context span and the follow watermark, so
  // relative times agree with one another.
  const Nanos now = now_from_seconds(auth::now_secs());
  // Logs connect before anything else, so a user who is not logged in hears
  // that first.
  const auth::Api api = auth::Api::connect(options);
  const Scope scope = scope_from_args(options, args);
  const Filters filters = filters_from_args(args, now);
  if (args.cmd) {
    run_analytics(api, out, *args.cmd, scope, filters);
    return;
  }

  // Context and follow modes both start from this first page, fetched with the query's own limit.
  const Page page = get_log_page(api, query_url(scope, filters), filters.limit);
  // Context mode never follows.
  const bool context_mode = args.context && args.q;
  // Color needs both the absence of no_color and standard output being a terminal.
  const RenderOpts opts{.color = !args.no_color && isatty(STDOUT_FILENO) == 1,
                        .utc = args.utc,
                        .following = !context_mode && follows_tail(args)};
  if (context_mode) {
    const Nanos span = context_span(*args.context, now);
    // fetch_context gets its extra pages through this, so each uses the same limit as the first
    // page.
    const auto get_page = [&](const std::string& path) { return get_log_page(api, path, filters.limit); };
    const Page context = fetch_context(get_page, scope, page, span, filters);
    emit(context, scope, filters, opts, out);
    out.success({{"context", *args.context}, {"rows", context.rows.size()}});
    return;
  }

  emit(page, scope, filters, opts, out);
  // A page that is not followed ends with a summary of cursor, partial flag and row count; a
  // cursor also earns a hint with its value quoted as a shell word.
  if (!opts.following) {
    if (page.next_cursor) {
      out.note("hint: more rows — run the same command with --cursor " + shell_word(*page.next_cursor));
    }
    out.success({{"cursor", page.next_cursor ? Json(*page.next_cursor) : Json(nullptr)},
                 {"partial", page.partial()},
                 {"rows", page.rows.size()}});
    return;
  }
  // Does not return: it loops until an error or an interrupt throws.
  follow(api, out, scope, filters, opts, page, now);
}

}  // namespace tovak::logs
