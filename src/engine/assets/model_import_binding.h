// Hands the renderer binding the runtime model import's answers, so that ecs_renderer_spawn of a
// finished job spawns its model under the model file's name, and the job's texture upload step
// calls the renderer. Called once at start-up.
#pragma once

void model_import_install_renderer_ops(void);
