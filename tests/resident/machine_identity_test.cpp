#include "resident/machine_identity.h"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "support/fake_platform.h"
#include "temp_folder.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class MachineIdentity : public ::testing::Test {
 protected:
  MachineIdentity() { platform.env["VK_DIR"] = folder(); }

  std::string folder() const { return root / "install dir/agent"; }
  std::string file() const { return folder() + "/machine.json"; }

  test::TempFolder root;
  test::FakePlatform platform;
  const std::string host = platform.hostName();
};

bool isIdentifier(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(MachineIdentity, StoredFieldsAreKeptAndMissingOnesMadeAndSaved) {
  struct Case {
    const char* label;
    std::optional<std::string> stored;  // nullopt: no file
    std::optional<std::string> id;      // nullopt: a new one
    std::string name;
    bool rewritten;
  };
  const std::string hostName = host;
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, hostName, true},
      {"both fields", R"({"name": "kho-2", "machine_id": "abc", "extra": 1})", "abc", "kho-2", false},
      {"empty name", R"({"machine_id":"abc","name":""})", "abc", hostName, true},
      {"no name", R"({"machine_id":"abc"})", "abc", hostName, true},
      {"not JSON", "machine_id=abc", std::nullopt, hostName, true},
      {"cut short", R"({"machine_id":"abc","na)", std::nullopt, hostName, true},
      {"not an object", R"(["abc","kho-2"])", std::nullopt, hostName, true},
      {"wrong type", R"({"machine_id":7,"name":"kho-2"})", std::nullopt, "kho-2", true},
      {"null", R"({"machine_id":null,"name":"kho-2"})", std::nullopt, "kho-2", true},
      {"keys in another case", R"({"Machine_ID":"abc","NAME":"kho-2"})", "abc", "kho-2", false},
      {"last key wins", R"({"name":"a","Name":"b","machine_id":"abc"})", "abc", "b", false},
      {"invalid UTF-8 in a text", "{\"machine_id\":\"abc\",\"name\":\"kho\xff\"}", "abc", "kho\uFFFD", false},
      // A lone escaped surrogate once lost the whole file, and with it the identity.
      {"lone surrogate in a text", R"({"machine_id":"abc","name":"kho\ud800"})", "abc", "kho\uFFFD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(folder());
    if (c.stored) {
      fs::create_directories(folder());
      test::writeFile(file(), *c.stored);
    }
    const Result<MachineInfo> got = loadOrCreateMachine(platform);
    ASSERT_TRUE(got.ok()) << got.error().message;
    if (c.id) EXPECT_EQ(got->ID, *c.id);
    else EXPECT_TRUE(isIdentifier(got->ID)) << got->ID;
    EXPECT_EQ(got->Name, c.name);
    const std::string onDisk = test::readFile(file());
    if (c.rewritten) EXPECT_EQ(onDisk, machineJson(got.value()));
    else EXPECT_EQ(onDisk, *c.stored);
    // The next start reads back exactly what this one returned.
    const Result<MachineInfo> again = loadOrCreateMachine(platform);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->ID, got->ID);
    EXPECT_EQ(again->Name, got->Name);
  }
}

TEST_F(MachineIdentity, FileLayoutAndModes) {
  EXPECT_EQ(machineJson({"0123456789abcdef0123456789abcdef", "Máy \"kế toán\" <2> & co"}),
            "{\n"
            "  \"machine_id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"name\": \"Máy \\\"kế toán\\\" \\u003c2\\u003e \\u0026 co\"\n"
            "}");

  // A strict umask must not lock the customer's account out of the folder.
  const mode_t old = umask(077);
  const Result<MachineInfo> made = loadOrCreateMachine(platform);
  umask(old);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(test::readFile(file()),
            "{\n  \"machine_id\": \"" + made->ID + "\",\n  \"name\": \"" + host + "\"\n}");
  EXPECT_EQ(test::modeOf(file()), 0644u);
  EXPECT_EQ(test::modeOf(folder()), 0755u);
  EXPECT_EQ(test::modeOf(root / "install dir"), 0755u);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder()), {}), std::vector<fs::path>{file()});
}

TEST_F(MachineIdentity, FolderOrFileThatCannotBeWrittenIsAnError) {
  test::writeFile(root / "plain", "");
  platform.env["VK_DIR"] = root / "plain/agent";
  Result<MachineInfo> got = loadOrCreateMachine(platform);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "mkdir " + (root / "plain/agent") + ": Not a directory");

  platform.env["VK_DIR"] = folder();
  fs::create_directories(file());
  got = loadOrCreateMachine(platform);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "rename " + file() + ": Is a directory");
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder()), {}), std::vector<fs::path>{file()});
}

}  // namespace
}  // namespace vk
