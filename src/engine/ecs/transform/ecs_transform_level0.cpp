// The propagation operations compiled for CPU level 0.
#include <math.h>

#include "engine/ecs/transform/ecs_transform.h"
#include "os/core/os_log.h"

namespace ecs_transform_level0 {
#include "engine/ecs/transform/ecs_transform_ops.inl"
}  // namespace ecs_transform_level0

const EcsPropagateOps* ecs_transform_level0_propagate_ops(void) { return &ecs_transform_level0::level_propagate_ops; }
const EcsComposeOps* ecs_transform_level0_compose_ops(void) { return &ecs_transform_level0::level_compose_ops; }
