// The installation receipt: its exact bytes, its reader, and the checks of an installation
// folder against the receipt, the catalog and (for a folder found in place) the package.
#include "downloads/receipt.hpp"

#include <gtest/gtest.h>

#include "download_fixture.hpp"
#include "downloads/package_extraction.hpp"
#include "zip_builder.hpp"

namespace pellucor::downloads {
namespace {

namespace fs = std::filesystem;

TEST(ReceiptForm, WritesCompactSortedJsonAndReadsItBack) {
  // The file keys are given out of order: "z", "a/b", "A".
  Receipt receipt{"weiss-2-0-windows-x64", "ab", {{"z", "1"}, {"a/b", "2"}, {"A", "3"}}};
  const auto text = serialize_receipt(receipt);
  // Members come out in the fixed order package, sha256, files, with no spaces. File keys are
  // sorted by byte value, so "A" (uppercase sorts first in ASCII) comes before "a/b", which comes
  // before "z".
  EXPECT_EQ(
      text,
      R"({"package":"weiss-2-0-windows-x64","sha256":"ab","files":{"A":"3","a/b":"2","z":"1"}})");
  EXPECT_EQ(read_receipt(text).value(), receipt);
  // The reader accepts members in any order, ignores unknown members and allows whitespace after
  // the object.
  EXPECT_EQ(read_receipt(R"({"files":{},"extra":1,"sha256":"s","package":"p"} )").value(),
            (Receipt{"p", "s", {}}));
  // Refused: a missing files member, a non-string package, a duplicate key, a non-string digest,
  // text after the object and a top-level array.
  for (const char* bad :
       {R"({"package":"p","sha256":"s"})", R"({"package":1,"sha256":"s","files":{}})",
        R"({"package":"p","package":"p","sha256":"s","files":{}})",
        R"({"package":"p","sha256":"s","files":{"a":1}})",
        R"({"package":"p","sha256":"s","files":{}} x)", "[]"}) {
    EXPECT_FALSE(read_receipt(bad).has_value()) << bad;
  }
}

class InstallationTest : public ::testing::Test {
 protected:
  // Builds two files and a receipt that matches them; the refusal test calls it again before each
  // case to start from this state.
  void SetUp() override {
    fs::create_directories(folder / "bin");
    test::write_file(folder / "bin" / "engine", "engine bytes");
    test::write_file(folder / "README", "readme");
    files = {{"bin/engine", test::sha256_hex_of("engine bytes")},
             {"README", test::sha256_hex_of("readme")}};
    write_receipt(files);
  }
  void write_receipt(const ReceiptFiles& listed, std::string package = "weiss-2-0-windows-x64") {
    test::write_file(folder / kReceiptFile,
                     serialize_receipt(Receipt{std::move(package), owned.sha256, listed}));
  }
  std::expected<void, std::string> verify() {
    return verify_installation_receipt(owned.record(), folder);
  }

  test::TempDir dir{"install"};
  fs::path folder = dir / "weiss-2-0-windows-x64";
  // The record names bin/engine as its executable, which every valid receipt must list.
  test::OwnedRecord owned =
      test::owned_record("weiss-2-0-windows-x64", std::string(64, 'c'), "bin/engine");
  ReceiptFiles files;
};

TEST_F(InstallationTest, IntactFolderPassesBothChecks) {
  EXPECT_TRUE(verify().has_value());
  EXPECT_TRUE(check_installation_contents(folder, folder, files).has_value());
  // Empty folders hold no files, so they are neither listed nor reported as additional.
  fs::create_directories(folder / "empty" / "deeper");  // empty folders are fine
  EXPECT_TRUE(check_installation_contents(folder, folder, files).has_value());
}

TEST_F(InstallationTest, VerificationRefusalsCarryTheirTexts) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a changed byte", [&] { test::write_file(folder / "README", "readmE"); },
       std::string(kInstalledFilesChanged)},
      {"a listed file missing", [&] { fs::remove(folder / "README"); },
       "No such file or directory"},
      {"no receipt", [&] { fs::remove(folder / kReceiptFile); }, "No such file or directory"},
      {"receipt too large",
       [&] { test::write_file(folder / kReceiptFile, std::string(kMaxReceiptBytes + 1, ' ')); },
       std::string(kInvalidReceipt)},
      {"receipt not JSON", [&] { test::write_file(folder / kReceiptFile, "{"); },
       std::string(kInvalidReceipt)},
      {"executable not listed",
       [&] {
         // The receipt is still valid JSON, but it leaves out the record's executable.
         write_receipt({{"README", files["README"]}});
       },
       std::string(kReceiptMismatch)},
      {"another package", [&] { write_receipt(files, "arasan-26-1-windows-x64"); },
       std::string(kReceiptMismatch)},
      {"parent step in a key",
       [&] {
         auto listed = files;
         // A parent step written with a backslash is refused like one written with a slash.
         listed["..\\x"] = files["README"];
         write_receipt(listed);
       },
       std::string(kInvalidReceiptPath)},
      {"installation folder is a link",
       [&] {
         fs::rename(folder, dir / "real");
         fs::create_directory_symlink(dir / "real", folder);
       },
       std::string(kNotRealPathPrefix) + folder.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp rewrites the files and the receipt, which undoes the previous case's change; only the
    // symlinked folder needs the extra restore below.
    SetUp();
    c.change();
    const auto result = verify();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    // A link left in place would make the next SetUp write through it, so the real folder is moved
    // back.
    if (fs::is_symlink(folder)) {
      fs::remove(folder);
      fs::rename(dir / "real", folder);
    }
  }
}

TEST_F(InstallationTest, BackslashKeysAreHashedBelowTheFolder) {
  fs::create_directories(folder / "sub");
  test::write_file(folder / "sub" / "x.dll", "dll");
  auto listed = files;
  // A backslash in a key is read as a separator, so this digest is checked against sub/x.dll.
  listed["sub\\x.dll"] = test::sha256_hex_of("dll");
  write_receipt(listed);
  EXPECT_TRUE(verify().has_value());
}

TEST_F(InstallationTest, ExtraFilesAreFoundByTheContentsCheck) {
  test::write_file(folder / "bin" / "added.txt", "x");
  auto result = check_installation_contents(folder, folder, files);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kAdditionalFiles);
  fs::remove(folder / "bin" / "added.txt");
  // The receipt name is exempt only at the top of the folder; a file with the same name lower down
  // counts as additional.
  test::write_file(folder / "bin" / kReceiptFile, "{}");  // a receipt below the top
  result = check_installation_contents(folder, folder, files);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kAdditionalFiles);
}

TEST_F(InstallationTest, Lc0ReceiptMustListTheVerifiedNetworkOnly) {
  const auto lc0 = test::owned_record(std::string(kLc0PackageId), owned.sha256, "bin/engine");
  const auto network = *lc0_network(lc0.record());
  auto listed = files;
  // The receipt lists the verified network under its installed name and also the archive's own
  // network file, which is refused.
  listed[std::string(kLc0NetworkFileName)] = std::string(network.sha256);
  listed[std::string(kLc0ArchiveNetworkName)] = files["README"];
  write_receipt(listed, std::string(kLc0PackageId));
  const auto result = verify_installation_receipt(lc0.record(), folder);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kLc0NetworkOnly);
}

// A folder found in place is judged against the verified package, not by its receipt alone:
// files changed together with a receipt rewritten to match still fail.
TEST_F(InstallationTest, ForgedReceiptFailsAgainstThePackage) {
  const auto package = dir / "package.zip";
  test::write_file(package,
                   test::build_zip({{"bin/engine", "engine bytes"}, {"README", "readme"}}));
  // Digests are taken from the zip entries themselves, independent of anything in the installation
  // folder.
  const auto trusted = package_file_digests(owned.record(), package, {});
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  EXPECT_TRUE(verify_installation_against_package(owned.record(), folder, *trusted).has_value());

  test::write_file(folder / "bin" / "engine", "replaced engine");
  auto forged = files;
  forged["bin/engine"] = test::sha256_hex_of("replaced engine");
  write_receipt(forged);
  // The folder's files and its receipt agree, so only the comparison with the package digests
  // finds the change.
  EXPECT_TRUE(verify().has_value());  // the receipt alone is satisfied
  const auto result = verify_installation_against_package(owned.record(), folder, *trusted);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kInstalledFilesChanged);
}

}  // namespace
}  // namespace pellucor::downloads
