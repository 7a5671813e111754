// What the technician's calls started: one job for the session, each call's
// job nested in it, so that whatever a call's programs start stays in the
// session's job (a job without JOB_OBJECT_LIMIT_BREAKAWAY_OK lets nothing
// break away); judged by connection_owner.cpp.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/connection_owner.h"
#include "platform/windows/owned_handle.h"
#include "platform/windows/windows_platform.h"
#include "platform/windows/windows_text.h"

namespace vk {

namespace {

std::vector<connection_owner::TcpRow> readTcpTable() {
  std::vector<connection_owner::TcpRow> rows;
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  DWORD rc = GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  // The table may grow between two calls.
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size + size / 4 + 1024);
    size = static_cast<DWORD>(buffer.size());
    rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR || buffer.empty()) return rows;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = table->table[i];
    rows.push_back({r.dwState, r.dwLocalAddr, r.dwLocalPort, r.dwRemoteAddr, r.dwRemotePort, r.dwOwningPid});
  }
  return rows;
}

// The file name of the process's program; empty when it cannot be asked.
std::string imageName(DWORD pid) {
  const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.get() == nullptr) return "";
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!QueryFullProcessImageNameW(process.get(), 0, path, &size)) return "";
  const std::wstring full(path, size);
  return toUtf8(full.substr(full.find_last_of(L"\\/") + 1));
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

  std::vector<Running> stillRunning() override {
    std::vector<Running> running;
    if (sessionJob_.get() == nullptr) return running;
    // The list's header, then room for the ids; grown when the job holds more.
    std::vector<ULONG_PTR> buffer(2 + 256);
    for (int attempt = 0; attempt < 4; ++attempt) {
      auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
      if (QueryInformationJobObject(sessionJob_.get(), JobObjectBasicProcessIdList, list,
                                    static_cast<DWORD>(buffer.size() * sizeof(ULONG_PTR)), nullptr) ||
          GetLastError() == ERROR_MORE_DATA) {
        if (list->NumberOfAssignedProcesses > list->NumberOfProcessIdsInList) {
          buffer.resize(2 + list->NumberOfAssignedProcesses + 64);
          continue;
        }
        for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
          const auto pid = static_cast<DWORD>(list->ProcessIdList[i]);
          running.push_back({pid, imageName(pid), "", callOf(pid)});
        }
      }
      break;
    }
    return running;
  }

  bool canTell() override { return sessionJob_.get() != nullptr; }

  // Nothing a console program can be asked to close by: the grace is not
  // waited for.
  void endStillRunning(Duration) override {
    if (sessionJob_.get() != nullptr) TerminateJobObject(sessionJob_.get(), 1);
  }

  bool enter(HANDLE process) {
    return sessionJob_.get() != nullptr && AssignProcessToJobObject(sessionJob_.get(), process);
  }

  // The call's own job, kept after the call so that what stays in it is
  // known as that call's: nothing leaves a job, whatever parent it had.
  void noteCallJob(HANDLE job, const std::string& callName) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), job, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return;
    std::lock_guard lock(mu_);
    callJobs_.push_back({OwnedHandle(copy), callName});
  }

 private:
  std::string callOf(DWORD pid) {
    const OwnedHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
    if (process.get() == nullptr) return "";
    std::lock_guard lock(mu_);
    for (const CallJob& call : callJobs_) {
      BOOL inJob = FALSE;
      if (IsProcessInJob(process.get(), call.job.get(), &inJob) && inJob) return call.name;
    }
    return "";
  }

  struct CallJob {
    OwnedHandle job;
    std::string name;
  };
  OwnedHandle sessionJob_;
  std::mutex mu_;
  std::vector<CallJob> callJobs_;
};

}  // namespace

std::shared_ptr<CallPrograms> WindowsPlatform::newCallPrograms() { return std::make_shared<WindowsCallPrograms>(); }

bool enterSessionJob(CallPrograms& calls, HANDLE process) {
  return static_cast<WindowsCallPrograms&>(calls).enter(process);
}

void noteCallJob(CallPrograms& calls, HANDLE job, const std::string& callName) {
  static_cast<WindowsCallPrograms&>(calls).noteCallJob(job, callName);
}

}  // namespace vk
