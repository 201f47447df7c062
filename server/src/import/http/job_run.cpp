// The run of one import job (see job_run.hpp).
#include "import/http/job_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <span>

#include "frame/archive_jobs.hpp"
#include "import/batches.hpp"
#include "import/http/pauses.hpp"
#include "import/pgn_count.hpp"
#include "import/progress.hpp"
#include "import/zip_source.hpp"

namespace pellucor::import {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

using Members = std::vector<zip::PgnMember>;

// Runs `work` (returning std::expected<T, std::string>) on the pool. A job that does not end
// normally is reported with `stopped`, apart from an error it returned.
template <typename Work>
awaitable<std::invoke_result_t<Work&>> blocking(asio::thread_pool& pool, Work work,
                                                std::string_view stopped) {
  using Result = std::invoke_result_t<Work&>;
  // The synchronous work is wrapped in a coroutine so that co_spawn runs it on a pool thread.
  auto job = [work = std::move(work)]() mutable -> awaitable<Result> { co_return work(); };
  try {
    co_return co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
  } catch (...) {
    // An exception from the work, or from the spawn itself, becomes the `stopped` text in place of
    // a result.
    co_return std::unexpected(std::string(stopped));
  }
}

// Archive work through an archive permit; only the error's message is kept.
template <typename Work>
awaitable<std::expected<typename std::invoke_result_t<Work&, archive::Connection&>::value_type,
                        std::string>>
archive_work(const archive::ArchiveHandle& archive, asio::thread_pool& pool, Work work) {
  auto done = co_await archive::run_background_archive_job(archive, pool, std::move(work));
  // An error is reduced to its message, so every failure of the run is one text.
  if (!done) co_return std::unexpected(done.error().message);
  co_return std::move(*done);
}

// Sums the statistics of the batches already committed under this job id.
awaitable<std::expected<Stats, std::string>> sum_job(const archive::ArchiveHandle& archive,
                                                     asio::thread_pool& pool,
                                                     const std::string& id) {
  auto work = [id](archive::Connection& connection) { return sum_saved_batches(connection, id); };
  co_return co_await archive_work(archive, pool, std::move(work));
}

}  // namespace

// For example, "Importing games.zip a.pgn — batch 3".
std::string batch_status_text(std::string_view filename, std::string_view member,
                              std::uint64_t batch_number) {
  std::string text = "Importing ";
  text.append(filename).append(" ").append(member).append(" — batch ");
  text.append(std::to_string(batch_number));
  return text;
}

awaitable<std::expected<void, std::string>> run_import_job(const ImportQueue& queue,
                                                           const archive::ArchiveHandle& archive,
                                                           const frame::SharedHandles& shared,
                                                           Job& job, asio::thread_pool& pool) {
  using Failure = std::unexpected<std::string>;
  const auto fail = [](std::string_view text) { return Failure(std::string(text)); };

  // Opening: what earlier runs committed.
  auto first_sum = co_await sum_job(archive, pool, job.id);
  if (!first_sum) co_return Failure(first_sum.error());
  begin_import_progress(queue, job.filename, *first_sum);
  auto load = [id = job.id](archive::Connection& connection) {
    return load_saved_batches(connection, id);
  };
  auto loaded = co_await archive_work(archive, pool, std::move(load));
  if (!loaded) co_return Failure(loaded.error());
  const auto saved = std::make_shared<const std::vector<Stats>>(std::move(*loaded));
  // Saved batches can only be resumed against a recorded fingerprint, so saved batches with no
  // hash fail the job.
  if (!saved->empty() && job.hash.empty()) co_return fail(kNoVerifiedFingerprint);
  if (job.kind == "7z") co_return fail(kArchiveSourcesUnavailable);

  // PGN and ZIP: the source in memory, fingerprinted and checked.
  const std::filesystem::path source = job_source_path(job);
  auto prepare = [source, kind = job.kind, hash = job.hash]() {
    return prepare_zip_source(source, kind, hash);
  };
  auto prepared = co_await blocking(pool, std::move(prepare), kPreparationStopped);
  if (!prepared) co_return Failure(prepared.error());
  // The prepared fingerprint is written into job.json before any new batch is committed, so a
  // later resume has a hash to check against.
  job.hash = prepared->hash;
  if (auto written = write_import_job_record(job); !written) co_return Failure(written.error());
  const auto members = std::make_shared<const Members>(std::move(prepared->members));

  set_import_status(queue, kCountingGames);
  // The same wait function is shared by the counting, the replay and the parsing steps.
  const WaitForTurn turn = make_wait_for_turn(shared, queue);
  auto count = [members, turn]() { return count_zip_games(*members, turn); };
  auto total = co_await blocking(pool, std::move(count), kCountingStopped);
  if (!total) co_return Failure(total.error());
  set_import_total(queue, *total);

  // next_batch numbers batches across all members, so each saved batch is matched to its place in
  // the whole source.
  std::uint64_t next_batch = 0;
  Stats job_totals;
  bool caught_up = saved->empty();
  for (const auto& member : *members) {
    // One holder at a time: the run, or the blocking job it awaits.
    auto reader = std::make_shared<archive::PgnReader>(archive::PgnReader::borrowing(member.bytes));
    if (next_batch < saved->size()) set_import_status(queue, kResumingPgn);
    // The earlier members' replays already used `from` saved batches; the rest are offered to this
    // member.
    const std::size_t from = std::min<std::size_t>(next_batch, saved->size());
    auto verify = [saved, from, reader, turn]() {
      return verify_saved_batches(std::span<const Stats>(*saved).subspan(from), *reader, turn);
    };
    auto replay = co_await blocking(pool, std::move(verify), kPgnRecoveryStopped);
    if (!replay) co_return Failure(replay.error());
    // The replayed batches advance the count, and their totals are added back without committing
    // them again.
    next_batch += replay->count;
    job_totals += replay->totals;
    record_import_stats(queue, job_totals);
    // Once the saved batches are all replayed, the total is set again so the speed is measured
    // from here.
    if (!caught_up && next_batch >= saved->size()) {
      // The skipped games do not count towards the speed.
      set_import_total(queue, *total);
      caught_up = true;
    }

    for (;;) {
      // A permit is taken for each batch, so other work can run between batches.
      auto permit = co_await acquire_import_permit(queue, archive, shared);
      if (!permit) co_return Failure(permit.error());
      replace_import_status(queue, batch_status_text(job.filename, member.name, next_batch + 1));
      auto parse = [reader]() { return prepare_pgn_batch(*reader); };
      auto batch = co_await blocking(pool, std::move(parse), kPgnParsingStopped);
      if (!batch) co_return Failure(batch.error());
      // A batch that consumed nothing means the member is exhausted, and the run moves to the next
      // member.
      if (batch->consumed == 0) break;
      auto shared_batch = std::make_shared<const ImportBatch>(std::move(*batch));
      // The commit is keyed by job id and batch number, matching the numbering that a resume
      // replays.
      auto commit = [id = job.id, number = next_batch,
                     shared_batch](archive::Connection& connection) {
        return commit_import_batch(connection, id, number, *shared_batch);
      };
      auto stats = co_await archive_work(archive, pool, std::move(commit));
      if (!stats) co_return Failure(stats.error());
      job_totals += *stats;
      record_import_stats(queue, job_totals);
      ++next_batch;
      // Once through the scheduler with the permit still held, then it is given back.
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
  // A source that yields fewer batches than were saved cannot be the source that was checkpointed.
  if (next_batch < saved->size()) co_return fail(kCheckpointExceedsSource);

  auto last_sum = co_await sum_job(archive, pool, job.id);
  if (!last_sum) co_return Failure(last_sum.error());
  // Stats equal to an empty value mean the job committed nothing in any run.
  if (*last_sum == Stats{}) co_return fail(kNoPgnGamesFound);

  auto hash = [source]() { return hash_claimed_source(source); };
  auto final_hash = co_await blocking(pool, std::move(hash), kVerificationStopped);
  if (!final_hash) co_return Failure(final_hash.error());
  // The source is hashed again at the end, so a file changed while it was imported fails the job
  // instead of finishing it.
  if (*final_hash != job.hash) co_return fail(kSourceChangedDuringImport);
  co_return std::expected<void, std::string>();
}

}  // namespace pellucor::import
