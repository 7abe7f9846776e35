// Entry of the command-line tool.
#include "kelv/commands.h"

int main(int argc, char** argv) { return kelv::cli::run(argc, argv); }
