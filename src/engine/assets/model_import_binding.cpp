// The renderer binding's model import seam, filled with the job's own answers.
#include "engine/assets/model_import_binding.h"

#include "engine/assets/model_import_job.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/renderer_content.h"

void model_import_install_renderer_ops(void) {
  static const EcsModelImportOps ops = {model_import_job_result, model_import_job_current_file};
  ecs_renderer_set_model_import_ops(&ops);
  model_import_set_texture_upload(renderer_texture_uploaded);
}
