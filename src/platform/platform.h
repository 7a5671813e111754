#pragma once
// Everything the agent needs from the operating system, named by what the
// agent needs. The core reaches the OS only through this interface, so a
// Windows implementation slots in beside platform/linux without touching it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vk {

class Platform {
 public:
  virtual ~Platform() = default;

  // --- Process identity and rights ---------------------------------------
  // Whether this process runs with full administrator rights; asked anew at
  // every call.
  virtual bool isElevated() = 0;
  // Starts an elevated copy with the given arguments plus "--elevated-child";
  // true only when the copy was started.
  virtual bool relaunchElevated(const std::vector<std::string>& args) = 0;
  virtual Result<std::string> executablePath() = 0;

  // What the technician is told about this machine: "Linux" or "Windows",
  // and the build's architecture in the protocol's spelling ("amd64", "arm64").
  virtual std::string osName() = 0;
  virtual std::string archName() = 0;

  // --- Desktop -------------------------------------------------------------
  // Starts the customer's browser on the URL; never waits, never reports.
  virtual void openBrowser(const std::string& url) = 0;

  // --- Names and folders ----------------------------------------------------
  virtual std::string hostName() = 0;     // empty when unknown
  virtual std::string accountName() = 0;  // empty when unknown
  virtual Result<std::string> homeDir() = 0;
  virtual Result<std::string> workingDir() = 0;
  virtual std::string tempDir() = 0;
  // Environment lookup with the platform's rules for letter case.
  virtual std::optional<std::string> getEnv(std::string_view name) = 0;

  // --- Randomness -----------------------------------------------------------
  // Fills the buffer from the OS's secure source; ends the process if that
  // source fails, since no identifier can be made without it.
  virtual void secureRandom(std::span<std::uint8_t> out) = 0;

  // --- Terminate signals ------------------------------------------------------
  // Interrupt, terminate and (on Linux) hang-up stop ending the process
  // directly; must run before the long-running tasks start.
  virtual void holdTerminateSignals() = 0;
  // Calls handler once for the first held signal, from a task of its own;
  // later signals are swallowed.
  virtual void onFirstTerminateSignal(std::function<void()> handler) = 0;

  // --- Command runner (tools) ------------------------------------------------
  // --- Screen capture (tools) ------------------------------------------------
  // --- System information (tools) --------------------------------------------
  // --- Resident mode: notices, logon task, running copies ---------------------
};

std::unique_ptr<Platform> makePlatform();

}  // namespace vk
