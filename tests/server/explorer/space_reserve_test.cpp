// The indexing worker's free-space reserve, from readings given in turn: it writes at or above
// the reserve, waits below it and starts again only with the margin above it; backups elsewhere
// leave the archive's size out; after a full disk it waits until room is made; a reading that
// fails never stops it; the status window is shown the wait and its end.
#include "explorer/space_reserve.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using pellucor::explorer::DiskReading;
using pellucor::explorer::indexing_reserve;
using pellucor::explorer::IndexingSpace;
using pellucor::explorer::kReserveFloor;
using pellucor::explorer::kResumeMargin;
using pellucor::explorer::SpaceReserve;
using pellucor::explorer::SpaceWait;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kArchive = 200 * kMiB;
// The reserve with the backups beside the archive.
constexpr std::uint64_t kReserve = kReserveFloor + kArchive;

DiskReading free_space(std::uint64_t free_bytes, bool backups_alongside = true) {
  return {
      .free_bytes = free_bytes, .archive_bytes = kArchive, .backups_alongside = backups_alongside};
}

TEST(SpaceReserve, TheReserveIsTheFloorPlusTheArchiveWhenBackupsShareItsDisk) {
  EXPECT_EQ(indexing_reserve(free_space(0)), kReserveFloor + kArchive);
  EXPECT_EQ(indexing_reserve(free_space(0, false)), kReserveFloor);
}

// A step of the worker and what it should decide.
enum class Step { write, full, again };
struct Move {
  Step step;
  std::optional<DiskReading> reading;  // nothing: the reading fails
  bool go;                             // room to write / the wait is over
  std::optional<SpaceWait> shown;      // what the status window shows afterwards
};
struct Case {
  std::string name;
  std::vector<Move> moves;
};

TEST(SpaceReserve, WritesAboveTheReserveAndWaitsUntilThereIsRoomAgain) {
  const std::uint64_t resume = kReserve + kResumeMargin;
  const std::vector<Case> cases = {
      {"at the reserve it writes", {{Step::write, free_space(kReserve), true, std::nullopt}}},
      {"below it, it waits; with less than the margin above it, it goes on waiting",
       {{Step::write, free_space(kReserve - 1), false, SpaceWait{kReserve - 1, resume}},
        {Step::again, free_space(kReserve), false, SpaceWait{kReserve, resume}},
        {Step::again, free_space(resume - 1), false, SpaceWait{resume - 1, resume}},
        {Step::again, free_space(resume), true, std::nullopt},
        {Step::write, free_space(resume - 1), true, std::nullopt}}},
      {"backups on another disk: the floor alone",
       {{Step::write, free_space(kReserveFloor, false), true, std::nullopt},
        {Step::write, free_space(kReserveFloor - 1, false), false,
         SpaceWait{kReserveFloor - 1, kReserveFloor + kResumeMargin}},
        {Step::again, free_space(kReserveFloor + kResumeMargin, false), true, std::nullopt}}},
      {"an archive grown while waiting raises the mark",
       {{Step::write, free_space(kReserve - 1), false, SpaceWait{kReserve - 1, resume}},
        {Step::again, DiskReading{resume, kArchive + 10 * kMiB, true}, false,
         SpaceWait{resume, resume + 10 * kMiB}}}},
      {"a full disk above the reserve waits until room is made",
       {{Step::full, free_space(resume + 100 * kMiB), false,
         SpaceWait{resume + 100 * kMiB, resume + 100 * kMiB + kResumeMargin}},
        {Step::again, free_space(resume + 100 * kMiB), false,
         SpaceWait{resume + 100 * kMiB, resume + 100 * kMiB + kResumeMargin}},
        {Step::again, free_space(resume + 100 * kMiB + kResumeMargin), true, std::nullopt}}},
      {"a full disk below the reserve waits for the reserve and the margin",
       {{Step::full, free_space(0), false, SpaceWait{0, resume}},
        {Step::again, free_space(kResumeMargin), false, SpaceWait{kResumeMargin, resume}},
        {Step::again, free_space(resume), true, std::nullopt}}},
      {"a reading that fails counts as room",
       {{Step::write, std::nullopt, true, std::nullopt},
        {Step::write, free_space(0), false, SpaceWait{0, resume}},
        {Step::again, std::nullopt, true, std::nullopt}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::deque<std::optional<DiskReading>> readings;
    for (const Move& move : test.moves) readings.push_back(move.reading);
    auto read = [&readings]() -> std::expected<DiskReading, pellucor::platform::OsError> {
      auto next = readings.front();
      readings.pop_front();
      if (!next) return std::unexpected(pellucor::platform::os_error(EIO));
      return *next;
    };
    auto shown = std::make_shared<IndexingSpace>();
    SpaceReserve reserve(read, shown);
    for (std::size_t i = 0; i < test.moves.size(); ++i) {
      SCOPED_TRACE("move " + std::to_string(i));
      const Move& move = test.moves[i];
      bool went = false;
      switch (move.step) {
        case Step::write:
          went = reserve.room_to_write();
          break;
        case Step::full:
          reserve.disk_full();
          went = !reserve.waiting();
          break;
        case Step::again:
          went = reserve.room_again();
          break;
      }
      EXPECT_EQ(went, move.go);
      EXPECT_EQ(reserve.waiting(), !move.go);
      EXPECT_EQ(shown->current(), move.shown);
    }
    EXPECT_TRUE(readings.empty()) << "one reading per step";
  }
}

}  // namespace
