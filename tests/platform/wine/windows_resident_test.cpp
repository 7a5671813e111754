// Resident mode of VelkaroAgent.exe under Wine, end to end: install into a
// folder with Vietnamese letters, the logon task through a stand-in
// schtasks.exe (Wine's cannot create one), the installed copy enrolling with
// the development relay, a second install over the running copy, and the
// uninstall run from the installed copy itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "devrelay/dev_relay.h"
#include "devrelay/tech_link.h"
#include "support/child_process.h"
#include "support/port_lock.h"
#include "support/process_watch.h"
#include "tools/tool_fixture.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string enrolledAgent = VK_WINDOWS_TEST_PROGRAMS "/VelkaroAgentEnrolled.exe";
constexpr std::uint16_t relayPort = VK_WINDOWS_TEST_RELAY_PORT;  // the enrolled agent's default relay

// The prefix's drive C:. The install refuses a folder that other accounts
// could rename from above, and Wine shows /tmp (drive Z:) as writable by all.
fs::path driveC() {
  const char* prefix = std::getenv("WINEPREFIX");
  const char* home = std::getenv("HOME");
  return (prefix != nullptr ? fs::path(prefix) : fs::path(home != nullptr ? home : "/root") / ".wine") / "drive_c";
}

// The system folder of the prefix's 64-bit programs.
fs::path systemFolderOfThePrefix() { return driveC() / "windows" / "system32"; }

std::string windowsPath(const fs::path& p) {
  const std::string text = p.string();
  const std::string c = driveC().string();
  std::string out = text.starts_with(c + "/") ? "C:" + text.substr(c.size()) : "Z:" + text;
  for (char& ch : out)
    if (ch == '/') ch = '\\';
  return out;
}

// A folder of the test's own on drive C:, removed afterwards.
class FolderOnDriveC {
 public:
  FolderOnDriveC() : path_(driveC() / ("vk-resident-" + std::to_string(getpid()))) { fs::create_directories(path_); }
  ~FolderOnDriveC() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The relay the installed copies dial; tells which machines came online.
class EnrollingRelay {
 public:
  EnrollingRelay() {
    devrelay::Options options;
    options.port = relayPort;
    options.log = [this](const std::string& line) {
      const std::string marker = ": new agent ";
      if (line.rfind("session ", 0) != 0 || line.find(marker) == std::string::npos) return;
      std::lock_guard lock(m_);
      codes_.push_back(line.substr(8, line.find(marker) - 8));
    };
    relay_ = std::make_unique<devrelay::DevRelay>(options);
  }

  // Whether an agent enrolled as the machine came online within the limit.
  bool sawMachine(const std::string& id) {
    return test::waitUntil(
        [&] {
          std::vector<std::string> fresh;
          {
            std::lock_guard lock(m_);
            fresh.assign(codes_.begin() + static_cast<std::ptrdiff_t>(looked_), codes_.end());
          }
          looked_ += fresh.size();
          for (const std::string& code : fresh) {
            devrelay::TechLink tech("ws://127.0.0.1:" + std::to_string(relayPort), code);
            if (tech.joined()["hello"]["enroll"]["machine_id"] == id) return true;
          }
          return false;
        },
        60s);
  }

 private:
  std::mutex m_;
  std::vector<std::string> codes_;
  std::size_t looked_ = 0;
  std::unique_ptr<devrelay::DevRelay> relay_;
};

class WindowsResident : public ::testing::Test {
 protected:
  // The stand-in takes the place of Wine's schtasks in the prefix's system
  // folder, where the agent takes it from.
  WindowsResident() {
    std::error_code ignored;
    for (const char* name : {"args.txt", "mode.txt"}) fs::remove(bin / name, ignored);
    fs::copy_file(bin / "schtasks.exe", kept, fs::copy_options::overwrite_existing);
    fs::copy_file(VK_WINDOWS_TEST_PROGRAMS "/stand_in_schtasks.exe", bin / "schtasks.exe",
                  fs::copy_options::overwrite_existing);
  }
  ~WindowsResident() override {
    std::error_code ignored;
    fs::copy_file(kept, bin / "schtasks.exe", fs::copy_options::overwrite_existing, ignored);
    for (const char* name : {"args.txt", "mode.txt"}) fs::remove(bin / name, ignored);
  }

  // The command under Wine, which runs a native schtasks only when told to,
  // in a UTF-8 locale so that the Vietnamese folder name arrives whole;
  // "VK_DIR" goes through a launcher, as Wine drops Unix "VK_" variables.
  // exe: a Windows path.
  test::RunResult run(const std::string& exe, const std::string& option, const std::optional<fs::path>& vkDir) {
    return test::runProgram("/usr/lib/wine/wine64",
                            {VK_WINDOWS_TEST_PROGRAMS "/with_environment.exe",
                             "VK_DIR=" + (vkDir ? windowsPath(*vkDir) : std::string()), exe, option},
                            {"WINEDEBUG=-all", "LC_ALL=C.UTF-8", "WINEDLLOVERRIDES=schtasks.exe=n"});
  }

  std::vector<std::string> schtasksCalls() {
    std::vector<std::string> lines;
    std::istringstream in(readWhole(bin / "args.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line.ends_with('\r') ? line.substr(0, line.size() - 1) : line);
    return lines;
  }

  // First, so that no copy of another suite's is running on the port.
  test::PortLock port{relayPort};
  test::ScratchFolder root;
  const fs::path bin = systemFolderOfThePrefix();
  const fs::path kept = root.path() / "schtasks.exe";
  FolderOnDriveC onC;
  const fs::path dir = onC.path() / "Thư mục cài Velkaro";
};

TEST_F(WindowsResident, InstallRunsTheCopyAndUninstallFromItLeavesNothing) {
  EnrollingRelay relay;
  const std::string installed = windowsPath(dir / "VelkaroAgent.exe");

  const test::RunResult first = run(windowsPath(enrolledAgent), "--install", dir);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out,
            "Đã cài Velkaro Agent chạy thường trú. Máy sẽ tự sẵn sàng cho hỗ trợ từ xa.\n"
            "Gỡ bất cứ lúc nào bằng: VelkaroAgent --uninstall\n");
  EXPECT_TRUE(readWhole(dir / "VelkaroAgent.exe") == readWhole(enrolledAgent)) << "the installed copy differs";
  EXPECT_EQ(schtasksCalls(), (std::vector<std::string>{"/Create", "/TN", "VelkaroAgent", "/TR",
                                                       "\"" + installed + "\" --unattended", "/SC", "ONLOGON", "/RL",
                                                       "HIGHEST", "/F"}));
  const std::string identity = readWhole(dir / "machine.json");
  const std::string id = nlohmann::json::parse(identity)["machine_id"];
  EXPECT_TRUE(relay.sawMachine(id)) << "the installed copy did not enroll";

  // Again while that copy runs and holds its file: replaced, identity kept,
  // and the new copy comes online as the same machine.
  const test::RunResult second = run(windowsPath(enrolledAgent), "--install", dir);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(readWhole(dir / "machine.json"), identity);
  EXPECT_TRUE(relay.sawMachine(id)) << "the second install's copy did not enroll";

  // From the installed copy, without VK_DIR: it finds its folder beside
  // itself, ends the running copy and takes everything away once it ends.
  fs::remove(bin / "args.txt");
  const test::RunResult removed = run(installed, "--uninstall", std::nullopt);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.out, "Đã gỡ Velkaro Agent khỏi máy. Không còn gì chạy nền.\n");
  EXPECT_EQ(schtasksCalls(), (std::vector<std::string>{"/Delete", "/TN", "VelkaroAgent", "/F"}));
  EXPECT_TRUE(test::waitUntil([&] { return !fs::exists(dir); }, 30s)) << "the install folder is still there";
}

TEST_F(WindowsResident, AFolderWithoutTheAgentIsNotUninstalled) {
  fs::create_directories(dir);
  std::ofstream(dir / "hồ sơ.txt") << "giữ lại";
  const test::RunResult r = run(windowsPath(enrolledAgent), "--uninstall", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Gỡ thất bại: " + windowsPath(dir) +
                       " không phải thư mục cài của Velkaro Agent: trong đó không có VelkaroAgent.exe\n");
  EXPECT_EQ(readWhole(dir / "hồ sơ.txt"), "giữ lại");
}

}  // namespace
}  // namespace vk
