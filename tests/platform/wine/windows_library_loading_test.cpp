// Which libraries Windows loads into VelkaroAgent.exe, and from where. The
// exe runs from Downloads, and its elevated copy from the same file: a
// library planted there under a system library's name must never load.
// Windows takes a KnownDLL, and the libraries it depends on, from its own
// copy; any other library named in the import table is looked for in the
// exe's folder first ("Dynamic-link library search order").
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>

#include "support/dev_relay_harness.h"
#include "support/own_wine_prefix.h"
#include "support/test_authority.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string wine64 = "/usr/lib/wine/wine64";
// Wine's own libraries, as PE files whose import tables tell what each needs.
const fs::path wineLibraries = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";

// The KnownDLLs of both Windows 7 and Windows 11
// (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs), and
// ntdll, which the kernel maps into every process before any other.
const std::set<std::string> knownLibraries = {
    "advapi32.dll", "clbcatq.dll",  "comdlg32.dll", "difxapi.dll", "gdi32.dll",    "imagehlp.dll",
    "imm32.dll",    "kernel32.dll", "msctf.dll",    "msvcrt.dll",  "normaliz.dll", "nsi.dll",
    "ole32.dll",    "oleaut32.dll", "psapi.dll",    "rpcrt4.dll",  "sechost.dll",  "setupapi.dll",
    "shell32.dll",  "shlwapi.dll",  "user32.dll",   "wldap32.dll", "ws2_32.dll",   "ntdll.dll"};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string windowsPath(const fs::path& p) {
  std::string out = "Z:" + p.string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the loader reads from a 64-bit PE image's headers.
struct PeImage {
  std::uint16_t dllCharacteristics = 0;
  std::vector<std::string> imports;  // the load-time ones, as named
};

template <typename T>
std::optional<T> at(const std::string& bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::optional<PeImage> readPe(const std::string& bytes) {
  const auto pe = at<std::uint32_t>(bytes, 0x3c);
  if (!pe || bytes.compare(*pe, 4, std::string("PE\0\0", 4)) != 0) return std::nullopt;
  const std::size_t coff = *pe + 4, optional = coff + 20;
  const auto sections = at<std::uint16_t>(bytes, coff + 2);
  const auto optionalSize = at<std::uint16_t>(bytes, coff + 16);
  const auto magic = at<std::uint16_t>(bytes, optional);
  if (!sections || !optionalSize || magic != 0x20b) return std::nullopt;
  PeImage image;
  image.dllCharacteristics = at<std::uint16_t>(bytes, optional + 70).value_or(0);
  // The import table is data directory 1.
  const auto importRva = at<std::uint32_t>(bytes, optional + 112 + 8);
  const std::size_t sectionTable = optional + *optionalSize;
  auto fileOffset = [&](std::uint32_t rva) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < *sections; ++i) {
      const std::size_t s = sectionTable + i * 40;
      const auto size = at<std::uint32_t>(bytes, s + 8), va = at<std::uint32_t>(bytes, s + 12);
      const auto raw = at<std::uint32_t>(bytes, s + 20);
      if (size && va && raw && rva >= *va && rva < *va + *size) return *raw + (rva - *va);
    }
    return std::nullopt;
  };
  if (!importRva || *importRva == 0) return image;
  const auto table = fileOffset(*importRva);
  if (!table) return std::nullopt;
  for (std::size_t d = *table;; d += 20) {
    const auto nameRva = at<std::uint32_t>(bytes, d + 12);
    if (!nameRva) return std::nullopt;
    if (*nameRva == 0) break;
    const auto name = fileOffset(*nameRva);
    if (!name) return std::nullopt;
    image.imports.push_back(bytes.substr(*name, bytes.find('\0', *name) - *name));
  }
  return image;
}

// Every library that loading `roots` brings in with them, through Wine's
// libraries' import tables.
std::set<std::string> withTheirImports(std::vector<std::string> roots) {
  std::set<std::string> seen;
  while (!roots.empty()) {
    const std::string name = lower(roots.back());
    roots.pop_back();
    if (!seen.insert(name).second) continue;
    if (const auto image = readPe(readAll(wineLibraries / name)))
      roots.insert(roots.end(), image->imports.begin(), image->imports.end());
  }
  return seen;
}

TEST(WindowsAgentExe, WhatTheLoaderReadsFromTheHeaders) {
  const std::optional<PeImage> exe = readPe(readAll(VK_WINDOWS_AGENT_EXE));
  ASSERT_TRUE(exe.has_value()) << "no 64-bit PE image: " << VK_WINDOWS_AGENT_EXE;
  ASSERT_FALSE(exe->imports.empty());
  for (const std::string& name : exe->imports)
    EXPECT_TRUE(knownLibraries.count(lower(name)) == 1)
        << name << " is imported at load time but is no KnownDLL: the loader would take it from the exe's folder "
                   "(delay-load it: cmake/delay_imports.cmake)";
  // IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE: without it, a remote
  // desktop session's compatibility layer redirects the system's folders
  // and registry keys under the exe.
  EXPECT_NE(exe->dllCharacteristics & 0x8000, 0) << "not marked Terminal-Server-aware";
}

// UTF-16LE, as the version resource keeps its texts (code points below U+10000).
std::string utf16(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = utf8[i];
    const int extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : 2;
    unsigned code = extra == 0 ? c : extra == 1 ? c & 0x1f : c & 0x0f;
    for (int k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    out.push_back(static_cast<char>(code & 0xff));
    out.push_back(static_cast<char>(code >> 8));
    i += 1 + extra;
  }
  return out;
}

// The file's properties are what a wary customer or an administrator reads
// before running it: what they say of installing must hold.
TEST(WindowsAgentExe, ItsPropertiesSayWhetherItInstalls) {
  const std::string exe = readAll(VK_WINDOWS_AGENT_EXE);
  const bool saysNoInstall = exe.find(utf16("Không tự cài đặt, không chạy ngầm.")) != std::string::npos;
  const bool saysInstall = exe.find(utf16("thường trú khi quản trị viên đã cài bằng --install")) != std::string::npos;
  ASSERT_NE(saysNoInstall, saysInstall) << "the version resource's Comments say neither, or both";
  if (!saysNoInstall) return;
  // Under Wine the agent is elevated: a build that could install would.
  const test::OwnWinePrefix prefix;
  const test::RunResult install =
      test::runProgram(wine64, {VK_WINDOWS_AGENT_EXE, "--install"}, {"WINEDEBUG=-all", prefix.variable()});
  EXPECT_EQ(install.status, 2) << install.out << install.err;
  EXPECT_NE(install.err.find("Bản này không hỗ trợ cài thường trú"), std::string::npos) << install.err;
}

// Planted beside a copy of the exe in Downloads, with Wine asked to prefer
// a library file it finds to its own: every library the agent loads, less
// those a KnownDLL brings. The agent still reaches the relay over TLS and
// none of the planted files loads.
TEST(WindowsLibraryPlanting, NoLibraryBesideTheExeIsLoaded) {
  const test::TestAuthority authority;
  ASSERT_TRUE(authority.ready());
  const test::OwnWinePrefix prefix;
  const test::RunResult stored = test::runProgram(
      wine64, {VK_WINDOWS_TEST_PROGRAMS "/trust_store.exe", windowsPath(authority.file("ca.der")), "ROOT"},
      {"WINEDEBUG=-all", prefix.variable()});
  ASSERT_EQ(stored.status, 0) << stored.err;
  const fs::path downloads = prefix.driveC() / "Downloads";
  fs::create_directories(downloads);
  fs::copy_file(VK_WINDOWS_AGENT_EXE, downloads / "VelkaroAgent.exe");

  // Runs the copy until it shows a code; returns Wine's report of every
  // library it loaded, in Windows' form (C:\windows\system32\x.dll).
  auto run = [&](const std::vector<std::string>& planted) {
    std::string overrides;
    for (const std::string& name : planted) overrides += (overrides.empty() ? "" : ",") + name.substr(0, name.size() - 4);
    if (!overrides.empty()) overrides += "=n,b";
    test::DevRelayHarness relay{{"--cert", authority.file("server.pem"), "--key", authority.file("server.key")}};
    relay.agentCommand = {wine64, "C:\\Downloads\\VelkaroAgent.exe"};
    test::ChildProcess& agent =
        relay.startAgent({}, {"WINEDEBUG=+loaddll", prefix.variable(), "WINEDLLOVERRIDES=" + overrides},
                         relay.agentURL("wss", "localhost"));
    EXPECT_NE(relay.waitForCode(60s), "") << agent.out() << agent.err();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(20s), 0);
    std::vector<std::string> loaded;
    const std::regex line(R"re(Loaded L"([^"]+)")re");
    for (std::sregex_iterator m(agent.err().begin(), agent.err().end(), line), end; m != end; ++m) {
      std::string path = (*m)[1];
      path = std::regex_replace(path, std::regex(R"(\\\\)"), "\\");
      loaded.push_back(lower(path));
    }
    return loaded;
  };

  const std::string systemFolder = "c:\\windows\\system32\\";
  const std::string exeFolder = "c:\\downloads\\";
  const std::optional<PeImage> exe = readPe(readAll(VK_WINDOWS_AGENT_EXE));
  ASSERT_TRUE(exe.has_value());
  ASSERT_TRUE(fs::exists(wineLibraries / "kernel32.dll")) << "no Wine libraries in " << wineLibraries;
  std::vector<std::string> knownImports;
  for (const std::string& name : exe->imports)
    if (knownLibraries.count(lower(name)) == 1) knownImports.push_back(name);
  const std::set<std::string> broughtByKnown = withTheirImports(knownImports);
  std::vector<std::string> planted;
  for (const std::string& path : run({})) {
    if (path.rfind(systemFolder, 0) != 0 || path.find('\\', systemFolder.size()) != std::string::npos) continue;
    const std::string name = path.substr(systemFolder.size());
    if (name.size() > 4 && name.ends_with(".dll") && knownLibraries.count(name) == 0 && broughtByKnown.count(name) == 0)
      planted.push_back(name);
  }
  std::sort(planted.begin(), planted.end());
  planted.erase(std::unique(planted.begin(), planted.end()), planted.end());
  std::string plantedList;
  for (const std::string& name : planted) plantedList += name + " ";
  for (const char* needed : {"winhttp.dll", "crypt32.dll"})
    ASSERT_NE(std::find(planted.begin(), planted.end(), needed), planted.end())
        << needed << " is not among the libraries to plant: " << plantedList;
  std::cout << "planted: " << plantedList << "\n";
  for (const std::string& name : planted)
    fs::copy_file(VK_WINDOWS_TEST_PROGRAMS "/planted_module.dll", downloads / name);

  std::string fromExeFolder;
  for (const std::string& path : run(planted))
    if (path.rfind(exeFolder, 0) == 0 && !path.ends_with("\\velkaroagent.exe")) fromExeFolder += path + " ";
  EXPECT_EQ(fromExeFolder, "");
  EXPECT_FALSE(fs::exists(downloads / "loaded")) << "a planted library ran";
}

}  // namespace
}  // namespace vk
