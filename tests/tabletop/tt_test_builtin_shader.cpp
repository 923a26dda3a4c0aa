// The model importer's built-in standard material shader, offered to an asset system for tests
// that load cooked materials naming it (kept apart: the importer's headers and the renderer's
// internal ones declare the same quality enums).
#include "engine/assets/model_import_job.h"

bool tt_test_offer_builtin_shader(AssetSystem* assets) { return model_import_offer_builtin_shader(assets); }
