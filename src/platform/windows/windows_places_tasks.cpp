// The scheduled tasks of every folder, through the Task Scheduler's COM
// interface, hidden ones too: what each runs and whether it is enabled.
#include <windows.h>

#include <taskschd.h>

#include <algorithm>

#include "platform/windows/com_objects.h"
#include "platform/windows/windows_places.h"
#include "platform/windows/windows_text.h"

namespace vk {

namespace {

std::string textOf(BSTR b) { return b == nullptr ? std::string() : toUtf8(std::wstring_view(b, SysStringLen(b))); }

std::string actionText(IAction* action) {
  TASK_ACTION_TYPE type = TASK_ACTION_EXEC;
  if (FAILED(action->get_Type(&type))) return "action not readable";
  if (type == TASK_ACTION_EXEC) {
    ComPtr<IExecAction> exec;
    Bstr path, arguments;
    if (FAILED(action->QueryInterface(IID_IExecAction, exec.putVoid())) || FAILED(exec->get_Path(path.put())))
      return "program not readable";
    std::string line = textOf(path.get());
    if (SUCCEEDED(exec->get_Arguments(arguments.put())) && arguments.get() != nullptr && SysStringLen(arguments.get()) > 0)
      line += " " + textOf(arguments.get());
    return line;
  }
  // MinGW's headers lack IComHandlerAction; the class id would say little more.
  if (type == TASK_ACTION_COM_HANDLER) return "COM handler";
  return "action of type " + std::to_string(static_cast<int>(type));
}

std::string taskFacts(IRegisteredTask* task) {
  VARIANT_BOOL enabled = VARIANT_FALSE;
  const bool enabledKnown = SUCCEEDED(task->get_Enabled(&enabled));
  std::string actions;
  ComPtr<ITaskDefinition> definition;
  ComPtr<IActionCollection> collection;
  if (SUCCEEDED(task->get_Definition(definition.put())) && SUCCEEDED(definition->get_Actions(collection.put()))) {
    // Collections count from 1; the items are asked until one is missing.
    LONG count = 0;
    const LONG last = SUCCEEDED(collection->get_Count(&count)) && count > 0 ? std::min<LONG>(count, 32) : 32;
    for (LONG i = 1; i <= last; ++i) {
      ComPtr<IAction> action;
      if (FAILED(collection->get_Item(i, action.put()))) break;
      actions = composeFacts({actions, actionText(action.get())});
    }
  }
  // Wine's collection hands out no items; the task's XML, which every
  // system gives, holds the same programs.
  Bstr xml;
  if (actions.empty() && (SUCCEEDED(task->get_Xml(xml.put())) ||
                          (definition.get() != nullptr && SUCCEEDED(definition->get_XmlText(xml.put())))))
    for (const std::string& line : execActionsOfTaskXml(textOf(xml.get()))) actions = composeFacts({actions, line});
  if (actions.empty()) actions = "actions not readable";
  if (actions.empty()) actions = "actions not readable";
  return composeFacts({enabledKnown ? (enabled != VARIANT_FALSE ? "enabled" : "disabled") : "", actions});
}

// The service keeps each task as a file of the same path, whose time is
// the task's last registration.
std::optional<std::chrono::system_clock::time_point> taskWrittenAt(const std::string& path) {
  wchar_t windows[MAX_PATH];
  const UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW((std::wstring(windows) + L"\\System32\\Tasks" + toWide(path)).c_str(),
                            GetFileExInfoStandard, &data))
    return std::nullopt;
  return fromFileTime(data.ftLastWriteTime);
}

void addTask(PlaceReading& reading, IRegisteredTask* task) {
  Bstr path;
  if (FAILED(task->get_Path(path.put()))) return;
  const std::string name = textOf(path.get());
  reading.collector.add(PlaceKind::scheduledTask, name, taskFacts(task), taskWrittenAt(name));
}

// Wine's collection neither counts nor hands out its items, though the
// folder answers for a task by name: the names are then those of the
// service's store, which on Windows only administrators may list.
void readByStoredNames(PlaceReading& reading, ITaskFolder* folder, const std::string& folderPath) {
  wchar_t windows[MAX_PATH];
  const UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  // The root folder is "\\", the others "\\A\\B".
  const std::wstring store =
      std::wstring(windows) + L"\\System32\\Tasks" + (folderPath == "\\" ? std::wstring() : toWide(folderPath));
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW((store + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    reading.unreadable("scheduled tasks in " + folderPath, GetLastError());
    return;
  }
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const Bstr name(found.cFileName);
    ComPtr<IRegisteredTask> task;
    if (SUCCEEDED(folder->GetTask(name.get(), task.put()))) addTask(reading, task.get());
  } while (!reading.over() && FindNextFileW(search, &found));
  FindClose(search);
}

void readFolder(PlaceReading& reading, ITaskFolder* folder, int depth) {
  if (reading.over()) return;
  Bstr folderPath;
  folder->get_Path(folderPath.put());
  ComPtr<IRegisteredTaskCollection> tasks;
  HRESULT hr = folder->GetTasks(TASK_ENUM_HIDDEN, tasks.put());
  if (FAILED(hr)) {
    reading.collector.unreadable("scheduled tasks in " + textOf(folderPath.get()) + ": " + comErrorText(hr));
  } else {
    // Without a count (Wine's collection has none), the items are asked
    // one by one until there is no next.
    LONG count = 0;
    const bool counted = SUCCEEDED(tasks->get_Count(&count));
    LONG listed = 0;
    for (LONG i = 1; (counted ? i <= count : i <= 100000) && !reading.over(); ++i) {
      ComPtr<IRegisteredTask> task;
      Variant index;
      VARIANT* v = index.put();
      v->vt = VT_I4;
      v->lVal = i;
      if (FAILED(tasks->get_Item(*index, task.put()))) {
        if (counted) continue;
        break;
      }
      addTask(reading, task.get());
      ++listed;
    }
    if (!counted && listed == 0) readByStoredNames(reading, folder, textOf(folderPath.get()));
  }
  // Deeper than any folder the system makes; a loop would end here.
  if (depth >= 16) return;
  ComPtr<ITaskFolderCollection> folders;
  LONG folderCount = 0;
  hr = folder->GetFolders(0, folders.put());
  if (SUCCEEDED(hr)) hr = folders->get_Count(&folderCount);
  if (FAILED(hr)) {
    reading.collector.unreadable("task folders in " + textOf(folderPath.get()) + ": " + comErrorText(hr));
    return;
  }
  for (LONG i = 1; i <= folderCount && !reading.over(); ++i) {
    ComPtr<ITaskFolder> child;
    Variant index;
    VARIANT* v = index.put();
    v->vt = VT_I4;
    v->lVal = i;
    if (SUCCEEDED(folders->get_Item(*index, child.put()))) readFolder(reading, child.get(), depth + 1);
  }
}

}  // namespace

void readScheduledTasks(PlaceReading& reading) {
  ComPtr<ITaskService> service;
  HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                service.putVoid());
  const Variant none;
  if (SUCCEEDED(hr)) hr = service->Connect(*none, *none, *none, *none);
  ComPtr<ITaskFolder> root;
  const Bstr rootPath(L"\\");
  if (SUCCEEDED(hr)) hr = service->GetFolder(rootPath.get(), root.put());
  if (FAILED(hr)) {
    reading.collector.unreadable("scheduled tasks: " + comErrorText(hr));
    return;
  }
  readFolder(reading, root.get(), 0);
}

}  // namespace vk
