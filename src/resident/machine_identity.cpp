#include "resident/machine_identity.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/json.h"
#include "core/path_text.h"
#include "core/text.h"
#include "platform/platform.h"
#include "resident/install_dir.h"

namespace vk {

namespace {

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A missing or unreadable file reads as empty.
std::string readWhole(const std::string& path) {
  std::string bytes;
  std::ifstream in(pathFromUtf8(path), std::ios::binary);
  // read() turns the stream library's failures (a folder in the file's place)
  // into a state; the iterators throw them.
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

MachineInfo decodeMachine(std::string_view bytes) {
  MachineInfo info;
  const Json doc = Json::parse(repairedJsonText(bytes), nullptr, false);
  if (!doc.is_object()) return info;
  for (const auto& [key, value] : doc.items()) {
    std::string* field = equalIgnoringAsciiCase(key, "machine_id") ? &info.ID
                         : equalIgnoringAsciiCase(key, "name")     ? &info.Name
                                                                   : nullptr;
    if (field != nullptr && value.is_string()) *field = value.get<std::string>();
  }
  return info;
}

std::string machineJson(const MachineInfo& info) {
  std::string out = "{\n  \"machine_id\": ";
  appendJsonString(out, info.ID);
  out += ",\n  \"name\": ";
  appendJsonString(out, info.Name);
  out += "\n}";
  return out;
}

Result<MachineInfo> loadOrCreateMachine(Platform& platform) { return loadOrCreateMachine(platform, installDir(platform)); }

Result<MachineInfo> loadOrCreateMachine(Platform& platform, const std::string& dir) {
  Result<std::unique_ptr<Platform::InstallFolder>> folder = platform.openInstallFolder(dir);
  if (!folder) return folder.error();
  const std::string path = utf8FromPath(pathFromUtf8(dir) / machineFileName);

  MachineInfo info = decodeMachine(readWhole(path));
  const bool complete = !info.ID.empty() && !info.Name.empty();
  if (info.ID.empty()) info.ID = randHex(platform, 16);
  if (info.Name.empty()) info.Name = platform.hostName();
  if (!complete) {
    if (Status written = (*folder)->replaceFile(machineFileName, machineJson(info), 0644); !written)
      return written.error();
  }
  return info;
}

}  // namespace vk
