// Stands in for schtasks.exe, and for a running agent, in the resident
// tests. As schtasks it appends its arguments, one per line, to "args.txt"
// beside itself and answers as "mode.txt" beside itself says:
//   (missing) or "ok"   a line on standard output, status 0
//   "unregistered"      the same, but without touching the Task Scheduler
//   "fail"              a line on standard output, then one on standard error, status 1
//   "silent"            nothing, status 3
// Wine's schtasks makes no task, so on "/Create" and "/Delete" this one does
// it through the Task Scheduler's COM interface, as schtasks would: a logon
// trigger (where Wine has one), the highest run level, and the settings that
// the Task Scheduler documents as its defaults.
// As an agent: "--sleep MS" sleeps; "--tree MS" starts "child.exe --sleep MS"
// from its own folder, writes the child's id to "child.pid" there and sleeps.
#include <windows.h>

#include <taskschd.h>

#include <string>
#include <vector>

#include "stand_in_io.h"

namespace {

using vk::test::readFile;
using vk::test::utf8;
using vk::test::writeTo;

std::wstring ownFolder() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

void writeFile(const std::wstring& path, const std::string& bytes, bool append) {
  const HANDLE h = CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, 0, nullptr,
                               append ? OPEN_ALWAYS : CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  writeTo(h, bytes);
  CloseHandle(h);
}

int tree(const std::wstring& ms) {
  const std::wstring child = ownFolder() + L"child.exe";
  std::wstring commandLine = L"\"" + child + L"\" --sleep " + ms;
  STARTUPINFOW info{};
  info.cb = sizeof info;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(child.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &info, &pi))
    return 2;
  writeFile(ownFolder() + L"child.pid", std::to_string(pi.dwProcessId), false);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  Sleep(std::stoul(ms));
  return 0;
}

template <class T>
struct Released;
bool registerTask(ITaskService* service, ITaskFolder* folder, BSTR name, const std::wstring& action);

template <class T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p != nullptr) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

std::wstring after(const std::vector<std::wstring>& args, const wchar_t* option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (_wcsicmp(args[i].c_str(), option) == 0) return args[i + 1];
  return {};
}

// Registers or deletes the task as the arguments say; true when done.
bool throughTaskScheduler(const std::vector<std::wstring>& args) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return false;
  bool done = false;
  {
    Released<ITaskService> service;
    Released<ITaskFolder> folder;
    VARIANT none;
    VariantInit(&none);
    BSTR root = SysAllocString(L"\\");
    BSTR name = SysAllocString(after(args, L"/TN").c_str());
    if (SUCCEEDED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                   reinterpret_cast<void**>(service.put()))) &&
        SUCCEEDED(service->Connect(none, none, none, none)) && SUCCEEDED(service->GetFolder(root, folder.put()))) {
      if (_wcsicmp(args[0].c_str(), L"/Delete") == 0) {
        done = SUCCEEDED(folder->DeleteTask(name, 0));
      } else {
        done = registerTask(service.p, folder.p, name, after(args, L"/TR"));
      }
    }
    SysFreeString(root);
    SysFreeString(name);
  }
  CoUninitialize();
  return done;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == L"--sleep") {
    Sleep(std::stoul(args[1]));
    return 0;
  }
  if (args.size() == 2 && args[0] == L"--tree") return tree(args[1]);

  std::string lines;
  for (const std::wstring& a : args) lines += utf8(a) + "\n";
  writeFile(ownFolder() + L"args.txt", lines, true);
  const std::string mode = readFile(ownFolder() + L"mode.txt");
  if (mode == "silent") return 3;
  if (mode != "fail" && mode != "unregistered" && !args.empty() && !throughTaskScheduler(args)) {
    writeTo(GetStdHandle(STD_ERROR_HANDLE), "ERROR: stand-in: Task Scheduler refused\n");
    return 4;
  }
  writeTo(GetStdHandle(STD_OUTPUT_HANDLE), mode == "fail" ? "ERROR: stand-in refuses\n" : "SUCCESS: stand-in\n");
  if (mode != "fail") return 0;
  // The two streams reach the agent through pipes of their own: the pause
  // keeps their order for the test.
  Sleep(200);
  writeTo(GetStdHandle(STD_ERROR_HANDLE), "Lỗi: quyền bị từ chối\n");
  return 1;
}

namespace {

// The action as schtasks splits "/TR": a program in quotes, then its arguments.
bool registerTask(ITaskService* service, ITaskFolder* folder, BSTR name, const std::wstring& action) {
  std::wstring program = action, arguments;
  if (!action.empty() && action[0] == L'"') {
    const std::size_t close = action.find(L'"', 1);
    program = action.substr(1, close - 1);
    if (close != std::wstring::npos && close + 1 < action.size()) arguments = action.substr(close + 2);
  }
  Released<ITaskDefinition> definition;
  if (FAILED(service->NewTask(0, definition.put()))) return false;
  Released<ITriggerCollection> triggers;
  Released<ITrigger> trigger;
  // Wine 8 makes only daily triggers; the settings are what the tests read.
  if (SUCCEEDED(definition->get_Triggers(triggers.put()))) triggers->Create(TASK_TRIGGER_LOGON, trigger.put());
  Released<IPrincipal> principal;
  if (SUCCEEDED(definition->get_Principal(principal.put()))) {
    principal->put_RunLevel(TASK_RUNLEVEL_HIGHEST);
    principal->put_LogonType(TASK_LOGON_INTERACTIVE_TOKEN);
  }
  Released<ITaskSettings> settings;
  if (FAILED(definition->get_Settings(settings.put()))) return false;
  BSTR limit = SysAllocString(L"PT72H");
  settings->put_DisallowStartIfOnBatteries(VARIANT_TRUE);
  settings->put_StopIfGoingOnBatteries(VARIANT_TRUE);
  settings->put_ExecutionTimeLimit(limit);
  settings->put_Priority(7);
  settings->put_StartWhenAvailable(VARIANT_FALSE);
  SysFreeString(limit);
  Released<IActionCollection> actions;
  Released<IAction> created;
  Released<IExecAction> exec;
  if (FAILED(definition->get_Actions(actions.put())) || FAILED(actions->Create(TASK_ACTION_EXEC, created.put())) ||
      FAILED(created->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(exec.put()))))
    return false;
  BSTR path = SysAllocString(program.c_str());
  BSTR args = SysAllocString(arguments.c_str());
  const bool described = SUCCEEDED(exec->put_Path(path)) && SUCCEEDED(exec->put_Arguments(args));
  SysFreeString(path);
  SysFreeString(args);
  if (!described) return false;
  VARIANT none;
  VariantInit(&none);
  Released<IRegisteredTask> registered;
  return SUCCEEDED(folder->RegisterTaskDefinition(name, definition.p, TASK_CREATE_OR_UPDATE, none, none,
                                                  TASK_LOGON_INTERACTIVE_TOKEN, none, registered.put()));
}

}  // namespace
