// A program for the tests of starting programs: writes where it runs and its command line
// into "started.txt" in its working folder, then stays for the milliseconds its first
// parameter gives. A window program, so that it needs no console.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

// The folder is written in UTF-8, whatever script its name is in.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR parameters, int) {
  wchar_t wide_folder[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, wide_folder);
  char folder[4 * MAX_PATH] = {};
  ::WideCharToMultiByte(CP_UTF8, 0, wide_folder, -1, folder, sizeof folder, nullptr, nullptr);
  std::FILE* record = std::fopen("started.txt", "wb");
  if (record == nullptr) return 1;
  std::fprintf(record, "%s\n%s\n", folder, parameters);
  std::fclose(record);
  ::Sleep(static_cast<DWORD>(std::atoi(parameters)));
  return 0;
}
