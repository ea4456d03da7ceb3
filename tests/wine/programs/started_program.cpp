// A program for the tests of starting programs: writes where it runs and its command line
// into "started.txt" in its working folder, then stays for the milliseconds its first
// parameter gives. A window program, so that it needs no console.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR parameters, int) {
  char folder[MAX_PATH] = {};
  ::GetCurrentDirectoryA(MAX_PATH, folder);
  std::FILE* record = std::fopen("started.txt", "wb");
  if (record == nullptr) return 1;
  std::fprintf(record, "%s\n%s\n", folder, parameters);
  std::fclose(record);
  ::Sleep(static_cast<DWORD>(std::atoi(parameters)));
  return 0;
}
