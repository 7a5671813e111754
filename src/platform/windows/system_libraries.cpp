// The exe usually runs from Downloads, beside whatever else was downloaded,
// and its elevated copy starts from the same file. The loader looks for a
// library that is not a KnownDLL in the exe's folder first, so a planted
// winhttp.dll or crypt32.dll there would run with the administrator's rights
// ("Dynamic-link library search order"). The exe therefore imports only
// KnownDLLs at load time; every other system library is delay-loaded, and
// the hook below sends those loads, and the default search the loads those
// libraries make by name, to the system folder.
#include <windows.h>
#include <delayimp.h>

#include <string>

#include "platform/windows/system_libraries.h"

namespace vk {

namespace {

HMODULE loadFromSystemFolder(const char* name) {
  std::wstring wide;
  for (const char* c = name; *c != '\0'; ++c) wide.push_back(static_cast<unsigned char>(*c));
  // Its dependencies are looked for in the system folder too.
  if (HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return module;
  // Windows 7 without update KB2533623 lacks that flag: a full path then,
  // whose folder takes the exe's place in its dependencies' search.
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  const std::wstring path = std::wstring(folder, n) + L"\\" + wide;
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

FARPROC WINAPI beforeDelayLoad(unsigned notice, PDelayLoadInfo info) {
  if (notice != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  return reinterpret_cast<FARPROC>(loadFromSystemFolder(info->szDll));
}

}  // namespace

void keepLibrariesToTheSystemFolder() {
  // Looked up: Windows 7 has it only with update KB2533623.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (set != nullptr) set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace vk

// The delay-load helper asks this before each library it loads; it is
// never written. Loads during static construction, before wmain, go
// through it as well.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = vk::beforeDelayLoad;
}

