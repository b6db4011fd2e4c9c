/*
 * Tests parse_log_record on the engine's log line format, and LogShipper, which reads watched
 * container log files into log_rows. A test writes records to a file in a temporary folder,
 * registers it with watch and calls ship at a chosen time, then reads rows back in insertion
 * order. The time given to ship drives the rate allowance, while each row keeps the time from its
 * record. After finish the file is gone.
 */
#include "log_shipper.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_folder.hpp"

namespace platform {
namespace {

// Times are nanoseconds since the epoch.
constexpr std::int64_t kSecond = 1'000'000'000;
// 2024-03-01T10:00:00Z
constexpr std::int64_t kTen = 1'709'287'200 * kSecond;

TEST(LogRecord, ReadsTheEnginesRecords) {
  // The text begins after the single space that follows the tag, so the second space survives as a
  // leading space; the half second adds 500000000 ns.
  const auto record = parse_log_record("2024-03-01T10:00:00.5+00:00 stderr P  two spaces");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at, kTen + kSecond / 2);
  EXPECT_EQ(record->stream, "stderr");
  EXPECT_TRUE(record->partial);
  EXPECT_EQ(record->text, " two spaces");
  // The +01:00 offset is subtracted, so this is the same instant plus one nanosecond, kept to nine
  // fractional digits.
  EXPECT_EQ(parse_log_record("2024-03-01T11:00:00.000000001+01:00 stdout F ")->at, kTen + 1);
  EXPECT_EQ(parse_log_record("2024-03-01T10:00:00Z stdout F x")->text, "x");
  // Refused input covers an empty line, a missing stream, stdin as the stream, a tag other than P
  // or F, an unreadable time, and a tag not followed by a space.
  for (const char* broken :
       {"", "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z stdin F x", "2024-03-01T10:00:00Z stdout X x",
        "yesterday stdout F x", "2024-03-01T10:00:00Z stdout Fx"})
    EXPECT_FALSE(parse_log_record(broken)) << broken;
}

class LogShipperTest : public ::testing::Test {
 protected:
  LogShipperTest() : store_(folder_.path() / "platform.db") {}

  void write(const std::string& text, std::ios::openmode mode = std::ios::app) {
    std::ofstream(file(), mode | std::ios::binary) << text;
  }
  std::filesystem::path file() const { return folder_.path() / "c.log"; }
  // stored_until is the last field; web-v1-0 is what ends up in the process column.
  LogSource source(std::int64_t stored_until = 0) const {
    return LogSource{file(), "demo", "web", "pod-web-v1-0", "web-v1-0", 0, stored_until};
  }
  // Builds one record at a given second of a fixed minute, zero-padded to two digits, tagged F for
  // a whole line or P for a piece.
  static std::string record(int second, const std::string& stream, char tag, const std::string& text) {
    return "2024-03-01T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "Z " + stream + " " +
           tag + " " + text + "\n";
  }
  Json rows() {
    return store_.with([](const Database& db) {
      Json found = Json::array();
      Statement row = db.prepare(
          "SELECT created_at, level, stream, process, message, attributes, source FROM log_rows "
          "ORDER BY id");
      while (row.step()) {
        // Each row becomes an array in SELECT order, with attributes parsed from JSON when present
        // and null otherwise.
        found.push_back({row.integer(0), row.text(1), row.text(2), row.text(3), row.text(4),
                         row.is_null(5) ? Json(nullptr) : Json::parse(row.text(5)), row.text(6)});
      }
      return found;
    });
  }

  testing::TempFolder folder_;
  Store store_;
};

TEST_F(LogShipperTest, EveryLineBecomesARowWithItsTimeStreamAndLevel) {
  LogShipper shipper(store_);
  // The two P pieces and the final F record without its newline form one pending line, so the
  // first ship stores only three rows.
  write(record(1, "stdout", 'F', "listening") + record(2, "stderr", 'F', "warning: disk") +
        record(3, "stdout", 'F', R"({"level":"WARN","msg":"slow"})") + record(4, "stdout", 'P', "long ") +
        record(4, "stdout", 'P', "line ") + "2024-03-01T10:00:05Z stdout F end-without-newline");
  shipper.watch("c", source());
  shipper.ship(kTen + 10 * kSecond);
  const Json shipped = rows();
  ASSERT_EQ(shipped.size(), 3u) << shipped.dump();
  EXPECT_EQ(shipped[0],
            Json::parse(R"([1709287201000000000,"info","stdout","web-v1-0","listening",null,"container"])"));
  // The stderr line becomes error, the JSON line's WARN becomes warn with its fields kept as
  // attributes, and the plain stdout line is info.
  EXPECT_EQ(shipped[1][1], "error");
  EXPECT_EQ(shipped[2][1], "warn");
  EXPECT_EQ(shipped[2][5]["msg"], "slow");

  // The rest of the record arrives: the pieces make one line, at the time
  // of its first piece.
  write("\n");
  shipper.ship(kTen + 11 * kSecond);
  ASSERT_EQ(rows().size(), 4u);
  EXPECT_EQ(rows()[3][4], "long line end-without-newline");
  EXPECT_EQ(rows()[3][0], kTen + 4 * kSecond);

  // A file the engine started over is read from its start.
  write(record(6, "stdout", 'F', "after the rotation"), std::ios::trunc);
  shipper.ship(kTen + 12 * kSecond);
  EXPECT_EQ(rows().back()[4], "after the rotation");
  shipper.finish("c");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(LogShipperTest, AFastWriterIsCutToTheRateWithARowSayingSoAndLongLinesAreCut) {
  // As the results show, LogLimits{10, 8} allows 10 lines a second and 8 characters a line.
  LogShipper shipper(store_, LogLimits{10, 8});
  std::string burst;
  for (int i = 0; i < 25; ++i) burst += record(1, "stdout", 'F', "line " + std::to_string(i));
  burst += record(1, "stdout", 'P', "0123456") + record(1, "stdout", 'F', "789abc");
  write(burst);
  shipper.watch("c", source());
  shipper.ship(kTen + 2 * kSecond);
  Json shipped = rows();
  // Of 26 lines (25 plus the joined pieces), 10 are stored and 16 are counted into one warn row
  // from the platform source, so 10 plus that row makes 11.
  ASSERT_EQ(shipped.size(), 11u) << shipped.dump();
  EXPECT_EQ(shipped[9][4], "line 9");
  EXPECT_EQ(shipped[10][4], "log output over 10 lines a second: 16 lines dropped");
  EXPECT_EQ(shipped[10][1], "warn");
  EXPECT_EQ(shipped[10][6], "platform");

  // Half a second later, five lines' worth of allowance is back.
  write(record(3, "stdout", 'P', "0123456") + record(3, "stdout", 'F', "789abc"));
  shipper.ship(kTen + 2 * kSecond + kSecond / 2);
  EXPECT_EQ(rows().back()[4], "01234567…");
}

TEST_F(LogShipperTest, LinesAlreadyStoredBeforeARestartAreNotStoredAgain) {
  write(record(1, "stdout", 'F', "old") + record(2, "stdout", 'F', "new"));
  LogShipper shipper(store_);
  // stored_until equals the time of old, so a line at or before it is skipped and only new is
  // stored.
  shipper.watch("c", source(kTen + kSecond));
  shipper.ship(kTen + 3 * kSecond);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0][4], "new");
}

}  // namespace
}  // namespace platform
