// The run of one import job (see job_run.hpp).
#include "import_runner/job_run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <span>

#include "async/blocking.hpp"
#include "import/batches.hpp"
#include "import/pgn_count.hpp"
#include "import/progress.hpp"
#include "import/scid_source.hpp"
#include "import/sevenz_source.hpp"
#include "import/sevenz_staging.hpp"
#include "import/zip_source.hpp"
#include "import_runner/pauses.hpp"
#include "runtime/archive_jobs.hpp"

namespace pellucor::import::runner {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

using Members = std::vector<zip::PgnMember>;

// Runs `work` (returning std::expected<T, std::string>) on the pool. A job that does not end
// normally is reported with `stopped`, apart from an error it returned.
template <typename Work>
awaitable<std::invoke_result_t<Work&>> blocking(async::WorkerPool& pool, Work work,
                                                std::string_view stopped) {
  try {
    co_return co_await async::run_blocking(pool.get_executor(), std::move(work));
  } catch (...) {
    co_return std::unexpected(std::string(stopped));
  }
}

// Archive work through an archive permit; only the error's message is kept.
template <typename Work>
awaitable<std::expected<typename std::invoke_result_t<Work&, archive::Connection&>::value_type,
                        std::string>>
archive_work(const archive::ArchiveHandle& archive, async::WorkerPool& pool, Work work) {
  auto done = co_await runtime::run_background_archive_job(archive, pool, std::move(work));
  if (!done) co_return std::unexpected(done.error().message);
  co_return std::move(*done);
}

awaitable<std::expected<Stats, std::string>> sum_job(const archive::ArchiveHandle& archive,
                                                     async::WorkerPool& pool,
                                                     const std::string& id) {
  auto work = [id](archive::Connection& connection) { return sum_saved_batches(connection, id); };
  co_return co_await archive_work(archive, pool, std::move(work));
}

// Commits one prepared batch with its checkpoint row.
awaitable<std::expected<Stats, std::string>> commit_job(const archive::ArchiveHandle& archive,
                                                        async::WorkerPool& pool,
                                                        const std::string& id, std::uint64_t number,
                                                        ImportBatch batch) {
  auto shared_batch = std::make_shared<const ImportBatch>(std::move(batch));
  auto commit = [id, number, shared_batch](archive::Connection& connection) {
    return commit_import_batch(connection, id, number, *shared_batch);
  };
  co_return co_await archive_work(archive, pool, std::move(commit));
}

// Once through the scheduler with the permit still held, before it is given back.
awaitable<void> yield_once() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Where a run stands in the job's batches: the number of the next batch and what the batches
// so far added.
struct BatchProgress {
  std::uint64_t next_batch = 0;
  Stats totals;
};

// What every step of one run works with.
struct RunContext {
  const ImportQueue& queue;
  const archive::ArchiveHandle& archive;
  const runtime::SharedHandles& shared;
  async::WorkerPool& pool;
  const ImportObserver& observer;
};

// Replays the saved batches that lie in this source (from `progress.next_batch` on) and counts
// them in, so that the import goes on right after them.
template <typename Reader>
awaitable<std::expected<void, std::string>> replay_saved_batches(
    const ImportQueue& queue, async::WorkerPool& pool,
    const std::shared_ptr<const std::vector<Stats>>& saved, const std::shared_ptr<Reader>& reader,
    const WaitForTurn& turn, std::string_view resuming, std::string_view stopped,
    BatchProgress& progress) {
  if (progress.next_batch < saved->size()) {
    set_import_status(queue, ImportPhase::resuming, std::string(resuming));
  }
  const std::size_t from = std::min<std::size_t>(progress.next_batch, saved->size());
  auto verify = [saved, from, reader, turn]() {
    return verify_saved_batches(std::span<const Stats>(*saved).subspan(from), *reader, turn);
  };
  auto replay = co_await blocking(pool, std::move(verify), stopped);
  if (!replay) co_return std::unexpected(replay.error());
  progress.next_batch += replay->count;
  progress.totals += replay->totals;
  record_import_stats(queue, progress.totals);
  co_return std::expected<void, std::string>();
}

// Imports the rest of one source batch by batch, each under its own import permit and committed
// with its checkpoint, until `parse` finds nothing left. The next batch is prepared while the
// current one commits: preparation never touches the archive, so the commit's transaction, its
// checkpoint row and the order of the batches are those of one batch after the other, and the
// prepared batch waits for its own permit (and any pause) before it is committed.
template <typename Parse>
awaitable<std::expected<void, std::string>> import_batches(
    const RunContext& run, const Job& job, std::string_view separator, std::string_view name,
    const Parse& parse, std::string_view stopped, BatchProgress& progress) {
  using asio::experimental::awaitable_operators::operator&&;
  const ImportQueue& queue = run.queue;
  async::WorkerPool& pool = run.pool;
  std::optional<std::expected<ImportBatch, std::string>> ahead;
  for (;;) {
    auto permit = co_await acquire_import_permit(queue, run.archive, run.shared);
    if (!permit) co_return std::unexpected(permit.error());
    set_import_status(queue, ImportPhase::importing,
                      batch_status_text(job.filename, separator, name, progress.next_batch + 1));
    std::expected<ImportBatch, std::string> batch;
    if (ahead) {
      batch = std::move(*ahead);
      ahead.reset();
    } else {
      Parse step = parse;
      batch = co_await blocking(pool, std::move(step), stopped);
    }
    if (!batch) co_return std::unexpected(batch.error());
    if (batch->consumed == 0) break;
    // A short batch ended its source: nothing to read ahead.
    const bool more = batch->consumed == kBatchGames;
    auto commit = commit_job(run.archive, pool, job.id, progress.next_batch, std::move(*batch));
    std::expected<Stats, std::string> stats;
    if (more) {
      Parse step = parse;
      auto next = blocking(pool, std::move(step), stopped);
      auto both = co_await (std::move(commit) && std::move(next));
      stats = std::move(std::get<0>(both));
      ahead = std::move(std::get<1>(both));
    } else {
      stats = co_await std::move(commit);
    }
    if (!stats) co_return std::unexpected(stats.error());
    notify(run.observer, ImportMoment::batch_committed);
    progress.totals += *stats;
    record_import_stats(queue, progress.totals);
    ++progress.next_batch;
    co_await yield_once();
  }
  co_return std::expected<void, std::string>();
}

// After the last source: every saved batch must have been found again, and the job must have
// imported something.
awaitable<std::expected<void, std::string>> check_batches_complete(
    const archive::ArchiveHandle& archive, async::WorkerPool& pool, const Job& job,
    std::size_t saved_count, const BatchProgress& progress, std::string_view no_games) {
  if (progress.next_batch < saved_count) {
    co_return std::unexpected(std::string(kCheckpointExceedsSource));
  }
  auto last_sum = co_await sum_job(archive, pool, job.id);
  if (!last_sum) co_return std::unexpected(last_sum.error());
  if (*last_sum == Stats{}) co_return std::unexpected(std::string(no_games));
  co_return std::expected<void, std::string>();
}

// The 7z road after the opening: the archive unpacked (or its staged copies reused) and counted
// under the import permit, then each staged source replayed and imported batch by batch, and
// the archive fingerprinted once more under the permit.
awaitable<std::expected<void, std::string>> run_7z_job(
    const RunContext& run, Job& job, const std::shared_ptr<const std::vector<Stats>>& saved) {
  const ImportQueue& queue = run.queue;
  const archive::ArchiveHandle& archive = run.archive;
  const runtime::SharedHandles& shared = run.shared;
  async::WorkerPool& pool = run.pool;
  using Failure = std::unexpected<std::string>;
  const auto fail = [](std::string_view text) { return Failure(std::string(text)); };
  const std::filesystem::path source = job_source_path(job);
  const WaitForTurn turn = make_wait_for_turn(shared, queue);

  std::vector<StagedSource> sources;
  {
    auto permit = co_await acquire_import_permit(queue, archive, shared);
    if (!permit) co_return Failure(permit.error());
    set_import_status(queue, ImportPhase::unpacking, unpacking_status_text(job.filename));
    auto prepare = [source, job_dir = job.job_dir, hash = job.hash, queue, turn,
                    observer = run.observer]() {
      return prepare_7z_source(source, hash, job_dir, queue, turn, observer);
    };
    auto prepared = co_await blocking(pool, std::move(prepare), k7zPreparationStopped);
    if (!prepared) co_return Failure(prepared.error());
    job.hash = prepared->hash;
    if (auto written = write_import_job_record(job); !written) co_return Failure(written.error());
    sources = std::move(prepared->sources);
  }

  BatchProgress progress;
  bool caught_up = saved->empty();
  for (StagedSource& staged : sources) {
    const std::string name = staged_source_key(staged);
    // One holder at a time: the run, or the blocking job it awaits.
    auto open = [staged = std::move(staged)]() mutable
        -> std::expected<std::shared_ptr<ImportSource>, std::string> {
      auto opened = open_import_source(std::move(staged));
      if (!opened) return std::unexpected(std::move(opened.error()));
      return std::make_shared<ImportSource>(std::move(*opened));
    };
    auto opened = co_await blocking(pool, std::move(open), kImportReaderStopped);
    if (!opened) co_return Failure(opened.error());
    const std::shared_ptr<ImportSource> reader = std::move(*opened);
    auto replayed = co_await replay_saved_batches(queue, pool, saved, reader, turn, kResumingSource,
                                                  kSourceRecoveryStopped, progress);
    if (!replayed) co_return Failure(replayed.error());
    if (!caught_up && progress.next_batch >= saved->size()) {
      // The skipped games do not count towards the speed.
      set_import_total(queue, import_progress_snapshot(queue).total_games.value_or(0));
      caught_up = true;
    }

    const auto parse = [reader]() { return prepare_import_batch(*reader); };
    auto imported = co_await import_batches(run, job, kSourceSeparator, name, parse,
                                            kImportParsingStopped, progress);
    if (!imported) co_return Failure(imported.error());
  }
  auto complete =
      co_await check_batches_complete(archive, pool, job, saved->size(), progress, kNoGamesFound);
  if (!complete) co_return Failure(complete.error());

  auto permit = co_await acquire_import_permit(queue, archive, shared);
  if (!permit) co_return Failure(permit.error());
  set_import_status(queue, ImportPhase::verifying, std::string(kVerifyingSourceBeforeReport));
  auto hash = [source, turn]() { return hash_7z_source(source, turn); };
  auto final_hash = co_await blocking(pool, std::move(hash), kVerificationStopped);
  if (!final_hash) co_return Failure(final_hash.error());
  if (*final_hash != job.hash) co_return fail(kSourceChangedDuringImport7z);
  co_return std::expected<void, std::string>();
}

}  // namespace

std::string batch_status_text(std::string_view filename, std::string_view separator,
                              std::string_view name, std::uint64_t batch_number) {
  std::string text = "Importing ";
  text.append(filename).append(separator).append(name).append(" — batch ");
  text.append(std::to_string(batch_number));
  return text;
}

std::string unpacking_status_text(std::string_view filename) {
  std::string text = "Verifying and unpacking ";
  text.append(filename).append(" — large archives can take several minutes");
  return text;
}

awaitable<std::expected<void, std::string>> run_import_job(const ImportQueue& queue,
                                                           const archive::ArchiveHandle& archive,
                                                           const runtime::SharedHandles& shared,
                                                           Job& job, async::WorkerPool& pool,
                                                           const ImportObserver& observer) {
  using Failure = std::unexpected<std::string>;
  const RunContext run{queue, archive, shared, pool, observer};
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
  if (!saved->empty() && job.hash.empty()) co_return fail(kNoVerifiedFingerprint);
  if (job.kind == JobKind::sevenz) co_return co_await run_7z_job(run, job, saved);

  // PGN and ZIP: the source in memory, fingerprinted and checked.
  const std::filesystem::path source = job_source_path(job);
  auto prepare = [source, kind = job.kind, hash = job.hash]() {
    return prepare_zip_source(source, kind, hash);
  };
  auto prepared = co_await blocking(pool, std::move(prepare), kPreparationStopped);
  if (!prepared) co_return Failure(prepared.error());
  job.hash = prepared->hash;
  if (auto written = write_import_job_record(job); !written) co_return Failure(written.error());
  const auto members = std::make_shared<const Members>(std::move(prepared->members));

  set_import_status(queue, ImportPhase::counting, std::string(kCountingGamesInFolderImport));
  const WaitForTurn turn = make_wait_for_turn(shared, queue);
  auto count = [members, turn]() { return count_zip_games(*members, turn); };
  auto total = co_await blocking(pool, std::move(count), kCountingStopped);
  if (!total) co_return Failure(total.error());
  set_import_total(queue, *total);

  BatchProgress progress;
  bool caught_up = saved->empty();
  for (const auto& member : *members) {
    // One holder at a time: the run, or the blocking job it awaits.
    auto reader = std::make_shared<pgn::PgnReader>(pgn::PgnReader::borrowing(member.bytes));
    auto replayed = co_await replay_saved_batches(queue, pool, saved, reader, turn, kResumingPgn,
                                                  kPgnRecoveryStopped, progress);
    if (!replayed) co_return Failure(replayed.error());
    if (!caught_up && progress.next_batch >= saved->size()) {
      // The skipped games do not count towards the speed.
      set_import_total(queue, *total);
      caught_up = true;
    }

    const auto parse = [reader]() { return prepare_pgn_batch(*reader); };
    auto imported = co_await import_batches(run, job, kMemberSeparator, member.name, parse,
                                            kPgnParsingStopped, progress);
    if (!imported) co_return Failure(imported.error());
  }
  auto complete = co_await check_batches_complete(archive, pool, job, saved->size(), progress,
                                                  kNoPgnGamesFound);
  if (!complete) co_return Failure(complete.error());

  auto hash = [source]() { return hash_claimed_source(source); };
  auto final_hash = co_await blocking(pool, std::move(hash), kVerificationStopped);
  if (!final_hash) co_return Failure(final_hash.error());
  if (*final_hash != job.hash) co_return fail(kSourceChangedDuringImport);
  co_return std::expected<void, std::string>();
}

}  // namespace pellucor::import::runner
