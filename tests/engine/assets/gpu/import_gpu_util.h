// The job's side of the GPU tests, in a source of its own (the blob records and the renderer's
// headers do not share a translation unit).
#pragma once

#include <string>
#include <vector>

#include "lib/base/base_types.h"

struct AssetSystem;
struct RendererState;

struct ImportRun {
  std::string error;  // "" when done
  bool done = false;
  std::vector<u64> textures;
  void* job = nullptr;
};

// Runs an import of the files (full paths) to its end, one asset step and `frame` a step.
ImportRun import_run(AssetSystem* s, RendererState* r, const std::vector<std::string>& paths,
                     void (*frame)(RendererState*));
void import_free(ImportRun* run);
void import_set_upload(bool (*upload)(RendererState*, AssetSystem*, u64));
// A system with the built-in types for the tests.
AssetSystem* import_test_system();
void import_register_types();
// Writes a stand-in blob at a shader variant's cooked path.
void stub_variant(const std::string& path);
