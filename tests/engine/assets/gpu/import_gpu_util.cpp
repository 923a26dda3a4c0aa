// The job's side of the GPU tests.
#include "import_gpu_util.h"

#include <unistd.h>

#include "asset_test_util.h"
#include "engine/assets/model_import_job.h"
#include "lib/formats/formats_types.h"
#include "os/desktop/os_user_files.h"

// Drives a model import job on the calling thread until it ends, and builds the asset system, type
// table and stub files such an import needs. import_run turns paths into file records, then
// alternates job steps with an asset load step, a commit and an optional frame, so that work
// requested by the job can finish between its steps. The job stays in the result until
// import_free.
ImportRun import_run(AssetSystem* s, RendererState* r, const std::vector<std::string>& paths,
                     void (*frame)(RendererState*)) {
  std::vector<std::string> names;
  std::vector<UserFile> files;
  // names is filled completely before the first c_str() is taken, since a later push_back could
  // move the strings.
  for (const std::string& p : paths) names.push_back(p.substr(p.rfind('/') + 1));
  for (size_t i = 0; i < paths.size(); ++i)
    files.push_back(UserFile{names[i].c_str(), paths[i].c_str(), (u64)read_file(paths[i]).size(), 0, 0});
  ModelImportDesc d = {};
  d.assets = s;
  d.renderer = r;
  d.files = files.data();
  d.file_count = (u32)files.size();
  ModelImportJob* job = model_import_begin(&d);
  // The cap of 5000 steps turns a job that does not end into done == false instead of a hang.
  for (u32 f = 0; f < 5000 && model_import_step(job) == 0; ++f) {
    asset_load_step(s, 0);
    asset_commit(s, 1);
    if (r && frame) frame(r);
    tctx_reset_temp();
    if (job->state == MODEL_IMPORT_READING) usleep(100);
  }
  ImportRun run;
  run.job = job;
  run.done = job->state == MODEL_IMPORT_DONE;
  run.error = model_import_error(job) ? model_import_error(job) : "";
  run.textures.assign(job->texture_handles, job->texture_handles + job->texture_count);
  return run;
}

void import_free(ImportRun* run) {
  model_import_free((ModelImportJob*)run->job);
  run->job = nullptr;
}

void import_set_upload(bool (*upload)(RendererState*, AssetSystem*, u64)) { model_import_set_texture_upload(upload); }

AssetSystem* import_test_system() {
  AssetSystemCreateDesc d = {};
  d.skip_builtin_types = 0;
  return make_test_system(&d);
}

void import_register_types() {
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  type_table_finalize();
}

void stub_variant(const std::string& path) { write_file(path, make_plain("ShaderStub", 64)); }
