// What the technician's calls started: one job for the session, each call's
// job nested in it, so that whatever a call's programs start stays in the
// session's job (a job without JOB_OBJECT_LIMIT_BREAKAWAY_OK lets nothing
// break away); judged by connection_owner.cpp.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/windows/connection_owner.h"
#include "platform/windows/owned_handle.h"
#include "platform/windows/windows_platform.h"

namespace vk {

namespace {

std::vector<connection_owner::TcpRow> readTcpTable() {
  std::vector<connection_owner::TcpRow> rows;
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the two calls.
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size + 4096);
    size = static_cast<DWORD>(buffer.size());
    rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR) return rows;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = table->table[i];
    rows.push_back({r.dwState, r.dwLocalAddr, r.dwLocalPort, r.dwRemoteAddr, r.dwRemotePort, r.dwOwningPid});
  }
  return rows;
}

class WindowsCallPrograms final : public CallPrograms {
 public:
  WindowsCallPrograms() : sessionJob_(CreateJobObjectW(nullptr, nullptr)) {}

  bool startedConnection(std::uint16_t peerPort, std::uint16_t ownPort) override {
    connection_owner::Owner owner;
    owner.pid = connection_owner::ownerOf(readTcpTable(), peerPort, ownPort);
    if (owner.pid && *owner.pid != GetCurrentProcessId() && sessionJob_.get() != nullptr) {
      // IsProcessInJob documents the limited right as enough; Wine asks for
      // the full one, which a process of the same account grants too.
      for (const DWORD right : {PROCESS_QUERY_LIMITED_INFORMATION, PROCESS_QUERY_INFORMATION}) {
        const OwnedHandle process(OpenProcess(right, FALSE, *owner.pid));
        BOOL inJob = FALSE;
        if (process.get() == nullptr || !IsProcessInJob(process.get(), sessionJob_.get(), &inJob)) continue;
        owner.queried = true;
        owner.inSessionJob = inJob != FALSE;
        break;
      }
    }
    return !connection_owner::mayDecide(owner, GetCurrentProcessId());
  }

  void collectEnded() override {}

  bool enter(HANDLE process) {
    return sessionJob_.get() != nullptr && AssignProcessToJobObject(sessionJob_.get(), process);
  }

 private:
  OwnedHandle sessionJob_;
};

}  // namespace

std::shared_ptr<CallPrograms> WindowsPlatform::newCallPrograms() { return std::make_shared<WindowsCallPrograms>(); }

bool enterSessionJob(CallPrograms& calls, HANDLE process) {
  return static_cast<WindowsCallPrograms&>(calls).enter(process);
}

}  // namespace vk
