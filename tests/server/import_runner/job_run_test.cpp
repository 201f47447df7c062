// The status texts of a running import job, as the progress answer and the tray show them.
#include "import_runner/job_run.hpp"

#include <gtest/gtest.h>

namespace pellucor::import::runner {
namespace {

TEST(ImportJobStatus, BatchTextsNameTheFileWhatIsReadFromItAndTheBatch) {
  struct Case {
    std::string_view separator;
    std::string_view name;
    std::uint64_t batch;
    std::string_view expected;
  };
  const Case cases[] = {
      {kMemberSeparator, "games.pgn", 1, "Importing games.zip games.pgn — batch 1"},
      {kSourceSeparator, "a/b.pgn", 12, "Importing games.zip / a/b.pgn — batch 12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(batch_status_text("games.zip", c.separator, c.name, c.batch), c.expected);
  }
  EXPECT_EQ(unpacking_status_text("games.7z"),
            "Verifying and unpacking games.7z — large archives can take several minutes");
}

}  // namespace
}  // namespace pellucor::import::runner
