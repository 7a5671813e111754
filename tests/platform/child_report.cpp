// Stands in for every program the agent starts (a shell, the browser, a
// notice, a capture program, a resident copy) and appends to the file that
// VK_CHILD_REPORT names one line of what it inherited:
//   fds=0,1,2 blocked=0000000000000000 ignored=0000000000000000 args=a|b
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

std::string statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  std::set<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
    fds.erase(dirfd(dir));
    closedir(dir);
  }
  std::string line = "fds=";
  for (int fd : fds) line += (line.size() > 4 ? "," : "") + std::to_string(fd);
  line += " blocked=" + statusField("SigBlk") + " ignored=" + statusField("SigIgn") + " args=";
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "|" : "") + std::string(argv[i]);
  line += "\n";
  const char* report = std::getenv("VK_CHILD_REPORT");
  if (report == nullptr) return 2;
  const int out = open(report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0 || write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
  close(out);
  return 0;
}
