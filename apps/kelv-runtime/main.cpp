// Entry of the runtime server: everything lives in kelv-runtime-lib.
#include "kelv-runtime/startup.h"

int main(int argc, char** argv) {
  return kelv::runtime::run(argc, argv);
}
