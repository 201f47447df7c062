// The write of a settings save after its trial start: the engine runs on trial for seconds
// between the revision checks and this write, and the data directory may be lost meanwhile.
#include "registry/settings_edit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/data_directory.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::registry {
namespace {

namespace fs = std::filesystem;

// Whatever now stands at the path, the answer is the cause, not a failed read of config.json
// or a changed revision (whose advice, to reload the settings, cannot help), and neither the
// file there nor the live entry changes.
TEST(SettingsWriteAfterTrial, ADataDirectoryLostDuringTheTrialIsNamed) {
  constexpr std::string_view kSettingsConfig =
      R"({"engines":[{"id":"e","label":"E","executable":"/e"}]})";
  constexpr std::string_view kTheirSettingsConfig =
      R"({"engines":[{"id":"e","label":"Theirs","executable":"/e"}]})";
  struct SettingsLoss {
    const char* name;
    bool replaced;  // by another service's directory, whose config.json differs
  };
  for (const SettingsLoss& loss :
       {SettingsLoss{"moved", false}, SettingsLoss{"replaced by another service's", true}}) {
    SCOPED_TRACE(loss.name);
    test::TempDir dir;
    const fs::path data = fs::canonical(dir.path()) / "data";
    auto lock = host::lock_data_directory(data);
    ASSERT_TRUE(lock) << lock.error().message;
    test::write_file(data / "config.json", kSettingsConfig);
    host::EngineConfig engine;
    engine.id = "e";
    engine.label = "E";
    engine.executable = "/e";
    EngineRegistry engine_registry;
    engine_registry.config_path = data / "config.json";
    engine_registry.data_directory = host::identify_data_directory(*lock);
    engine_registry.registered_engines =
        std::make_shared<EngineList>(std::vector<host::EngineConfig>{engine});
    auto prepared = prepare_settings_save(engine_registry, "e",
                                          {revision_token(kSettingsConfig), "Renamed", {}, {}});
    ASSERT_TRUE(prepared) << prepared.error().message;

    fs::rename(data, dir / "moved");
    if (loss.replaced) {
      fs::create_directories(data);
      test::write_file(data / host::kLockFileName, "");
      test::write_file(data / "config.json", kTheirSettingsConfig);
    }
    host::Config loaded = host::default_configuration(false);
    loaded.owner_credential = std::string(64, 'a');
    const auto written = write_engine_settings(
        loaded, engine_registry, [] { return false; }, *prepared);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, host::kDataDirectoryGone);
    EXPECT_EQ(written.error().code, errors::kConfiguration);
    EXPECT_EQ(engine_registry.registered_engines->engines.at(0).label, "E");
    if (loss.replaced) {
      EXPECT_EQ(test::read_file(data / "config.json"), kTheirSettingsConfig);
    } else {
      EXPECT_FALSE(fs::exists(data));
    }
  }
}

}  // namespace
}  // namespace pellucor::registry
