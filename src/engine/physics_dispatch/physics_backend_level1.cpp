// The operation table of CPU level 1.
#define QX_PHYS_LEVEL 1
#include "engine/physics_dispatch/physics_backend_table.inc"
