#pragma once
// A Wine prefix, and so a wineserver, of a test's own: a copy of the
// session's, its files linked rather than copied. Wine's desktop shows the X
// display that its desktop process (explorer) opened, and that process serves
// every program of the wineserver while any is left, keeping the screen size
// it first saw; the registry (the certificate stores among it) is the
// server's too. A test that needs a screen of its own, or changes the
// registry, therefore runs its programs in such a prefix.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "tools/tool_fixture.h"

namespace vk::test {

class OwnWinePrefix {
 public:
  OwnWinePrefix() {
    namespace fs = std::filesystem;
    const char* session = std::getenv("WINEPREFIX");
    const char* home = std::getenv("HOME");
    const fs::path from = session != nullptr && *session != '\0' ? fs::path(session)
                                                                 : fs::path(home != nullptr ? home : "/") / ".wine";
    const fs::path to = folder_.path();
    if (fs::exists(from / "system.reg")) {
      for (const char* name : {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"})
        if (fs::exists(from / name)) fs::copy_file(from / name, to / name);
      // The registry is rewritten whole on the server's exit; the rest is
      // only read.
      for (const char* tree : {"drive_c", "dosdevices"}) {
        std::error_code error;
        fs::copy(from / tree, to / tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                                             fs::copy_options::create_hard_links, error);
        if (error) fs::copy(from / tree, to / tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                                                        fs::copy_options::overwrite_existing);
      }
    } else {
      inPrefix({"WINEDEBUG=-all", "DISPLAY=", "WINEDLLOVERRIDES=mscoree,mshtml=", wineBin + "wine64", "wineboot", "--init"});
      // Its desktop, opened without a display, must not outlive it.
      inPrefix({wineBin + "wineserver", "-k"});
    }
  }
  OwnWinePrefix(const OwnWinePrefix&) = delete;
  OwnWinePrefix& operator=(const OwnWinePrefix&) = delete;
  // The server writes the registry into the folder, so it goes first.
  ~OwnWinePrefix() {
    inPrefix({wineBin + "wineserver", "-k"});
    inPrefix({wineBin + "wineserver", "-w"});
  }

  std::string variable() const { return "WINEPREFIX=" + folder_.path().string(); }
  // Drive C: of the prefix.
  std::filesystem::path driveC() const { return folder_.path() / "drive_c"; }

 private:
  // env(1) sets the prefix over the session's, which the test inherited.
  void inPrefix(std::vector<std::string> command) const {
    command.insert(command.begin(), variable());
    runProgram("/usr/bin/env", command);
  }

  static inline const std::string wineBin = "/usr/lib/wine/";
  ScratchFolder folder_;
};

}  // namespace vk::test
