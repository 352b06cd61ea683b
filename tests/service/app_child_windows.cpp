// Stands in for the desktop client in the session-launch test on Windows: writes its
// arguments, one a line, to "launched.txt" in its current folder.
#include <cstdio>

int main(int argc, char** argv) {
  FILE* f = std::fopen("launched.txt", "w");
  if (!f) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return 0;
}
