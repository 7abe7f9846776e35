// Entry of the command-line tool. Commands land with the command-line issues; for now the
// program answers --version and refuses anything else with a usage error.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("kelv %s\n", KELV_VERSION);
    return 0;
  }
  std::fprintf(stderr, "error: kelv is not complete yet; only --version is available\n");
  return 2;
}
