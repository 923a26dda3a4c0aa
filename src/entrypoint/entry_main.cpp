// The program's `main`: everything happens in the engine host's entry.
#include "engine/host/host_main.h"

int main(int argc, char** argv) { return qx_main(argc, argv); }
