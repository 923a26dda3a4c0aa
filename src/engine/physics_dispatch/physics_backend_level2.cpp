// The operation table of CPU level 2.
#define QX_PHYS_LEVEL 2
#include "engine/physics_dispatch/physics_backend_table.inc"
