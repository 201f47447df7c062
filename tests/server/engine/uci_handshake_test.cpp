// The UCI handshake and options: option lines, value checks, caps, startup options and
// tablebases with scripted engines; real engines from Debian; faults that end a handshake.
#include "engine_test_support.hpp"

namespace pellucor::engine::test {
namespace {

// Each case pairs a raw engine line with the option parse_uci_option_line should return, or
// nullopt for a refused line. The name is taken verbatim between "option name " and " type " (so "
// Padded " keeps its spaces) and may be 256 characters but not 257. The kind word is
// case-sensitive ("Spin" fails). An unreadable min or max is dropped alone ("min x max +100" keeps
// max 100). INT64_MIN fits, but a max one past the int64 range is dropped. A string default has
// its runs of spaces squeezed ("  my   book.bin " becomes "my book.bin").
TEST(ParseUciOptionLine, ReadsEveryKind) {
  struct Case {
    std::string line;
    std::optional<EngineOption> option;
  } cases[] = {
      {"option name Skill Level type spin default 20 min 0 max 20",
       EngineOption{"Skill Level", OptionKind::spin, "20", 0, 20, {}}},
      {"option name Style type combo default Normal var Solid var Normal var Risky",
       EngineOption{"Style", OptionKind::combo, "Normal", {}, {}, {"Solid", "Normal", "Risky"}}},
      {"option name Clear Hash type button",
       EngineOption{"Clear Hash", OptionKind::button, "", {}, {}, {}}},
      {"option name Contempt type spin default 0 min x max +100",
       EngineOption{"Contempt", OptionKind::spin, "0", {}, 100, {}}},
      {"option name Bare type spin", EngineOption{"Bare", OptionKind::spin, "", {}, {}, {}}},
      {"option name Book File type string default  my   book.bin ",
       EngineOption{"Book File", OptionKind::string, "my book.bin", {}, {}, {}}},
      {"option name Empty type string default",
       EngineOption{"Empty", OptionKind::string, "", {}, {}, {}}},
      {"option name  Padded  type check default true",
       EngineOption{" Padded ", OptionKind::check, "true", {}, {}, {}}},
      {"option name A type spin min -9223372036854775808 max 9223372036854775808",
       EngineOption{"A", OptionKind::spin, "", INT64_MIN, {}, {}}},
      {"option name Cut type x type spin", std::nullopt},
      {"option name X type float default 1", std::nullopt},
      {"option name X type Spin default 1", std::nullopt},
      {"option name  type spin", std::nullopt},
      {"option name X type", std::nullopt},
      {"option name X", std::nullopt},
      {"option  name X type spin", std::nullopt},
      {"option name " + std::string(257, 'n') + " type check", std::nullopt},
      {"option name " + std::string(256, 'n') + " type check",
       EngineOption{std::string(256, 'n'), OptionKind::check, "", {}, {}, {}}},
  };
  // The line is streamed so a failure names its case; the loop carries on through every case.
  for (const auto& c : cases) EXPECT_EQ(parse_uci_option_line(c.line), c.option) << c.line;
}

// The limits cap Hash at 1024 and Threads at 4, below the advertised 4096 and 512, so the range
// checks must use the smaller cap ("Hash 1025" fails though the engine allows 4096).
TEST(ValidateOptionValue, FollowsKindsCapsAndReservedNames) {
  EngineProcess process;
  process.limits.max_hash_mib = 1024;
  process.limits.max_threads = 4;
  // Names here are matched exactly, so "hash" later counts as not advertised.
  process.options = {
      {"Hash", OptionKind::spin, "16", 1, 4096, {}},
      {"Threads", OptionKind::spin, "1", 1, 512, {}},
      {"Skill", OptionKind::spin, "20", 0, 20, {}},
      {"Clear Hash", OptionKind::button, "", {}, {}, {}},
      {"Ponder", OptionKind::check, "false", {}, {}, {}},
      {"UCI_Chess960", OptionKind::check, "false", {}, {}, {}},
      {"Style", OptionKind::combo, "Normal", {}, {}, {"Solid", "Normal"}},
      {"SyzygyPath", OptionKind::string, "", {}, {}, {}},
      {"EvalFile", OptionKind::string, "", {}, {}, {}},
      {"NNUE dir", OptionKind::string, "", {}, {}, {}},
      {"Name", OptionKind::string, "", {}, {}, {}},
  };
  // internal marks a setting made by the service rather than by a client. Such settings may set
  // Ponder true, UCI_Chess960 and SyzygyPath, which a client may not. Caps still bind them
  // ("Threads 5" fails), and check values stay case-sensitive ("True" is refused).
  struct Case {
    std::string name;
    std::string value;
    // True for a service setting, false for a client's.
    bool internal;
    // Each failure text is one of the shared constants, compared with kind refused.
    std::string_view failure;  // empty: accepted
  } cases[] = {
      {"Hash", "1024", false, ""},
      {"Hash", "1025", false, kOptionOutOfRange},
      {"Hash", "0", false, kOptionOutOfRange},
      {"Hash", "+64", false, ""},
      {"Hash", "64MB", false, kOptionNeedsInteger},
      {"Threads", "5", true, kOptionOutOfRange},
      {"Skill", "-1", false, kOptionOutOfRange},
      {"Clear Hash", "", false, ""},
      {"Clear Hash", "x", false, kOptionValueRefused},
      {"Ponder", "false", false, ""},
      {"Ponder", "true", false, kReservedOption},
      {"Ponder", "true", true, ""},
      {"UCI_Chess960", "false", false, kReservedOption},
      {"UCI_Chess960", "true", true, ""},
      {"Style", "Risky", false, kOptionValueRefused},
      {"Style", "Solid", false, ""},
      {"Name", "anything at all", false, ""},
      {"SyzygyPath", "/tmp", false, kOptionValueRefused},
      {"SyzygyPath", "/tmp", true, ""},
      {"EvalFile", "/etc/passwd", false, kOptionValueRefused},
      {"NNUE dir", "x", false, kOptionValueRefused},
      {"Ponder", "True", true, kOptionValueRefused},
      {"hash", "16", false, kOptionNotAdvertised},
      {"Name", std::string(4097, 'v'), false, kInvalidOptionText},
      {"Name", "a\nb", false, kInvalidOptionText},
      {std::string(257, 'n'), "1", false, kInvalidOptionText},
  };
  // Cases run against one shared process, so an accepted value here must not change what a later
  // case sees.
  for (const auto& c : cases) {
    auto result = validate_option_value(process, c.name, c.value, c.internal);
    if (c.failure.empty()) {
      // The streamed message, and with it result.error(), is only evaluated when the expectation
      // fails, that is when result holds an error.
      EXPECT_TRUE(result.has_value()) << c.name << "=" << c.value << ": " << result.error().message;
    } else {
      EXPECT_FALSE(result.has_value()) << c.name << "=" << c.value;
      // EXPECT_FALSE does not stop the test, so this guard keeps error() from being read on a
      // value.
      if (!result) {
        // The whole error is compared: kind refused plus the exact constant text.
        EXPECT_EQ(result.error(), (EngineError{FailureKind::refused, std::string(c.failure)}))
            << c.name << "=" << c.value;
      }
    }
  }
}

// What a handshake learned; the process itself ends with its io_context.
struct Opened {
  // Taken from the last "id name" line, cut to 128 characters.
  std::string name;
  std::string author;
  // Advertised options after capping, with startup values shown as their defaults.
  std::vector<EngineOption> options;
};

// A fixture whose open() runs a full spawn, handshake and shutdown cycle. Every case therefore
// ends with the engine's stop and quit lines in logged_lines().
class HandshakeTest : public EngineTest {
 protected:
  // Opens the engine, runs the handshake and stops the engine again.
  EngineResult<Opened> open(const host::EngineConfig& config,
                            host::EngineLimits limits = quick_limits(),
                            std::vector<std::filesystem::path> tb = {}) {
    EngineResult<Opened> opened;
    run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      // A failed spawn is passed on as the result, with no handshake and no shutdown.
      auto process = spawn(executor, config, limits, tb);
      if (!process) {
        opened = std::unexpected(process.error());
        co_return;
      }
      auto done = co_await uci_handshake(*process);
      // Shutdown runs whether or not the handshake succeeded. The process fields are still read
      // after it, so they outlive the engine itself.
      co_await shutdown_engine(*process);
      if (done) {
        opened = Opened{process->name, process->author, process->options};
      } else {
        opened = std::unexpected(done.error());
      }
    });
    return opened;
  }
};

TEST_F(HandshakeTest, CapsResourcesAndAppliesStartupOptionsInOrder) {
  // Two id lines and eight options. Threads has no max, MultiPV allows 500, and SYZYGYPATH is
  // spelled in capitals.
  nlohmann::json uci = {"id name Scripted",
                        "id author Someone",
                        "option name Hash type spin default 16 min 1 max 65536",
                        "option name Threads type spin default 8 min 1",
                        "option name MultiPV type spin default 1 min 1 max 500",
                        "option name Ponder type check default true",
                        "option name SYZYGYPATH type string default <empty>",
                        "option name Style type combo default Normal var Normal var Solid",
                        "option name Clear Hash type button",
                        "option name Skill Level type spin default 20 min 0 max 20"};
  // The second map holds the startup options written during the handshake.
  auto config = fake_engine({{"uci", uci}}, {{"Skill Level", "5"}, {"Ponder", "true"}});
  auto limits = quick_limits();
  limits.max_hash_mib = 1024;
  limits.max_threads = 2;
  // The two tablebase directories are joined with ':' into one value for the engine's Syzygy path
  // option, which is found here despite its capitals.
  auto opened = open(config, limits, {"/tb/one", "/tb/two"});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->name, "Scripted");
  EXPECT_EQ(opened->author, "Someone");
  // Eight option lines give eight options; button, combo and string options are all kept.
  ASSERT_EQ(opened->options.size(), 8u);
  EXPECT_EQ(opened->options[0], (EngineOption{"Hash", OptionKind::spin, "16", 1, 1024, {}}));
  // A Threads default of 8 drops to the cap of 2, and the missing max becomes 2.
  EXPECT_EQ(opened->options[1], (EngineOption{"Threads", OptionKind::spin, "2", 1, 2, {}}));
  // MultiPV's advertised max of 500 comes back as 32, though this test sets no MultiPV limit.
  EXPECT_EQ(opened->options[2], (EngineOption{"MultiPV", OptionKind::spin, "1", 1, 32, {}}));
  // Index 3 is Ponder, which still reports the startup "true" even though the engine is sent
  // "false" before isready.
  EXPECT_EQ(opened->options[3].default_value, "true");  // the configured value is shown
  EXPECT_EQ(opened->options[7].default_value, "5");
  // The log runs in this order: the capped resource options Hash, Threads and MultiPV; the
  // tablebase path; the startup options; then Ponder forced off; then isready. Stop and quit come
  // from shutdown_engine. Style, Clear Hash and the other untouched options write nothing.
  EXPECT_EQ(logged_lines(), (std::vector<std::string>{
                                "uci",
                                "setoption name Hash value 16",
                                "setoption name Threads value 2",
                                "setoption name MultiPV value 1",
                                "setoption name SYZYGYPATH value /tb/one:/tb/two",
                                "setoption name Ponder value true",
                                "setoption name Skill Level value 5",
                                "setoption name Ponder value false",
                                "isready",
                                "stop",
                                "quit",
                            }));
}

// The owner's startup values are written in the map's name order, EvalFile then Hash then
// syzygyPATH. Hash 64 replaces the resource default that would otherwise be written.
TEST_F(HandshakeTest, OwnerSettingsReplaceTheServiceDefaults) {
  nlohmann::json uci = {"option name Hash type spin default 4096 min 1",
                        "option name SyzygyPath type string default",
                        "option name EvalFile type string default nn.bin"};
  // The owner may point the engine at files; a startup syzygypath wins over the tablebases.
  auto config = fake_engine(
      {{"uci", uci}}, {{"Hash", "64"}, {"syzygyPATH", "ignored"}, {"EvalFile", "/data/x.nnue"}});
  // Only "uci", the two startup lines before the refused name and the shutdown lines are logged.
  // The refusal comes before isready.
  auto opened = open(config, quick_limits(), {"/tb"});
  // "syzygyPATH" is not an advertised name (names are case-sensitive).
  ASSERT_FALSE(opened.has_value());
  // The failure is refused, not misbehaved, because the fault lies in the configuration, not the
  // engine.
  EXPECT_EQ(opened.error(), (EngineError{FailureKind::refused, std::string(kOptionNotAdvertised)}));
  EXPECT_EQ(logged_lines(),
            (std::vector<std::string>{"uci", "setoption name EvalFile value /data/x.nnue",
                                      "setoption name Hash value 64", "stop", "quit"}));
}

// Each case scripts one fault and checks the failure kind and text the handshake ends with. Faults
// in the engine's own output are misbehaved, closed or stalled output is unusable, and a bad
// startup setting is refused.
TEST_F(HandshakeTest, FaultsEndTheHandshakeWithTheirTexts) {
  std::vector<std::string> many;
  // 257 distinct options, one over the limit, while the 256 of exactly are accepted.
  for (int i = 0; i < 257; ++i) many.push_back("option name O" + std::to_string(i) + " type check");
  std::vector<std::string> exactly(many.begin(), many.begin() + 256);
  struct Case {
    std::string name;
    nlohmann::json behaviour;
    std::map<std::string, std::string> startup;
    std::string failure;  // empty: the handshake succeeds
    // Most cases leave this default: a bad startup setting is refused.
    FailureKind kind = FailureKind::refused;
  } cases[] = {
      {"257 options", {{"uci", many}}, {}, std::string(kTooManyOptions), FailureKind::misbehaved},
      {"256 options", {{"uci", exactly}}, {}, ""},
      {"duplicate",
       {{"uci",
         {"option name A type check", "option name B type check", "option name A type spin"}}},
       {},
       std::string(kDuplicateOptions),
       FailureKind::misbehaved},
      {"threads minimum",
       {{"uci", {"option name Threads type spin default 4 min 4 max 8"}}},
       {},
       std::string(kResourceMinimumTooHigh),
       FailureKind::misbehaved},
      {"button startup",
       {{"uci", {"option name Clear Hash type button"}}},
       {{"Clear Hash", ""}},
       std::string(kButtonStartupOption)},
      {"startup out of range",
       {{"uci", {"option name Skill type spin default 1 min 0 max 20"}}},
       {{"Skill", "21"}},
       std::string(kOptionOutOfRange)},
      {"exits at uci",
       {{"exit_on", "uci"}},
       {},
       std::string(kEngineOutputClosed),
       FailureKind::unusable},
      {"never uciok",
       {{"no_uciok", true}},
       {},
       std::string(kHandshakeTimedOut),
       FailureKind::unusable},
      {"exits at isready",
       {{"exit_on", "isready"}},
       {},
       std::string(kEngineOutputClosed),
       FailureKind::unusable},
      {"long line",
       {{"uci", {"id name " + std::string(20000, 'x')}}},
       {},
       std::string(kEngineOutputLineTooLong),
       FailureKind::unusable},
  };
  auto limits = quick_limits();
  // With at most 2 threads, an engine whose Threads minimum is 4 cannot be capped and fails with
  // kResourceMinimumTooHigh.
  limits.max_threads = 2;
  for (const auto& c : cases) {
    // Only the engine that never finishes makes the handshake wait its whole time.
    limits.handshake_ms = c.behaviour.contains("no_uciok") ? 500 : 10000;
    // Each case spawns its own fake engine, so the cases do not share process state.
    auto opened = open(fake_engine(c.behaviour, c.startup), limits);
    if (c.failure.empty()) {
      // The message is evaluated only on failure, when opened holds an error.
      EXPECT_TRUE(opened.has_value()) << c.name << ": " << opened.error().message;
    } else {
      EXPECT_FALSE(opened.has_value()) << c.name;
      if (!opened) {
        EXPECT_EQ(opened.error(), (EngineError{c.kind, c.failure})) << c.name;
      }
    }
  }
}

// The second "id name" replaces the first and is cut from 200 to 128 characters. "id other" is
// ignored.
TEST_F(HandshakeTest, IdentityIsCutAndTheLastLineWins) {
  auto opened = open(fake_engine({{"uci",
                                   {"id name First", "id name " + std::string(200, 'n'),
                                    "id author \xc3\xa9" + std::string(200, 'a'), "id other"}}}));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->name, std::string(128, 'n'));
  // The author keeps its leading two-byte UTF-8 sequence whole plus 127 more characters: 128
  // characters in 129 bytes, so the cut counts characters rather than bytes.
  EXPECT_EQ(opened->author, "\xc3\xa9" + std::string(127, 'a'));
}

TEST_F(HandshakeTest, StockfishOpensWithCappedOptions) {
  auto limits = quick_limits();
  limits.max_threads = 2;
  limits.max_hash_mib = 64;
  // Runs the installed Stockfish binary, so the expected name and author match the packaged build.
  auto opened = open(real_engine("sf", kStockfish), limits);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->name, "Stockfish 15.1");
  EXPECT_EQ(opened->author, "the Stockfish developers (see AUTHORS file)");
  // Returns a pointer into opened->options, or null when the engine never advertised the name.
  auto find = [&](std::string_view name) -> const EngineOption* {
    for (const auto& o : opened->options) {
      if (o.name == name) return &o;
    }
    return nullptr;
  };
  // Only Threads is checked for null; the later lookups assume the standard Stockfish option set.
  ASSERT_NE(find("Threads"), nullptr);
  EXPECT_EQ(*find("Threads"), (EngineOption{"Threads", OptionKind::spin, "1", 1, 2, {}}));
  EXPECT_EQ(*find("Hash"), (EngineOption{"Hash", OptionKind::spin, "16", 1, 64, {}}));
  // MultiPV is cut to 32 here too, with no MultiPV limit set.
  EXPECT_EQ(*find("MultiPV"), (EngineOption{"MultiPV", OptionKind::spin, "1", 1, 32, {}}));
  EXPECT_EQ(find("Clear Hash")->kind, OptionKind::button);
  EXPECT_EQ(find("UCI_Chess960")->kind, OptionKind::check);
  // The literal "<empty>" default is kept as text, not turned into an empty string.
  EXPECT_EQ(find("SyzygyPath")->default_value, "<empty>");
}

// The Debian packages are run from their /usr/games paths. fairymax does not finish the UCI
// handshake, so it must fail with the handshake timeout.
TEST_F(HandshakeTest, OtherDebianEnginesOpenAndXboardOnlyFails) {
  struct Case {
    std::filesystem::path exe;
    bool opens;
  } cases[] = {
      {"/usr/games/ethereal-chess", true},
      {"/usr/games/toga2", true},
      {"/usr/games/glaurung", true},
      {"/usr/games/fairymax", false},
  };
  auto limits = quick_limits();
  for (const auto& c : cases) {
    // fairymax never answers: it waits the whole time, the others answer at once.
    limits.handshake_ms = c.opens ? 10000 : 1500;
    auto opened = open(real_engine("x", c.exe), limits);
    EXPECT_EQ(opened.has_value(), c.opens)
        << c.exe << ": " << (opened ? "" : opened.error().message);
    if (opened) {
      EXPECT_FALSE(opened->name.empty()) << c.exe;
      EXPECT_FALSE(opened->options.empty()) << c.exe;
    } else if (!c.opens) {
      // A non-opening engine must fail by timeout, not by any other fault.
      EXPECT_EQ(opened.error().message, kHandshakeTimedOut);
    }
  }
}

// The watch is set before the call, so against an engine that never sends uciok the handshake
// returns a stopping step instead of waiting. The process still needs shutdown_engine afterwards.
TEST_F(HandshakeTest, ShutdownAbandonsTheHandshake) {
  run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto process = spawn(executor, fake_engine({{"no_uciok", true}}));
    EXPECT_TRUE(process.has_value());
    if (!process) co_return;
    auto watch = async::ShutdownWatch::create();
    watch->set();
    EngineStep step = co_await handshake_or_shutdown(*process, *watch);
    EXPECT_TRUE(step.stopping());
    co_await shutdown_engine(*process);
  });
}

}  // namespace
}  // namespace pellucor::engine::test
