// The agent's --install, --uninstall and --unattended as a customer runs them,
// against a temporary install folder and autostart folder.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "devrelay/dev_relay.h"
#include "devrelay/tech_link.h"
#include "platform/linux/linux_platform.h"
#include "support/port_lock.h"
#include "support/process_watch.h"
#include "support/child_process.h"
#include "temp_folder.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

const std::string installedLines =
    "Đã cài Velkaro Agent chạy thường trú. Máy sẽ tự sẵn sàng cho hỗ trợ từ xa.\n"
    "Gỡ bất cứ lúc nào bằng: VelkaroAgent --uninstall\n";
const std::string uninstalledLine = "Đã gỡ Velkaro Agent khỏi máy. Không còn gì chạy nền.\n";

class ResidentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the installer commands need root, as in CI";
  }
  void TearDown() override {
    // A copy left running by a failed check must not outlive the test.
    LinuxPlatform().endRunningCopies(exe());
  }

  std::string folder() const { return root / "Velkaro Agent"; }
  std::string exe() const { return folder() + "/VelkaroAgent"; }
  std::string machineFile() const { return folder() + "/machine.json"; }
  std::string entryFile() const { return root / "autostart/velkaro-agent.desktop"; }

  test::RunResult run(const std::string& agent, const std::vector<std::string>& args,
                      bool asNobody = false, const std::string& vkDir = "") const {
    std::vector<std::string> argv = args;
    std::string program = agent;
    if (asNobody) {
      argv = {"--reuid=65534", "--regid=65534", "--clear-groups", agent};
      argv.insert(argv.end(), args.begin(), args.end());
      program = "/usr/bin/setpriv";
    }
    const test::RunResult r = test::runProgram(
        program, argv, {"VK_DIR=" + (vkDir.empty() ? folder() : vkDir), "VK_AUTOSTART_DIR=" + (root / "autostart")});
    EXPECT_EQ(r.out.find(VK_TEST_ENROLL_SECRET), std::string::npos) << "secret on standard output";
    EXPECT_EQ(r.err.find(VK_TEST_ENROLL_SECRET), std::string::npos) << "secret on standard error";
    return r;
  }

  // Every agent of another suite that dials the port has gone from it.
  test::PortLock port{VK_TEST_RELAY_PORT};
  test::TempFolder root{"vk resident "};
};

TEST_F(ResidentCommands, InstallRunsTheAgentResidentAndUninstallTakesEverythingAway) {
  test::RunResult r = run(VK_ENROLLED_AGENT_EXE, {"--install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, installedLines);
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(test::modeOf(folder()), 0755u);
  EXPECT_EQ(test::modeOf(exe()), 0755u);
  EXPECT_EQ(test::readFile(exe()), test::readFile(VK_ENROLLED_AGENT_EXE));
  EXPECT_EQ(test::modeOf(machineFile()), 0644u);
  const std::string identity = test::readFile(machineFile());
  const auto machine = nlohmann::json::parse(identity);
  EXPECT_EQ(machine["machine_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(machine["name"], LinuxPlatform().hostName());

  const std::string entry = test::readFile(entryFile());
  EXPECT_NE(entry.find("\nExec=env \"VK_DIR=" + folder() + "\" \"" + exe() + "\" --unattended\n"),
            std::string::npos)
      << entry;

  std::vector<pid_t> copies;
  ASSERT_TRUE(test::waitUntil([&] { return (copies = test::processesRunning(exe())).size() == 1; }))
      << "the installed copy was not started";
  const pid_t first = copies[0];
  EXPECT_EQ(test::readFile("/proc/" + std::to_string(first) + "/cmdline"),
            exe() + std::string("\0--unattended\0", 14));

  // Installing again replaces the running copy and keeps the identity.
  r = run(VK_ENROLLED_AGENT_EXE, {"--install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, installedLines);
  EXPECT_EQ(test::readFile(machineFile()), identity);
  EXPECT_TRUE(test::waitUntil([&] {
    copies = test::processesRunning(exe());
    return copies.size() == 1 && copies[0] != first;
  })) << "expected one new copy, found " << copies.size();

  for (int round = 0; round < 2; ++round) {
    r = run(VK_ENROLLED_AGENT_EXE, {"--uninstall"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, uninstalledLine);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(test::waitUntil([&] { return test::processesRunning(exe()).empty(); }));
    EXPECT_FALSE(fs::exists(entryFile()));
    EXPECT_FALSE(fs::exists(folder()));
  }
}

TEST_F(ResidentCommands, InstallFromTheInstalledCopyKeepsItsFile) {
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms(0755));
  fs::copy_file(VK_ENROLLED_AGENT_EXE, exe());
  struct stat before {};
  ASSERT_EQ(stat(exe().c_str(), &before), 0);

  const test::RunResult r = run(exe(), {"--install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, installedLines);
  struct stat after {};
  ASSERT_EQ(stat(exe().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the running executable was copied over itself";
  EXPECT_TRUE(fs::exists(entryFile()));
  EXPECT_TRUE(fs::exists(machineFile()));
  EXPECT_TRUE(test::waitUntil([&] { return test::processesRunning(exe()).size() == 1; }));
}

TEST_F(ResidentCommands, RefusalsChangeNothing) {
  // An installation that the refused commands must leave as it is.
  fs::create_directories(folder());
  test::writeFile(folder() + "/keep.txt", "keep");
  fs::create_directories(root / "autostart");
  test::writeFile(entryFile(), "keep");

  const std::string noSecret = "Bản này không hỗ trợ cài thường trú (chưa nung mã đăng ký lúc build).\n";
  const std::string noResident = "Bản này không có mã đăng ký, không chạy được chế độ thường trú.\n";
  const std::string noRightsInstall = "Cần quyền quản trị để cài. Chạy lại với quyền Administrator / sudo.\n";
  const std::string noRightsUninstall = "Cần quyền quản trị để gỡ. Chạy lại với quyền Administrator / sudo.\n";
  struct Case {
    const char* agent;
    const char* option;
    bool asNobody;
    bool needsBuildWithoutSecret;
    const std::string& err;
  };
  const Case cases[] = {
      {VK_AGENT_EXE, "--install", false, true, noSecret},
      // The secret is checked before the rights.
      {VK_AGENT_EXE, "--install", true, true, noSecret},
      {VK_AGENT_EXE, "--unattended", false, true, noResident},
      {VK_ENROLLED_AGENT_EXE, "--install", true, false, noRightsInstall},
      {VK_ENROLLED_AGENT_EXE, "--uninstall", true, false, noRightsUninstall},
      {VK_AGENT_EXE, "--uninstall", true, false, noRightsUninstall},
  };
  for (const Case& c : cases) {
    if (c.needsBuildWithoutSecret && VK_BUILD_HAS_SECRET) continue;
    SCOPED_TRACE(std::string(c.agent) + " " + c.option + (c.asNobody ? " as nobody" : " as root"));
    const test::RunResult r = run(c.agent, {c.option}, c.asNobody);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(test::readFile(entryFile()), "keep");
  }
}

TEST_F(ResidentCommands, AFolderThatCannotBeMadeIsReportedWithItsCause) {
  test::writeFile(root / "plain file", "");
  const std::string unusable = root / "plain file/agent";
  struct Case {
    const char* option;
    std::string label;
  };
  const Case cases[] = {
      {"--install", "Cài thất bại: "},
      {"--unattended", "Không đọc được danh tính máy: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const test::RunResult r = run(VK_ENROLLED_AGENT_EXE, {c.option}, false, unusable);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.label + "mkdir " + unusable + ": Not a directory\n");
  }
  EXPECT_FALSE(fs::exists(entryFile()));
}

TEST_F(ResidentCommands, AFolderThatCannotBeRemovedFailsTheUninstall) {
  ASSERT_EQ(run(VK_ENROLLED_AGENT_EXE, {"--install"}).status, 0);
  const std::string stuck = machineFile();
  if (std::system(("chattr +i '" + stuck + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system cannot make a file immutable";

  const test::RunResult r = run(VK_ENROLLED_AGENT_EXE, {"--uninstall"});
  EXPECT_EQ(std::system(("chattr -i '" + stuck + "'").c_str()), 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Gỡ thất bại: xóa thư mục cài: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  // What could be done is done: nothing starts or runs any more.
  EXPECT_FALSE(fs::exists(entryFile()));
  EXPECT_TRUE(test::waitUntil([&] { return test::processesRunning(exe()).empty(); }));
}

// Stands where the enrolled test agent's default relay is and keeps the first
// frame of every agent that dials it. Agents of other tests may call too.
class FirstFrames {
 public:
  FirstFrames() {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FirstFrames() {
    io_.stop();
    thread_.join();
  }

  std::vector<std::string> frames() const {
    std::lock_guard lock(m_);
    return frames_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto ws = std::make_shared<beast::websocket::stream<tcp::socket>>(std::move(socket));
      ws->async_accept([this, ws](beast::error_code ec) {
        if (ec) return;
        auto buffer = std::make_shared<beast::flat_buffer>();
        ws->async_read(*buffer, [this, ws, buffer](beast::error_code ec, std::size_t) {
          if (ec) return;
          std::lock_guard lock(m_);
          frames_.push_back(beast::buffers_to_string(buffer->data()));
        });
      });
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), VK_TEST_RELAY_PORT}};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<std::string> frames_;
};

TEST_F(ResidentCommands, InstalledCopyEnrollsWithTheRelay) {
  auto relay = std::make_unique<FirstFrames>();
  ASSERT_EQ(run(VK_ENROLLED_AGENT_EXE, {"--install"}).status, 0);
  const auto machine = nlohmann::json::parse(test::readFile(machineFile()));
  const std::string id = machine["machine_id"];
  const std::string enroll = R"("enroll":{"machine_id":")" + id + R"(","name":)" + machine["name"].dump() +
                             R"(,"secret":")" VK_TEST_ENROLL_SECRET R"("})";
  std::string hello;
  ASSERT_TRUE(test::waitUntil([&] {
    for (const std::string& frame : relay->frames())
      if (frame.find(id) != std::string::npos) hello = frame;
    return !hello.empty();
  })) << "no hello from the installed copy";
  EXPECT_NE(hello.find(enroll), std::string::npos) << hello;
  EXPECT_NE(hello.find(R"("type":"hello")"), std::string::npos) << hello;

  // The copy dials again once that link is gone, and stays with the
  // development relay, whose technician sees the machine it enrolled as.
  relay.reset();
  std::mutex m;
  std::vector<std::string> codes;
  devrelay::Options options;
  options.port = VK_TEST_RELAY_PORT;
  options.log = [&](const std::string& line) {
    const std::string marker = ": new agent ";
    if (line.rfind("session ", 0) != 0 || line.find(marker) == std::string::npos) return;
    std::lock_guard lock(m);
    codes.push_back(line.substr(8, line.find(marker) - 8));
  };
  // The port is free again once the closed links have let go of it.
  std::unique_ptr<devrelay::DevRelay> devRelay;
  ASSERT_TRUE(test::waitUntil([&] {
    try {
      devRelay = std::make_unique<devrelay::DevRelay>(options);
    } catch (const std::runtime_error&) {
    }
    return devRelay != nullptr;
  }));
  nlohmann::json seen;
  std::size_t looked = 0;
  EXPECT_TRUE(test::waitUntil([&] {
    std::vector<std::string> fresh;
    {
      std::lock_guard lock(m);
      fresh.assign(codes.begin() + static_cast<std::ptrdiff_t>(looked), codes.end());
    }
    looked += fresh.size();
    for (const std::string& code : fresh) {
      devrelay::TechLink tech("ws://127.0.0.1:" + std::to_string(VK_TEST_RELAY_PORT), code);
      if (tech.joined()["hello"]["enroll"]["machine_id"] == id) seen = tech.joined();
    }
    return !seen.is_null();
  })) << "the installed copy did not come back";
  EXPECT_EQ(seen["agent_online"], true);
  EXPECT_EQ(seen["hello"]["enroll"]["name"], machine["name"]);

  EXPECT_EQ(run(VK_ENROLLED_AGENT_EXE, {"--uninstall"}).status, 0);
}

}  // namespace
}  // namespace vk
