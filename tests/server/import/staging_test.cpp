// Unpacking 7z sources into a job's staging folder, with archives made by the real 7zz: entry
// names made safe, every refusal before a byte is written, the service's own staged names, the
// free-space check, and the extraction cache that lets a restarted job skip decoding.
#include "import/staging.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "import/extraction_cache.hpp"
#include "import/progress.hpp"
#include "import/queue_handle.hpp"
#include "import/sevenz_source.hpp"
#include "import/sevenz_staging.hpp"
#include "sevenz_fixtures.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using namespace pellucor::import;

const std::string kGame = "[Event \"e\"]\n\n1. e4 e5 2. Nf3 Nc6 1-0\n";

// Every path under `root`, relative, sorted.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    found.insert(fs::relative(entry.path(), root).string());
  }
  return found;
}

// A job folder with the archive as its source, beside nothing else.
struct JobFolder {
  TempDir root{"sevenz-job"};
  fs::path job = root / "job";
  fs::path source = job / "source.7z";
  explicit JobFolder(const fs::path& archive) {
    fs::create_directories(job);
    fs::copy_file(archive, source);
  }
};

TEST(SevenZStaging, EntryNamesAreMadeSafe) {
  struct Case {
    std::string name;
    std::string expected;  // empty: refused
  };
  const Case cases[] = {
      {"games/club.pgn", "games/club.pgn"},
      {"a\\b.pgn", "a/b.pgn"},
      {"a//b.pgn", "a//b.pgn"},
      {"dir/", "dir"},
      {"Games.PGN", "Games.PGN"},
      {"../a.pgn", ""},
      {"/a.pgn", ""},
      {"\\a.pgn", ""},
      {"C:a.pgn", ""},
      {"a/./b.pgn", ""},
      {"a/..", ""},
      {"tab\there.pgn", ""},
      {"del\x7f.pgn", ""},
      {"c1\xc2\x85.pgn", ""},
      {"", ""},
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(4097, 'a'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    const auto safe = sanitize_7z_entry_path(c.name);
    if (c.expected.empty()) {
      ASSERT_FALSE(safe);
      EXPECT_EQ(safe.error(), k7zUnsafePath);
    } else {
      ASSERT_TRUE(safe) << safe.error();
      EXPECT_EQ(*safe, c.expected);
    }
  }
  EXPECT_EQ(chosen_extension("games/.pgn"), std::nullopt);
  EXPECT_EQ(chosen_extension("GAMES.PGN"), std::nullopt);  // keys are lower-cased first
  EXPECT_EQ(chosen_extension("games.pgn"), "pgn");
  EXPECT_EQ(chosen_extension("db.v2/club.sg5"), "sg5");
  EXPECT_EQ(staged_file_name(2, "pgn"), "entry-0002.pgn");
  EXPECT_EQ(staged_file_name(12345, "si4"), "entry-12345.si4");
}

// Each archive is refused with its text and the source is all the job folder holds afterwards,
// apart from an empty staging folder or, for faults found while decoding, its partial copies.
TEST(SevenZStaging, RefusedArchivesWriteNothingElsewhere) {
  TempDir work("sevenz-refused");
  std::vector<TreeFile> thousand_and_one;
  for (int i = 0; i < 1001; ++i)
    thousand_and_one.push_back({"n/" + std::to_string(i) + ".txt", ""});
  thousand_and_one.push_back({"games.pgn", kGame});
  struct Case {
    std::string name;
    std::vector<TreeFile> files;
    std::vector<std::string> switches;
    std::string text;  // the whole text, or its beginning when `prefix`
    bool prefix = false;
  };
  std::vector<Case> cases = {
      {"colon.7z", {{"C:a.pgn", kGame}}, {}, std::string(k7zUnsafePath)},
      {"tab.7z", {{"t\tab.pgn", kGame}}, {}, std::string(k7zUnsafePath)},
      {"case.7z", {{"Games.PGN", kGame}, {"games.pgn", kGame}}, {}, std::string(k7zDuplicatePaths)},
      {"slash.7z", {{"a\\b.pgn", kGame}, {"a/b.pgn", kGame}}, {}, std::string(k7zDuplicatePaths)},
      // The reader itself refuses more than 1000 entries while it reads the header, and the
      // import says what is wrong.
      {"many.7z", thousand_and_one, {}, std::string(k7zTooManyEntries)},
      {"header-crypt.7z",
       {{"games.pgn", kGame}},
       {"-pSECRET", "-mhe=on"},
       std::string(k7zCouldNotOpen),
       true},
      {"data-crypt.7z", {{"games.pgn", kGame}}, {"-pSECRET"}, std::string(k7zWalkFailed), true},
      {"ppmd.7z", {{"games.pgn", kGame}}, {"-m0=PPMd"}, std::string(k7zWalkFailed), true},
      {"nothing.7z",
       {{"notes.txt", "x"}, {"games/.pgn", kGame}, {"x.pgn/keep.txt", "x"}},
       {},
       std::string(k7zNothingToImport)},
      {"half-set.7z", scid_set(kTestData / "scid4/small", "db/small", 4), {}, "", false},
      {"mixed-set.7z",
       {},
       {},
       "Incomplete or mixed Scid file set: d. Include matching .si5, "
       ".sn5, .sg5 files."},
  };
  cases[9].files.pop_back();  // the game file is missing
  cases[9].text =
      "Incomplete or mixed Scid file set: db/small. Include matching .si4, .sn4, "
      ".sg4 files.";
  cases[10].files = scid_set(kTestData / "scid4/small", "d", 4);
  cases[10].files[0] = {"d.si5", read_file(kTestData / "scid5/small.si5")};
  // 1001 small files met as the sub-streams of one block, and as blocks of their own.
  std::vector<TreeFile> small_files;
  for (int i = 0; i < 1001; ++i) small_files.push_back({std::to_string(i) + ".pgn", kGame});
  cases.push_back({"many-solid.7z", small_files, {}, std::string(k7zTooManyEntries)});
  cases.push_back({"many-apart.7z", small_files, {"-ms=off"}, std::string(k7zTooManyEntries)});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = make_7z(work.path(), c.name, c.files, c.switches);
    JobFolder folder(archive);
    const auto staged = extract_7z_source(folder.source, folder.job, always_my_turn());
    ASSERT_FALSE(staged);
    if (c.prefix) {
      EXPECT_TRUE(staged.error().starts_with(c.text)) << staged.error();
    } else {
      EXPECT_EQ(staged.error(), c.text);
    }
    for (const auto& path : tree_of(folder.root.path())) {
      EXPECT_TRUE(path == "job" || path == "job/source.7z" || path == "job/unpacked" ||
                  path.starts_with("job/unpacked/entry-"))
          << path;
    }
    if (!c.prefix || c.text != k7zWalkFailed) {
      EXPECT_TRUE(fs::is_empty(folder.job / "unpacked"));
    }
  }
}

TEST(SevenZStaging, LinksAreRefusedWhateverTheirName) {
  TempDir work("sevenz-links");
  const fs::path tree = work / "tree";
  fs::create_directories(tree);
  write_file(tree / "games.pgn", kGame);
  fs::create_symlink("games.pgn", tree / "link.txt");
  ProcessOptions options;
  options.working_dir = tree;
  ASSERT_EQ(
      run_process("/usr/bin/7zz", {"a", "-bd", "-snl", (work / "l.7z").string(), "."}, options)
          .exit_code,
      0);
  JobFolder folder(work / "l.7z");
  const auto staged = extract_7z_source(folder.source, folder.job, always_my_turn());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), k7zLinksNotSupported);
}

// Staged names come from entry positions, never from entry names; contents are exact; an
// archive of exactly 1000 entries passes.
TEST(SevenZStaging, ChosenEntriesAreStagedUnderServiceNames) {
  TempDir work("sevenz-stage");
  std::vector<TreeFile> files;
  for (int i = 0; i < 989; ++i) files.push_back({"pad/" + std::to_string(1000 + i) + ".txt", ""});
  const std::string club = kGame + "\n" + kGame;
  files.push_back({"Club.PGN", club});
  files.push_back({"a//odd.pgn", kGame});
  for (auto& file : scid_set(kTestData / "scid4/small", "db/small", 4)) files.push_back(file);
  for (auto& file : scid_set(kTestData / "scid5/flags", "db/flags", 5)) files.push_back(file);
  ASSERT_EQ(files.size(), 997u);  // with the folders "pad", "a" and "db": 1000 entries
  const fs::path archive = make_7z(work.path(), "ok.7z", files);
  JobFolder folder(archive);
  const auto staged = extract_7z_source(folder.source, folder.job, always_my_turn());
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_EQ(staged->size(), 4u);
  const auto& first = std::get<StagedPgnFile>((*staged)[0]);
  EXPECT_EQ(first.key, "a/odd.pgn");
  const auto& second = std::get<StagedPgnFile>((*staged)[1]);
  EXPECT_EQ(second.key, "club.pgn");
  EXPECT_EQ(read_file(second.path), club);
  const auto& flags = std::get<StagedScidSet>((*staged)[2]);
  EXPECT_EQ(flags.key, "db/flags");
  EXPECT_EQ(flags.version, 5);
  EXPECT_EQ(read_file(flags.game_path), read_file(kTestData / "scid5/flags.sg5"));
  const auto& small = std::get<StagedScidSet>((*staged)[3]);
  EXPECT_EQ(read_file(small.index_path), read_file(kTestData / "scid4/small.si4"));
  for (const auto& path : tree_of(folder.job / "unpacked")) {
    EXPECT_TRUE(path.starts_with("entry-") && path.size() == 14) << path;
  }
  EXPECT_EQ(tree_of(folder.job / "unpacked").size(), 8u);
}

// On a file system with too little room the job is refused before anything is written; with
// room enough it unpacks. Runs in a child with its own mount namespace and a small tmpfs.
TEST(SevenZStaging, NotEnoughDiskSpaceRetainsTheSource) {
  TempDir work("sevenz-space");
  const fs::path archive =
      make_7z(work.path(), "big.7z", {{"big.pgn", std::string(40u << 20, ' ') + kGame}});
  for (const auto& [size, fits] : {std::pair{"96m", false}, std::pair{"160m", true}}) {
    SCOPED_TRACE(size);
    const fs::path mount_point = work / (std::string("fs-") + size);
    fs::create_directories(mount_point);
    const int code = in_child_process([&]() -> int {
      if (::unshare(CLONE_NEWNS) != 0) return 77;
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
      const std::string options = std::string("size=") + size;
      if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) return 77;
      const fs::path job = mount_point / "job";
      std::error_code error;
      fs::create_directories(job, error);
      fs::copy_file(archive, job / "source.7z", error);
      if (error) return 3;
      const auto staged = extract_7z_source(job / "source.7z", job, always_my_turn());
      if (staged) return fs::file_size(job / "unpacked/entry-0000.pgn") > (40u << 20) ? 0 : 4;
      if (staged.error() != k7zNoDiskSpace) return 5;
      return fs::is_empty(job / "unpacked") ? 1 : 6;
    });
    if (code == 77) GTEST_SKIP() << "no mount namespace for a small file system here";
    EXPECT_EQ(code, fits ? 0 : 1);
  }
}

TEST(SevenZStaging, ClearingRemovesOnlyServiceFiles) {
  TempDir dir("sevenz-clear");
  EXPECT_TRUE(clear_staging_folder(dir.path()));  // no staging folder: nothing to do
  fs::create_directories(dir / "unpacked");
  write_file(dir / "unpacked/entry-0001.pgn", "x");
  write_file(dir / "unpacked/entry-cache.tmp", "x");
  ASSERT_TRUE(clear_staging_folder(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "unpacked"));
  fs::create_directories(dir / "unpacked");
  write_file(dir / "unpacked/notes.txt", "x");
  const auto cleared = clear_staging_folder(dir.path());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), kUnexpectedStagingFile);
  EXPECT_TRUE(fs::exists(dir / "unpacked/notes.txt"));
}

// The cache rebuilds the same sources while the source and every staged byte match; anything
// else is no usable cache or an error, which the preparation treats alike (unpack again).
TEST(SevenZStaging, ExtractionCacheTrustsOnlyMatchingFiles) {
  TempDir work("sevenz-cache");
  std::vector<TreeFile> files = {{"games.pgn", kGame}};
  for (auto& file : scid_set(kTestData / "scid4/small", "db/Small", 4)) files.push_back(file);
  const fs::path archive = make_7z(work.path(), "c.7z", files);
  JobFolder folder(archive);
  const auto turn = always_my_turn();
  const auto hash = hash_7z_source(folder.source, turn);
  ASSERT_TRUE(hash) << hash.error();
  const auto staged = extract_7z_source(folder.source, folder.job, turn);
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(save_extraction_cache(folder.job, *hash, *staged, turn));
  const fs::path cache = folder.job / "unpacked/entry-cache.json";
  const std::string saved = read_file(cache);
  EXPECT_TRUE(saved.starts_with("{\"version\":1,\"source_hash\":\"" + *hash +
                                "\",\"files\":[{\"name\":\"db/small.si4\",\"staged\":\"entry-"))
      << saved;

  const auto loaded = load_extraction_cache(folder.job, *hash, turn);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(std::holds_alternative<std::vector<StagedSource>>(*loaded));
  EXPECT_EQ(std::get<std::vector<StagedSource>>(*loaded), *staged);

  const auto answer = [&](const std::string& text) {
    write_file(cache, text);
    return load_extraction_cache(folder.job, *hash, turn);
  };
  const auto no_cache = [](const auto& result) {
    return result && std::holds_alternative<NoUsableCache>(*result);
  };
  const auto error = [](const auto& result) { return result ? std::string() : result.error(); };
  EXPECT_TRUE(no_cache(load_extraction_cache(folder.job, std::string(64, '0'), turn)));
  EXPECT_EQ(error(answer("{\"version\":1")), kInvalidCache);
  EXPECT_EQ(error(answer("{\"version\":\"1\",\"source_hash\":\"x\",\"files\":[]}")), kInvalidCache);
  EXPECT_TRUE(no_cache(answer("{\"version\":2,\"source_hash\":\"" + *hash + "\",\"files\":[]}")));
  EXPECT_EQ(error(answer("{\"version\":1,\"source_hash\":\"" + *hash + "\",\"files\":[]}")),
            kInvalidCacheEntries);
  EXPECT_EQ(error(answer(std::string(kExtractionCacheLimit + 1, ' '))), kInvalidCacheSize);
  std::string renamed = saved;
  renamed.replace(renamed.find("entry-"), 6, "other-");
  EXPECT_EQ(error(answer(renamed)), kInvalidCachePath);
  std::string extra = saved;
  extra.insert(1, "\"later\":[1,2],");
  EXPECT_TRUE(std::holds_alternative<std::vector<StagedSource>>(*answer(extra)));

  // One changed byte of a staged file: unpack again.
  write_file(cache, saved);
  const auto& pgn = std::get<StagedPgnFile>((*staged)[1]);
  std::string bytes = read_file(pgn.path);
  bytes[0] = '%';
  write_file(pgn.path, bytes);
  EXPECT_TRUE(no_cache(load_extraction_cache(folder.job, *hash, turn)));
  fs::remove(pgn.path);
  EXPECT_FALSE(load_extraction_cache(folder.job, *hash, turn));
  fs::remove(cache);
  EXPECT_TRUE(no_cache(load_extraction_cache(folder.job, *hash, turn)));
}

// Preparing: a fresh job unpacks, saves its cache and counts; a second preparation reuses the
// cache; a source that changed since the recorded fingerprint is refused before the staging
// folder is touched.
TEST(SevenZStaging, PreparationReusesTheCacheAndRefusesAChangedSource) {
  TempDir work("sevenz-prepare");
  std::vector<TreeFile> files = {{"games.pgn", kGame + "\n" + kGame}};
  for (auto& file : scid_set(kTestData / "scid5/small", "small", 5)) files.push_back(file);
  JobFolder folder(make_7z(work.path(), "p.7z", files));
  const ImportQueue queue = new_import_handle();
  const auto turn = always_my_turn();
  const auto first = prepare_7z_source(folder.source, "", folder.job, queue, turn);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(import_progress_snapshot(queue).total_games, std::optional<std::uint64_t>(10));
  const auto cache_time = fs::last_write_time(folder.job / "unpacked/entry-cache.json");
  const auto again = prepare_7z_source(folder.source, first->hash, folder.job, queue, turn);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->sources, first->sources);
  EXPECT_EQ(fs::last_write_time(folder.job / "unpacked/entry-cache.json"), cache_time);
  const auto changed =
      prepare_7z_source(folder.source, std::string(64, 'a'), folder.job, queue, turn);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), kSourceChangedSinceInterrupted7z);
  EXPECT_EQ(fs::last_write_time(folder.job / "unpacked/entry-cache.json"), cache_time);
}

}  // namespace
}  // namespace pellucor::test
