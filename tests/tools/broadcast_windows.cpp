// tovrin-broadcast NAME: sends the registered window message NAME to every
// top-level window, as the shell does with "TaskbarCreated" when it starts
// again, and waits until each window has handled it (at most 5 s each).
// Exit code 0 when the broadcast went out, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovrin-broadcast NAME\n");
    return 1;
  }
  const std::string name = argv[1];
  const UINT msg = RegisterWindowMessageW(std::wstring(name.begin(), name.end()).c_str());
  if (msg == 0) return 1;
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(HWND_BROADCAST, msg, 0, 0, SMTO_ABORTIFHUNG | SMTO_NORMAL, 5000, &result)) {
    std::fprintf(stderr, "broadcast failed: %lu\n", GetLastError());
    return 1;
  }
  return 0;
}
