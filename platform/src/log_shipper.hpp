// Container output into the log store. The engine writes each container's
// output to a file of its own, one record a line ("<RFC 3339 time> <stream>
// <P|F> <text>", P for a piece of a longer line); the shipper reads what
// each file gained, turns every line into a row with its real time, its
// stream and its level, and stores them. Reading is paced: a container that
// writes faster than the stated rate loses the excess, with a row saying
// so, and a line longer than the limit is cut — the platform's memory never
// grows with a container's output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logs.hpp"
#include "store.hpp"

namespace platform {

struct LogRecord {
  std::int64_t at = 0;
  std::string stream;
  // A piece of a line that continues in the next record.
  bool partial = false;
  std::string text;
};

// One record of a container's log file; nothing for a malformed one.
std::optional<LogRecord> parse_log_record(std::string_view line);

// Where a container's lines belong.
struct LogSource {
  std::filesystem::path file;
  std::string project;
  std::string app;
  std::string resource;
  std::string process;
  std::int64_t instance = 0;
  // Lines up to this time are stored already (a platform that restarts
  // reads the files of the containers it keeps from the start).
  std::int64_t stored_until = 0;
};

// The row of one whole line: the level is a JSON line's `level` member,
// else info for stdout and error for stderr; a JSON object line also gives
// its members as the row's attributes.
LogRow line_row(const LogSource& source, std::int64_t at, const std::string& stream, const std::string& text);

struct LogLimits {
  // Lines a second one container may store; the excess is dropped.
  std::int64_t lines_per_second = 500;
  // Lines beyond this length are cut.
  std::size_t max_line_bytes = 16 * 1024;
};

class LogShipper {
 public:
  explicit LogShipper(Store& store, LogLimits limits = {});

  // Starts reading a file (from its start) under `key`.
  void watch(const std::string& key, LogSource source);
  // Reads what is left of the file, stores it, forgets the file and
  // deletes it: its container is gone.
  void finish(const std::string& key);
  // Reads what every file gained since the last call and stores it; `now`
  // paces the rate.
  void ship(std::int64_t now);

 private:
  struct Tail {
    LogSource source;
    std::uintmax_t offset = 0;
    std::string pending;
    std::string pending_stream;
    std::int64_t pending_at = 0;
    // The pending line is longer than the limit: the rest is not kept.
    bool cut = false;
    double allowance = 0;
    std::int64_t last_ship = 0;
  };
  // Reads the tail's new records into rows, within the rate; `now` 0 reads
  // everything left (the container is gone).
  void read(Tail& tail, std::int64_t now, std::vector<LogRow>& rows);

  Store& store_;
  LogLimits limits_;
  std::mutex mutex_;
  std::map<std::string, Tail> tails_;
};

}  // namespace platform
