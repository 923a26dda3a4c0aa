// The operation table of CPU level 0.
#define QX_PHYS_LEVEL 0
#include "engine/physics_dispatch/physics_backend_table.inc"
