// The guarded reads and edits of config.json's engine list, and the pure registration rules.
#include "registry/config_edits.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "host/config.hpp"
#include "json/json.hpp"
#include "registry/registration.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::registry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

// Fills only id, label, executable and args; every other EngineConfig field keeps its default,
// which the entry checks below rely on when a config entry carries no options.
host::EngineConfig make_engine(std::string id, std::string label = "", fs::path executable = {},
                               std::vector<std::string> args = {}) {
  host::EngineConfig engine;
  engine.id = std::move(id);
  engine.label = std::move(label);
  engine.executable = std::move(executable);
  engine.args = std::move(args);
  return engine;
}

// The read limit sits exactly at 65536 bytes: a file of that size loads and one byte more is
// refused. A symlink is refused even when it points at that valid file, and so is a directory. A
// missing file fails too, though its error code is not checked here.
TEST(ConfigFile, SizeLimitAndLinksAreRefused) {
  TempDir dir;
  test::write_file(dir / "exact.json", std::string(65536, ' '));
  test::write_file(dir / "over.json", std::string(65537, ' '));
  fs::create_symlink(dir / "exact.json", dir / "link.json");
  EXPECT_TRUE(read_config_file(dir / "exact.json"));
  EXPECT_EQ(read_config_file(dir / "over.json").error(), kInvalidConfigurationFile);
  EXPECT_EQ(read_config_file(dir / "link.json").error(), kInvalidConfigurationFile);
  EXPECT_EQ(read_config_file(dir.path()).error(), kInvalidConfigurationFile);
  EXPECT_FALSE(read_config_file(dir / "missing.json"));
  // The revision token is 64 characters even for empty text, and the same text always gives the
  // same token, so equal snapshots compare equal.
  EXPECT_EQ(revision_token("").size(), 64u);
  EXPECT_EQ(revision_token("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Only the first engine with the matching id is compared, by value and not by text. Member order,
// empty args and options, and later duplicates do not matter. A changed label or args means edited
// outside, a missing executable means an invalid entry, and an empty or wrong-shaped list means
// the registration changed.
TEST(EngineEntry, ComparesTheFirstEntryWhateverItsMemberOrder) {
  const auto live = make_engine("e", "L", "/x/e");
  struct Case {
    std::string text;
    std::string_view error;  // empty: success
  };
  const std::vector<Case> cases = {
      {R"({"engines":[{"executable":"/x/e","label":"L","id":"e"}]})", ""},
      {R"({"engines":[{"id":"e","label":"L","executable":"/x/e","args":[],"options":{}},)"
       R"({"id":"e","label":"other","executable":"/x/e"}]})",
       ""},
      {R"({"engines":[{"id":"e","label":"M","executable":"/x/e"}]})", kEditedOutside},
      {R"({"engines":[{"id":"e","label":"L","executable":"/x/e","args":["a"]}]})", kEditedOutside},
      {R"({"engines":[{"id":"e","label":"L"}]})", kInvalidEngineConfiguration},
      {R"({"engines":[]})", kRegistrationChanged},
      {R"({"engines":{}})", kRegistrationChanged},
      {R"([])", kRegistrationChanged},
      {R"({)", kInvalidOstrabineConfig},
  };
  for (const auto& c : cases) {
    auto result = check_engine_entry(c.text, live);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.text << " " << result.error();
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error(), c.error) << c.text;
    }
  }
}

// Arguments must match in count and order. The registered path is resolved through its symlink
// before comparing, and when the file no longer exists the path is compared as written.
TEST(SameEngine, ArgumentsInOrderAndTheResolvedFile) {
  TempDir dir;
  // Canonical, so a symlinked temp folder does not make a resolved path differ from the one built
  // here.
  const auto base = fs::canonical(dir.path());
  test::write_file(base / "engine", "");
  fs::create_symlink(base / "engine", base / "link");
  auto registered = make_engine("e", "L", base / "link", {"a", "b"});
  EXPECT_TRUE(is_same_engine(registered, base / "engine", {"a", "b"}));
  EXPECT_FALSE(is_same_engine(registered, base / "engine", {"b", "a"}));
  EXPECT_FALSE(is_same_engine(registered, base / "engine", {"a"}));
  registered.executable = base / "gone";
  EXPECT_TRUE(is_same_engine(registered, base / "gone", {"a", "b"}));
}

// Names are limited to 256 bytes and values to 4096. Tab, DEL and two-byte C1 control encodings
// are refused, while the no-break space just above that range passes.
TEST(OptionTexts, LengthsAndControlCharacters) {
  EXPECT_TRUE(validate_option_texts({{std::string(256, 'n'), std::string(4096, 'v')}}));
  EXPECT_FALSE(validate_option_texts({{std::string(257, 'n'), "v"}}));
  EXPECT_FALSE(validate_option_texts({{"n", std::string(4097, 'v')}}));
  for (const char* bad : {"a\tb", "a\x7f", "a\xc2\x85", "a\xc2\x9f"}) {
    EXPECT_FALSE(validate_option_texts({{"n", bad}})) << bad;
  }
  EXPECT_TRUE(validate_option_texts({{"n", "a\xc2\xa0"}}));
}

// An append edit against a real config.json and engines folder.
class AppendEdit : public ::testing::Test {
 protected:
  // The config starts with unsorted top-level and nested keys so the rewrite's key order can be
  // checked. The live engine list starts empty, and the loaded config gets a 64-character owner
  // credential.
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    fs::create_directories(base_ / "engines");
    test::write_file(base_ / "engines" / "e1", "");
    config_path_ = base_ / "config.json";
    test::write_file(config_path_, R"({"zeta": 1, "alpha": {"b": 2, "a": 1}})");
    manager_.config_path = config_path_;
    manager_.engine_directory = base_ / "engines";
    manager_.registered_engines =
        std::make_shared<registry::EngineList>(std::vector<host::EngineConfig>{});
    loaded_ = host::default_configuration(false);
    loaded_.owner_credential = std::string(64, 'a');
  }
  // The snapshot is the file's text at this moment; saving compares it with the file to detect
  // edits made since validation.
  PendingRegistration pending(std::string label = "One") {
    return {make_engine("engine-1", std::move(label), base_ / "engines" / "e1"),
            test::read_file(config_path_)};
  }

  TempDir dir_;
  fs::path base_;
  fs::path config_path_;
  EngineRegistry manager_;
  host::Config loaded_;
};

// Saving the text again pretty-printed gives the same text, and "alpha" is the first key, so keys
// are written sorted. A second save of the same engine is refused as already added, although the
// pending snapshot is fresh.
TEST_F(AppendEdit, AppendsSortedPrettyAndUpdatesTheLiveList) {
  ASSERT_TRUE(save_registered_engine(loaded_, manager_, "k", pending()));
  const auto text = test::read_file(config_path_);
  EXPECT_EQ(text, pellucor::json::write_json(*pellucor::json::read_json(text),
                                             pellucor::json::Layout::pretty));
  EXPECT_EQ(text.find("\"alpha\""), text.find('"'));
  ASSERT_EQ(manager_.registered_engines->engines.size(), 1u);
  EXPECT_EQ(save_registered_engine(loaded_, manager_, "k2", pending()).error(), kAlreadyAdded);
}

// Each case builds its pending entry after the file write before it, so only the named fault
// causes the refusal.
TEST_F(AppendEdit, RefusalsLeaveTheFileAlone) {
  auto changed = pending();
  // A single added space is enough to make the snapshot stale.
  test::write_file(config_path_, changed.config_snapshot + " ");
  EXPECT_EQ(save_registered_engine(loaded_, manager_, "k", changed).error(),
            kChangedDuringValidation);
  EXPECT_EQ(save_registered_engine(loaded_, manager_, "k", pending("a\x01")).error(),
            kInvalidEngineName);
  // 129 characters is one over the 128-byte name limit checked in the rules test below.
  EXPECT_EQ(save_registered_engine(loaded_, manager_, "k", pending(std::string(129, 'x'))).error(),
            kInvalidNameOrTooMany);
  test::write_file(config_path_, R"({"engines": 1})");
  EXPECT_EQ(save_registered_engine(loaded_, manager_, "k", pending()).error(),
            kInvalidEnginesConfiguration);
  // Compact by hand, too large once pretty-printed.
  std::string many = R"({"x":[0)";
  for (int i = 0; i < 20000; ++i) many += ",0";
  test::write_file(config_path_, many + "]}");
  EXPECT_EQ(save_registered_engine(loaded_, manager_, "k", pending()).error(),
            kConfigurationTooLarge);
  // None of the refusals reached the live list, and no ".engine-" temporary file is left beside
  // the config.
  EXPECT_TRUE(manager_.registered_engines->engines.empty());
  for (const auto& entry : fs::directory_iterator(base_)) {
    EXPECT_NE(entry.path().filename().string().rfind(".engine-", 0), 0u);
  }
}

// Removal drops every entry with the id and leaves elements it cannot read as engines, such as 7
// and an id-only object, untouched.
TEST_F(AppendEdit, RemovalKeepsForeignElementsAndDropsEveryMatch) {
  test::write_file(
      config_path_,
      R"({"engines":[{"id":"x","label":"a","executable":"/a"},7,{"id":3},)"
      R"({"id":"x","label":"b","executable":"/b"},{"id":"y","label":"c","executable":"/c"}]})");
  auto persistent = load_persistent_config(manager_);
  ASSERT_TRUE(persistent);
  // The live list holds "x" twice, so the removal must drop both copies, leaving only "y".
  std::vector<host::EngineConfig> live{make_engine("x"), make_engine("y"), make_engine("x")};
  std::mutex lock;
  // With the stopping flag set, the call is refused before any change, as the next call on the
  // same data shows.
  EXPECT_EQ(remove_engine_entry(true, *persistent, "x", config_path_, {}, lock, live).error(),
            kOstrabineStopping);
  ASSERT_TRUE(remove_engine_entry(false, *persistent, "x", config_path_, {}, lock, live));
  EXPECT_EQ(json::parse(test::read_file(config_path_)).at("engines"),
            json::parse(R"([7,{"id":3},{"id":"y","label":"c","executable":"/c"}])"));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id, "y");
}

// The service starts with an option named twice (the last value counts), so its edits of the
// file read it the same way instead of refusing it.
TEST_F(AppendEdit, AnEngineOptionNamedTwiceKeepsItsLastValue) {
  test::write_file(config_path_, R"({"engines":[{"id":"x","label":"a","executable":"/a",)"
                                 R"("options":{"Hash":"16","Hash":"32"}}]})");
  // The rewrite keeps only the last "Hash" value, the one the service itself uses.
  ASSERT_TRUE(save_registered_engine(loaded_, manager_, "k", pending()));
  EXPECT_EQ(json::parse(test::read_file(config_path_)).at("engines").at(0).at("options"),
            json::parse(R"({"Hash":"32"})"));
  auto persistent = load_persistent_config(manager_);
  ASSERT_TRUE(persistent);
  std::vector<host::EngineConfig> live{make_engine("x"), make_engine("engine-1")};
  std::mutex lock;
  ASSERT_TRUE(remove_engine_entry(false, *persistent, "engine-1", config_path_, {}, lock, live));
  EXPECT_EQ(json::parse(test::read_file(config_path_)).at("engines").size(), 1u);
}

TEST(RegistrationRules, NamesLabelsAndIds) {
  struct Case {
    std::string reported;
    std::string expected;
  };
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "\xc3\xa9";
  // A three-byte character begins at byte 128, so cutting at 128 bytes would split it; the
  // expected name drops it whole.
  const std::string straddle = std::string(127, 'a') + "\xe2\x82\xac";
  // Names are cut to 128 bytes at a character boundary; 100 two-byte characters become 64 of them.
  // Empty, blank or control-bearing names fall back to the second argument, and leading spaces are
  // kept.
  const std::vector<Case> cases = {
      {std::string(200, 'x'), std::string(128, 'x')},
      {two_byte, two_byte.substr(0, 128)},
      {straddle, std::string(127, 'a')},
      {"", "label"},
      {"   ", "label"},
      {"a\tb", "label"},
      {"a\xc2\x85", "label"},
      {" Engine", " Engine"},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_engine_name(c.reported, "label"), c.expected);

  // choose_label drops the file extension, keeps a leading-dot name whole, keeps a given label
  // with its spaces, and cuts a long file name to 128 bytes.
  EXPECT_EQ(choose_label("", "/e/fish-x64.exe"), "fish-x64");
  EXPECT_EQ(choose_label("  ", "/e/.hidden"), ".hidden");
  EXPECT_EQ(choose_label(" My engine ", "/e/x"), " My engine ");
  EXPECT_EQ(choose_label("", "/e/" + std::string(200, 'n') + ".exe"), std::string(128, 'n'));

  // A request id is 32 characters; all 'A' passes, but a 'g' at the end fails.
  EXPECT_TRUE(is_request_id_form(std::string(32, 'A')));
  EXPECT_FALSE(is_request_id_form(std::string(31, 'a') + "g"));
  EXPECT_EQ(format_engine_id("ab"), "engine-ab");
  EXPECT_FALSE(has_control_characters({}));
  EXPECT_TRUE(has_control_characters({"ok", "a\x7f"}));
  // The executable must be an absolute path of at most 4096 characters, so one more character
  // fails.
  EXPECT_FALSE(proposal_texts_valid("", "relative/x", {}));
  EXPECT_TRUE(proposal_texts_valid("", "/abs/x", {"--a"}));
  std::string longest(4096, 'a');
  longest.front() = '/';
  EXPECT_TRUE(proposal_texts_valid("", longest, {}));
  EXPECT_FALSE(proposal_texts_valid("", longest + "a", {}));

  // Status JSON is written compact with keys in sorted order, and fields left unset are omitted.
  EXPECT_EQ(registration_status_json(
                {.status = "ready", .request = "r", .name = "n", .engine_id = "engine-r"}),
            R"({"engineId":"engine-r","name":"n","request":"r","status":"ready"})");
  EXPECT_EQ(registration_status_json({.status = "failed", .request = "r", .message = "m"}),
            R"({"message":"m","request":"r","status":"failed"})");
}

}  // namespace
}  // namespace pellucor::registry
