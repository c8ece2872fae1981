// The role switch: the first argument chooses what this process is.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "environment") == 0) {
    std::puts("prod");
    return 0;
  }
  std::fprintf(stderr, "[assist] %s\n", "role not built yet");
  return 1;
}
