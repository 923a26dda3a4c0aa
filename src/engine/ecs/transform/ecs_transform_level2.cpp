// The propagation operations compiled for CPU level 2.
#include <math.h>

#include "engine/ecs/transform/ecs_transform.h"
#include "os/core/os_log.h"

namespace ecs_transform_level2 {
#include "engine/ecs/transform/ecs_transform_ops.inl"
}  // namespace ecs_transform_level2

const EcsPropagateOps* ecs_transform_level2_propagate_ops(void) { return &ecs_transform_level2::level_propagate_ops; }
const EcsComposeOps* ecs_transform_level2_compose_ops(void) { return &ecs_transform_level2::level_compose_ops; }
