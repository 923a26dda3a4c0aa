// The runtime model import job: refusals at begin, the whole run on 1, 2 and 8 lanes with the
// same registered bytes, the failure messages of each state, cancel and free leaving nothing
// behind, the renderer binding's answers, hidden meshes and the importer's type table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "asset_test_util.h"
#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_internal.h"
#include "engine/assets/model_import_job.h"
#include "engine/assets/model_import_lifecycle.h"
#include "lib/formats/formats_types.h"
#include "lib/heap/heap_tlsf.h"
#include "os/desktop/os_user_files.h"
#include "os/io/os_file_read.h"

namespace {

const std::string kData = std::string(QX_SOURCE_DIR) + "/tests/data/gltf/";

void ensure_types() {
  if (type_table_find(reflect_typehash("MaterialBlobAsset")) && type_table_find(reflect_typehash("GltfCustomMaterial")))
    return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  asset_importer_register_types();
  type_table_finalize();
}

struct Types {
  Types() { ensure_types(); }
  ~Types() { type_table_reset(); }
};

AssetSystem* import_system() {
  AssetSystemCreateDesc d{};
  d.skip_builtin_types = 0;
  return make_test_system(&d);
}

// Files handed to a job as a drop would hand them (names and paths kept alive here).
struct Drop {
  std::vector<std::string> names, paths;
  std::vector<u64> sizes;
  std::vector<u32> folders;
  std::vector<UserFile> files;
  void add(const std::string& path, const std::string& name, u32 folder = 0) {
    struct stat st{};
    stat(path.c_str(), &st);
    names.push_back(name);
    paths.push_back(path);
    sizes.push_back(folder ? 0 : (u64)st.st_size);
    folders.push_back(folder);
  }
  // A model file as a player drops it: with every other file of its folder when it lies in a
  // folder of its own (a .gltf and its buffers and pictures).
  void add_model(const std::string& path, bool with_folder) {
    add(path, std::filesystem::path(path).filename().string());
    if (!with_folder) return;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
      if (e.path().string() != path) add(e.path().string(), e.path().filename().string());
  }
  const UserFile* build() {
    files.clear();
    for (size_t i = 0; i < names.size(); ++i)
      files.push_back(UserFile{names[i].c_str(), paths[i].c_str(), sizes[i], 0, folders[i]});
    return files.data();
  }
};

std::string slurp(const std::string& path) { return read_file(path); }

// The lanes of one test: each frame runs the job's step on every lane, then the asset load step
// and the commit, as the game's frame does.
struct ImportRig {
  explicit ImportRig(u32 lanes) : rig(lanes) {}
  void frame(AssetSystem* s, ModelImportJob* job, const std::function<void()>& between = {}) {
    auto body = [&](u32 lane) {
      model_import_step(job);
      if (lane == 0 && between) between();
      lane_group_sync(&rig.group, rig.n);
      asset_load_step(s, lane);
      lane_group_sync(&rig.group, rig.n);
      if (lane == 0) asset_commit(s, rig.n);
      lane_group_sync(&rig.group, rig.n);
      tctx_reset_temp();
    };
    std::vector<std::thread> threads;
    for (u32 i = 1; i < rig.n; ++i)
      threads.emplace_back([&, i] {
        tctx_set_current(&rig.ctx[i]);
        body(i);
        tctx_set_current(nullptr);
      });
    body(0);
    for (std::thread& t : threads) t.join();
  }
  // Frames until the job is done or failed (bounded); the states it went through.
  std::vector<i32> run(AssetSystem* s, ModelImportJob* job, const std::function<void()>& between = {}) {
    std::vector<i32> states{job->state};
    for (u32 f = 0; f < 20000 && job->state != MODEL_IMPORT_DONE && job->state != MODEL_IMPORT_FAILED; ++f) {
      if (job->state == MODEL_IMPORT_READING && f) usleep(100);  // reads finish on the OS layer's workers
      frame(s, job, between);
      if (states.back() != job->state) states.push_back(job->state);
    }
    return states;
  }
  LaneRig rig;
};

ModelImportJob* begin(AssetSystem* s, Drop* drop, u32 no_builtin = 0, const ModelImportReadOps* ops = nullptr) {
  ModelImportDesc d{};
  d.assets = s;
  d.files = drop->build();
  d.file_count = (u32)drop->files.size();
  d.no_builtin_shader = no_builtin;
  d.read_ops = ops;
  return model_import_begin(&d);
}

const char* kVariantHint = " is not cooked: set runtime_model_import in qxproject.qxt and cook";

// Writes a stand-in for every shader variant whose absence fails an import of the drop (the
// project's cooked variants are not part of these tests), each found by a run on a system of its
// own (a failed load stays failed in its system).
void stub_variants(ImportRig* rig, Drop* drop) {
  for (u32 attempt = 0; attempt < 8; ++attempt) {
    AssetSystem* s = import_system();
    ModelImportJob* job = begin(s, drop);
    rig->run(s, job);
    const std::string e = model_import_error(job) ? model_import_error(job) : "";
    model_import_free(job);
    const std::string head = "shader variant ";
    const size_t hint = e.find(kVariantHint);
    if (e.rfind(head, 0) != 0 || hint == std::string::npos) return;
    write_file(e.substr(head.size(), hint - head.size()), make_plain("ShaderStub", 64));
  }
}

// An import run to its end with the variants stubbed; the job stays alive.
ModelImportJob* import_with_stubs(ImportRig* rig, AssetSystem* s, Drop* drop, std::vector<i32>* states,
                                  const std::function<void(ModelImportJob*)>& between = {}) {
  stub_variants(rig, drop);
  ModelImportJob* job = begin(s, drop);
  std::function<void()> hook;
  if (between) hook = [&] { between(job); };
  std::vector<i32> seen = rig->run(s, job, hook);
  if (states) *states = seen;
  return job;
}

// Every blob registered in memory, by path with the import's number replaced by N (to compare runs).
std::map<std::string, std::string> registered_blobs(AssetSystem* s) {
  std::map<std::string, std::string> out;
  auto add = [&](const char* path, const void* data, u64 size) {
    std::string p = path;
    const size_t at = p.find("_import/");
    if (at == std::string::npos) return;
    const size_t slash = p.find('/', at + 8);
    out[p.substr(0, at + 8) + "N" + p.substr(slash)] = std::string((const char*)data, size);
  };
  mutex_lock(s->mutex);
  for (u32 i = 0; i < s->memory_count; ++i) add(s->memory[i].path, s->memory[i].data, s->memory[i].size);
  for (u32 i = 0; i < s->entries.count; ++i) {
    const AssetEntry* e = &s->entries.items[i];
    if (e->state && e->in_memory && e->memory_data) add(e->path, e->memory_data, e->memory_size);
  }
  mutex_unlock(s->mutex);
  return out;
}

// Copies BoxTextured into the working folder, the glTF text passed through `edit`.
void box_files(const std::function<std::string(std::string)>& edit = {}) {
  std::string text = slurp(kData + "BoxTextured/BoxTextured.gltf");
  if (edit) text = edit(text);
  write_file("in/BoxTextured.gltf", text);
  write_file("in/BoxTextured0.bin", slurp(kData + "BoxTextured/BoxTextured0.bin"));
  write_file("in/CesiumLogoFlat.png", slurp(kData + "BoxTextured/CesiumLogoFlat.png"));
}

std::string replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

u32 import_entries(AssetSystem* s) {
  u32 n = 0;
  mutex_lock(s->mutex);
  for (u32 i = 0; i < s->memory_count; ++i) n += strstr(s->memory[i].path, "_import/") != nullptr;
  for (u32 i = 0; i < s->entries.count; ++i) {
    const AssetEntry* e = &s->entries.items[i];
    if (e->state && e->path && strstr(e->path, "_import/")) ++n;
  }
  mutex_unlock(s->mutex);
  return n;
}

}  // namespace

// Refused at begin: the job exists, is failed, and its first step says so.
TEST(ModelImportJob, BeginRefusals) {
  Types types;
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = import_system();
  write_file("a.glb", "glTF");
  write_file("b.gltf", "{}");
  write_file("c.png", "x");
  write_file("d.FBX", "x");
  // A sparse file above 4 GB.
  int fd = open("big.bin", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (off_t)5 << 30), 0);
  close(fd);
  for (const char* name : {"three_a.bin", "three_b.bin"}) {
    fd = open(name, O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)3 << 30), 0);
    close(fd);
  }
  struct Case {
    std::vector<std::string> files;
    const char* message;
    const char* current;
  };
  const Case cases[] = {
      {{"a.glb", "b.gltf"}, "more than one model file; import one at a time", "b.gltf"},
      {{"c.png"}, "no .glb, .gltf or .vrm among the files", "c.png"},
      {{}, "no .glb, .gltf or .vrm among the files", ""},
      {{"d.FBX"}, "FBX imports at cook time (qxbuild cook); runtime import reads .glb, .gltf and .vrm", "d.FBX"},
      {{"a.glb", "big.bin"}, "big.bin is larger than 4 GB", "a.glb"},
      {{"a.glb", "three_a.bin", "three_b.bin"}, "the files are larger than 4 GB together", "a.glb"},
  };
  for (const Case& c : cases) {
    Drop drop;
    for (const std::string& f : c.files) drop.add(cwd.dir + "/" + f, f);
    ModelImportJob* job = begin(s, &drop);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->state, MODEL_IMPORT_FAILED);
    EXPECT_EQ(model_import_step(job), 2);
    EXPECT_STREQ(model_import_error(job), c.message);
    EXPECT_STREQ(model_import_job_current_file(job), c.current);
    EXPECT_EQ(model_import_job_result(job), 0u);
    model_import_free(job);
  }
  // Null arguments.
  EXPECT_EQ(model_import_begin(nullptr), nullptr);
  ModelImportDesc none{};
  EXPECT_EQ(model_import_begin(&none), nullptr);
  EXPECT_EQ(model_import_step(nullptr), 2);
  EXPECT_EQ(model_import_error(nullptr), nullptr);
  EXPECT_EQ(model_import_parts(nullptr).count, 0u);
}

// The whole run on 1, 2 and 8 lanes: a folder in the drop is ignored, uris that differ in case or
// carry a folder find their files, every state is passed in order without a renderer (6 to 8),
// and the blobs registered are the same bytes on every lane count.
TEST(ModelImportJob, ImportsOnAnyLaneCount) {
  Types types;
  std::map<std::string, std::string> first;
  TempCwd cwd;
  box_files([](std::string t) { return replace(t, "\"CesiumLogoFlat.png\"", "\"textures/CesiumLogoFlat.png\""); });
  Drop drop;
  drop.add(cwd.dir + "/in", "in", 1);
  drop.add(cwd.dir + "/in/BoxTextured.gltf", "BoxTextured.gltf");
  drop.add(cwd.dir + "/in/BoxTextured0.bin", "boxtextured0.BIN");
  drop.add(cwd.dir + "/in/CesiumLogoFlat.png", "CesiumLogoFlat.png");
  {
    ImportRig one(1);
    stub_variants(&one, &drop);
  }
  for (u32 lanes : {1u, 2u, 8u}) {
    SCOPED_TRACE(lanes);
    ImportRig rig(lanes);
    AssetSystem* s = import_system();
    std::map<std::string, std::string> plain;
    auto snapshot = [&](ModelImportJob* job) {
      if (job->state == MODEL_IMPORT_LOADING && plain.empty()) plain = registered_blobs(s);
    };
    std::vector<i32> states;
    ModelImportJob* job = import_with_stubs(&rig, s, &drop, &states, snapshot);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(model_import_error(job), nullptr) << model_import_error(job);
    EXPECT_EQ(job->state, MODEL_IMPORT_DONE);
    // Every state in order; without a renderer the job goes from waiting for the model to done.
    EXPECT_EQ(states, (std::vector<i32>{0, 1, 2, 3, 4, 5, 6, 8}));
    EXPECT_EQ(job->import_id, 1u + (u32)(s->import_count - 1));
    const u64 model = model_import_job_result(job);
    ASSERT_NE(model, 0u);
    EXPECT_TRUE(asset_is_ready(s, model));
    EXPECT_STREQ(model_import_job_current_file(job), "BoxTextured.gltf");
    ModelImportParts parts = model_import_parts(job);
    ASSERT_EQ(parts.count, 1u);
    EXPECT_STREQ(parts.parts[0].mesh_name, "Mesh");
    EXPECT_EQ(parts.parts[0].material_index, 0);
    for (u32 k = 0; k < 3; ++k) {
      EXPECT_NEAR(parts.parts[0].aabb_max[k] - parts.parts[0].aabb_min[k], 1.0f, 1e-3f) << k;
    }
    EXPECT_EQ(job->texture_count, 1u);
    EXPECT_TRUE(plain.count("cooked/_import/N/BoxTextured.qxa") || plain.count("_import/N/BoxTextured.qxa"))
        << plain.size();
    EXPECT_EQ(plain.size(), 4u);  // KTX, texture, material, model
    if (first.empty()) first = plain;
    else EXPECT_TRUE(first == plain);
    model_import_free(job);
    EXPECT_EQ(import_entries(s), 0u);
  }
  // The build-time cook runs the same job: with the runtime's folder its blobs are the same bytes.
  ImportRig rig(1);
  AssetSystem* s = import_system();
  std::vector<std::string> cooked, runtime;
  ModelImportDesc d{};
  d.assets = s;
  d.files = drop.build();
  d.file_count = (u32)drop.files.size();
  d.path_root = "_import/1/";
  d.on_blob = [](void* user, const char*, const void* data, u32 size) {
    ((std::vector<std::string>*)user)->push_back(std::string((const char*)data, size));
  };
  d.blob_user = &cooked;
  ModelImportJob* job = model_import_begin(&d);
  rig.run(s, job);
  EXPECT_EQ(job->state, MODEL_IMPORT_DONE) << model_import_error(job);
  EXPECT_EQ(model_import_job_result(job), 0u);
  model_import_free(job);
  for (auto& [path, bytes] : first) runtime.push_back(bytes);
  std::sort(cooked.begin(), cooked.end());
  std::sort(runtime.begin(), runtime.end());
  EXPECT_TRUE(cooked == runtime) << cooked.size() << " " << runtime.size();
}

// The cook's files lie where the cooked-path rules look: the model loads from disk by its
// authored name, with its material and texture.
TEST(ModelImportJob, CookedFilesLoadFromDisk) {
  Types types;
  TempCwd cwd;
  ImportRig rig(1);
  box_files();
  Drop drop;
  for (const char* f : {"BoxTextured.gltf", "BoxTextured0.bin", "CesiumLogoFlat.png"}) drop.add(cwd.dir + "/in/" + f, f);
  stub_variants(&rig, &drop);
  AssetSystem* cook = import_system();
  ModelImportDesc d{};
  d.assets = cook;
  d.files = drop.build();
  d.file_count = 3;
  d.path_root = "models/BoxTextured/";
  d.on_blob = [](void*, const char* path, const void* data, u32 size) {
    std::string p = path;
    std::string bytes((const char*)data, size);
    if (p.ends_with(".qxt")) p.replace(p.size() - 4, 4, ".qxa");
    if (p.ends_with(".ktx")) {  // read compressed, as the cook writes it
      std::string z(ZSTD_compressBound(size), '\0');
      z.resize(ZSTD_compress(z.data(), z.size(), data, size, 1));
      bytes = z;
      p += ".zst";
    }
    write_file("cooked/" + p, bytes);
  };
  ModelImportJob* job = model_import_begin(&d);
  rig.run(cook, job);
  ASSERT_EQ(job->state, MODEL_IMPORT_DONE) << model_import_error(job);
  model_import_free(job);
  EXPECT_TRUE(file_exists("cooked/models/BoxTextured/BoxTextured.qxa"));
  EXPECT_TRUE(file_exists("cooked/models/BoxTextured/t/texture_rgba8.ktx.zst"));
  AssetSystem* s = import_system();
  model_import_offer_builtin_shader(s);
  AssetLoadDesc load{};
  load.path = "assets/models/BoxTextured.gltf";
  load.type_name = "ModelBlobAsset";
  const u64 model = asset_load(s, &load);
  rig.rig.settle(s);
  ASSERT_TRUE(asset_is_ready(s, model));
  EXPECT_STREQ(asset_get_path(s, model), "cooked/models/BoxTextured/BoxTextured.qxa");
  EXPECT_NE(asset_find_ready(s, "cooked/models/BoxTextured/t/texture.qxa"), 0u);
}

// Each state's failure message, once.
TEST(ModelImportJob, FailureMessages) {
  Types types;
  TempCwd cwd;
  box_files();
  {
    Drop all;
    for (const char* f : {"BoxTextured.gltf", "BoxTextured0.bin", "CesiumLogoFlat.png"}) all.add(cwd.dir + "/in/" + f, f);
    ImportRig one(1);
    stub_variants(&one, &all);
  }
  for (u32 lanes : {1u, 2u, 8u}) {
  SCOPED_TRACE(lanes);
  ImportRig rig(lanes);
  AssetSystem* s = import_system();
  struct Case {
    std::function<std::string(std::string)> edit;
    bool drop_bin;
    u32 no_builtin;
    const char* message;  // null: the import succeeds
  };
  const Case cases[] = {
      {{}, true, 0, "missing file 'BoxTextured0.bin': drop it together with the model"},
      {[](std::string t) { return replace(t, "{", "{\"extensionsRequired\":[\"KHR_draco_mesh_compression\"],"); }, false,
       0, "requires the unsupported glTF extension KHR_draco_mesh_compression (re-export without compression or that "
          "feature)"},
      {[](std::string t) { return replace(t, "{", "{\"extensionsRequired\":[\"EXT_texture_webp\"],"); }, false, 0,
       nullptr},
      {{}, false, 1, "material shader /shaders/renderer/standard.glsl is not cooked"},
      {[](std::string t) { return replace(t, "\"CesiumLogoFlat.png\"", "\"broken.png\""); }, false, 0,
       "image 0 failed to decode"},
      {[](std::string t) { return replace(t, "\"CesiumLogoFlat.png\"", "\"BoxTextured0.bin\""); }, false, 0,
       "image 'texture' cannot be decoded: image: unrecognized format (not PNG, JPEG, WebP or Radiance HDR)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "accepted");
    box_files(c.edit);
    // A picture whose header reads but whose data does not decode.
    std::string broken = slurp("in/CesiumLogoFlat.png");
    for (size_t i = 250; i < 2400 && i < broken.size(); ++i) broken[i] = (char)(i * 7);  // inside IDAT
    write_file("in/broken.png", broken);
    Drop drop;
    drop.add(cwd.dir + "/in/BoxTextured.gltf", "BoxTextured.gltf");
    if (!c.drop_bin) drop.add(cwd.dir + "/in/BoxTextured0.bin", "BoxTextured0.bin");
    drop.add(cwd.dir + "/in/CesiumLogoFlat.png", "CesiumLogoFlat.png");
    drop.add(cwd.dir + "/in/broken.png", "broken.png");
    ModelImportJob* job = begin(s, &drop, c.no_builtin);
    rig.run(s, job);
    ASSERT_NE(job, nullptr);
    if (c.message) EXPECT_STREQ(model_import_error(job), c.message);
    else EXPECT_EQ(job->state, MODEL_IMPORT_DONE) << model_import_error(job);
    model_import_free(job);
    EXPECT_EQ(import_entries(s), 0u);
  }
  }
}

// An uncooked shader variant fails the model with the configuration hint.
TEST(ModelImportJob, UncookedVariantNamesItsPath) {
  Types types;
  TempCwd cwd;
  ImportRig rig(1);
  AssetSystem* s = import_system();
  box_files();
  Drop drop;
  for (const char* f : {"BoxTextured.gltf", "BoxTextured0.bin", "CesiumLogoFlat.png"}) drop.add(cwd.dir + "/in/" + f, f);
  ModelImportJob* job = begin(s, &drop);
  std::vector<i32> states = rig.run(s, job);
  ASSERT_EQ(job->state, MODEL_IMPORT_FAILED);
  std::string e = model_import_error(job);
  EXPECT_EQ(e.rfind("shader variant cooked/shaders/standard", 0), 0u) << e;
  EXPECT_NE(e.find(kVariantHint), std::string::npos) << e;
  EXPECT_EQ(states.back(), MODEL_IMPORT_FAILED);
  EXPECT_EQ(states[states.size() - 2], MODEL_IMPORT_LOADING);
  model_import_free(job);
}

// Reads that never finish fail the job after 10 s of the job's clock without progress.
TEST(ModelImportJob, StalledReads) {
  Types types;
  TempCwd cwd;
  ImportRig rig(1);
  AssetSystem* s = import_system();
  box_files();
  struct Stall {
    u64 now = 1;
    u32 started = 0, released = 0;
    FileRead fake{};
  } stall;
  ModelImportReadOps ops{};
  ops.user = &stall;
  ops.start = [](void* u, const UserFile*, u64, u32, void*) -> FileRead* {
    Stall* st = (Stall*)u;
    st->started++;
    return &st->fake;
  };
  ops.poll = [](void*, FileRead*) -> u32 { return FILE_READ_RUNNING; };
  ops.bytes = [](void*, FileRead*) -> i64 { return -1; };
  ops.release = [](void* u, FileRead*) { ((Stall*)u)->released++; };
  ops.now_ns = [](void* u) -> u64 {
    Stall* st = (Stall*)u;
    st->now += 3ull * 1000 * 1000 * 1000;  // three seconds a look
    return st->now;
  };
  Drop drop;
  for (const char* f : {"BoxTextured.gltf", "BoxTextured0.bin", "CesiumLogoFlat.png"}) drop.add(cwd.dir + "/in/" + f, f);
  ModelImportJob* job = begin(s, &drop, 0, &ops);
  u32 frames = 0;
  while (job->state == MODEL_IMPORT_READING && frames < 20) {
    rig.frame(s, job);
    ++frames;
  }
  EXPECT_STREQ(model_import_error(job), "the files stopped being readable");
  EXPECT_EQ(stall.started, 3u);  // one read per file, all in flight at once
  EXPECT_GE(frames, 2u);
  model_import_free(job);
  EXPECT_EQ(stall.released, 3u);
}

// Cancel on a finished job unloads its model and answers "cancelled"; after a failure the failure
// stays. Two imports of one file get different ids and coexist. The renderer binding answers.
TEST(ModelImportJob, CancelAndCoexist) {
  Types types;
  TempCwd cwd;
  ImportRig rig(1);
  AssetSystem* s = import_system();
  box_files();
  Drop drop;
  for (const char* f : {"BoxTextured.gltf", "BoxTextured0.bin", "CesiumLogoFlat.png"}) drop.add(cwd.dir + "/in/" + f, f);
  ModelImportJob* a = import_with_stubs(&rig, s, &drop, nullptr);
  ASSERT_EQ(a->state, MODEL_IMPORT_DONE) << model_import_error(a);
  ModelImportJob* b = begin(s, &drop);
  rig.run(s, b);
  ASSERT_EQ(b->state, MODEL_IMPORT_DONE) << model_import_error(b);
  EXPECT_NE(a->import_id, b->import_id);
  EXPECT_NE(model_import_job_result(a), model_import_job_result(b));
  EXPECT_TRUE(asset_is_ready(s, model_import_job_result(a)));
  EXPECT_STREQ(model_import_job_current_file(a), "BoxTextured.gltf");
  const u64 model = a->model;
  model_import_cancel(a);
  EXPECT_STREQ(model_import_error(a), "cancelled");
  EXPECT_EQ(model_import_job_result(a), 0u);
  EXPECT_EQ(asset_get_state(s, model), 0u);
  EXPECT_TRUE(asset_is_ready(s, model_import_job_result(b)));
  model_import_free(a);
  model_import_free(b);

  Drop missing;
  missing.add(cwd.dir + "/in/BoxTextured.gltf", "BoxTextured.gltf");
  ModelImportJob* c = begin(s, &missing);
  rig.run(s, c);
  const std::string failure = model_import_error(c);
  model_import_cancel(c);
  EXPECT_EQ(model_import_error(c), failure);
  model_import_free(c);
  EXPECT_EQ(import_entries(s), 0u);
}

// Many begin/fail/free and begin/cancel/free cycles leave no "_import/" entry and the asset heap's
// free bytes as they were; so do failures after the blobs were registered.
TEST(ModelImportJob, CyclesLeaveNothing) {
  Types types;
  TempCwd cwd;
  ImportRig rig(1);
  AssetSystem* s = import_system();
  box_files();
  Drop good;
  for (const char* f : {"BoxTextured.gltf", "BoxTextured0.bin", "CesiumLogoFlat.png"}) good.add(cwd.dir + "/in/" + f, f);
  Drop none;
  none.add(cwd.dir + "/in/CesiumLogoFlat.png", "CesiumLogoFlat.png");
  // Settle the built-in shader offer and the first variant failure once, so they count in the base.
  ModelImportJob* warm = begin(s, &good);
  rig.run(s, warm);
  model_import_free(warm);
  rig.rig.settle(s);
  // The built-in shader stays offered for the next import; it is part of the base.
  ASSERT_TRUE(model_import_offer_builtin_shader(s));
  const u64 base = tlsf_size_used(s->heap);
  for (u32 i = 0; i < 1000; ++i) {
    ModelImportJob* job = begin(s, &none);
    EXPECT_EQ(model_import_step(job), 2);
    model_import_free(job);
    job = begin(s, &good);
    model_import_cancel(job);
    model_import_free(job);
  }
  for (u32 i = 0; i < 5; ++i) {
    ModelImportJob* job = begin(s, &good);
    rig.run(s, job);  // fails waiting for the model (no cooked variants)
    EXPECT_EQ(job->state, MODEL_IMPORT_FAILED);
    model_import_free(job);
  }
  rig.rig.settle(s);
  ASSERT_TRUE(model_import_offer_builtin_shader(s));
  EXPECT_EQ(import_entries(s), 0u);
  EXPECT_EQ(tlsf_size_used(s->heap), base);
}

// A mesh used only by a node whose extras say "visible":false is left out of the model and parts.
TEST(ModelImportJob, HiddenMeshLeftOut) {
  Types types;
  TempCwd cwd;
  ImportRig rig(1);
  AssetSystem* s = import_system();
  box_files([](std::string t) {
    t = replace(t, "{\n            \"mesh\": 0\n        }",
                "{\"mesh\": 0}, {\"mesh\": 1, \"name\": \"ghost\", \"extras\": {\"visible\":false}}");
    return t;
  });
  std::string text = slurp("in/BoxTextured.gltf");
  // A second mesh: the first one again under another name.
  size_t meshes = text.find("\"meshes\"");
  ASSERT_NE(meshes, std::string::npos);
  size_t open = text.find('[', meshes), close = text.find("\n    ]", open);
  ASSERT_NE(close, std::string::npos);
  std::string body = text.substr(open + 1, close - open - 1);
  text.insert(close, "," + replace(body, "\"Mesh\"", "\"Hidden\""));
  text = replace(text, "\"children\": [\n                1\n            ]", "\"children\": [1, 2]");
  write_file("in/BoxTextured.gltf", text);
  Drop drop;
  for (const char* f : {"BoxTextured.gltf", "BoxTextured0.bin", "CesiumLogoFlat.png"}) drop.add(cwd.dir + "/in/" + f, f);
  LogCapture log;
  ModelImportJob* job = import_with_stubs(&rig, s, &drop, nullptr);
  ASSERT_EQ(job->state, MODEL_IMPORT_DONE) << model_import_error(job);
  ModelImportParts parts = model_import_parts(job);
  ASSERT_EQ(parts.count, 1u);
  EXPECT_STREQ(parts.parts[0].mesh_name, "Mesh");
  EXPECT_TRUE(log.contains("  skipping hidden mesh: ghost"));
  const ModelBlobAsset* m = (const ModelBlobAsset*)asset_get_data(s, model_import_job_result(job));
  EXPECT_EQ(m->meshes.size / m->meshes.type_size, 1u);
  model_import_free(job);
}

// The importer's table: every registered name is found; the hooks are idempotent.
TEST(ModelImportJob, ImporterTypesAndHooks) {
  Types types;
  u32 n = 0;
  const TypeInfo* const* t = asset_importer_types(&n);
  ASSERT_GT(n, 0u);
  for (u32 i = 0; i < n; ++i) {
    const TypeInfo* found = type_table_find(reflect_typehash(t[i]->name));
    ASSERT_NE(found, nullptr) << t[i]->name;
    EXPECT_STREQ(found->name, t[i]->name);
  }
  asset_importer_shutdown();  // without init: nothing
  EXPECT_FALSE(asset_importer_initialised());
  asset_importer_init();
  asset_importer_init();
  EXPECT_TRUE(asset_importer_initialised());
  asset_importer_shutdown();
  EXPECT_FALSE(asset_importer_initialised());
}

// A path that the program registered already fails the job instead of silently sharing it; what
// the job registered goes with it and the other registration stays.
TEST(ModelImportJob, ForeignRegistrationFailsTheJob) {
  Types types;
  TempCwd cwd;
  ImportRig rig(1);
  AssetSystem* s = import_system();
  box_files();
  std::string foreign = make_plain("MaterialBlobAsset", 64);
  void* copy = allocator_alloc(&s->allocator, foreign.size());
  memcpy(copy, foreign.data(), foreign.size());
  ASSERT_TRUE(asset_register_memory(s, "_import/1/m/Texture_mat.qxt", copy, (u32)foreign.size()));
  Drop drop;
  for (const char* f : {"BoxTextured.gltf", "BoxTextured0.bin", "CesiumLogoFlat.png"}) drop.add(cwd.dir + "/in/" + f, f);
  ModelImportJob* job = begin(s, &drop);
  std::vector<i32> states = rig.run(s, job);
  EXPECT_STREQ(model_import_error(job), "its assets could not be registered");
  EXPECT_EQ(states[states.size() - 2], MODEL_IMPORT_REGISTERING);
  model_import_free(job);
  EXPECT_EQ(import_entries(s), 1u);
}

// Real models on 1, 2 and 8 lanes register the same bytes: with several lanes the meshes are coded
// by whichever lane claims them and the largest meshes' vertex streams one kind at a time, by
// lanes that may wait for the mesh's planning on another lane.
TEST(ModelImportJob, RealModelsRegisterTheSameBytesOnAnyLaneCount) {
  Types types;
  const char* models[] = {"2CylinderEngine.glb", "AnimatedMorphCube/AnimatedMorphCube.gltf",
                          "simple_skin/simple_skin.gltf", "BoxTexturedBinary/BoxTextured.glb"};
  TempCwd cwd;
  for (const char* file : models) {
    SCOPED_TRACE(file);
    const std::string path = kData + file;
    Drop drop;
    drop.add_model(path, std::string(file).find('/') != std::string::npos);
    std::map<std::string, std::string> first;
    for (u32 lanes : {1u, 2u, 8u}) {
      SCOPED_TRACE(lanes);
      ImportRig rig(lanes);
      AssetSystem* s = import_system();
      std::map<std::string, std::string> plain;
      ModelImportJob* job = import_with_stubs(&rig, s, &drop, nullptr, [&](ModelImportJob* j) {
        if (j->state == MODEL_IMPORT_LOADING && plain.empty()) plain = registered_blobs(s);
      });
      ASSERT_EQ(job->state, MODEL_IMPORT_DONE) << model_import_error(job);
      EXPECT_FALSE(plain.empty());
      if (lanes == 1) first = plain;
      else EXPECT_TRUE(first == plain);
      model_import_free(job);
    }
  }
}

#if QX_HAVE_ASSIMP
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>


// Real models through the job: each loads, and the union of its parts' bounds is assimp's
// (pre-transformed vertices) within the position quantisation where a mesh has one node and no skin.
TEST(ModelImportJob, RealModelsMatchAssimpBounds) {
  Types types;
  const char* models[] = {"BoxTextured/BoxTextured.gltf", "BoxTexturedEmbedded/BoxTextured.gltf",
                          "BoxTexturedBinary/BoxTextured.glb", "2CylinderEngine.glb",
                          "AnimatedMorphCube/AnimatedMorphCube.gltf", "simple_skin/simple_skin.gltf"};
  TempCwd cwd;
  ImportRig rig(2);
  for (const char* file : models) {
    SCOPED_TRACE(file);
    const std::string path = kData + file;
    Drop drop;
    drop.add_model(path, std::string(file).find('/') != std::string::npos);
    AssetSystem* s = import_system();
    ModelImportJob* job = import_with_stubs(&rig, s, &drop, nullptr);
    ASSERT_EQ(job->state, MODEL_IMPORT_DONE) << model_import_error(job);
    ASSERT_TRUE(asset_is_ready(s, model_import_job_result(job)));
    ModelImportParts parts = model_import_parts(job);
    ASSERT_GT(parts.count, 0u);
    f32 lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f}, ext[3] = {0, 0, 0};
    for (u32 p = 0; p < parts.count; ++p)
      for (u32 k = 0; k < 3; ++k) {
        lo[k] = fminf(lo[k], parts.parts[p].aabb_min[k]);
        hi[k] = fmaxf(hi[k], parts.parts[p].aabb_max[k]);
        ext[k] = fmaxf(ext[k], parts.parts[p].aabb_max[k] - parts.parts[p].aabb_min[k]);
      }
    Assimp::Importer plain, flat;
    const aiScene* scene = plain.ReadFile(path, aiProcess_Triangulate);
    const aiScene* placed = flat.ReadFile(path, aiProcess_PreTransformVertices | aiProcess_Triangulate);
    ASSERT_TRUE(scene && placed);
    u32 bones = 0;
    for (u32 m = 0; m < scene->mNumMeshes; m++) bones += scene->mMeshes[m]->mNumBones;
    bool single = true;
    std::vector<u32> carriers(scene->mNumMeshes, 0);
    std::function<void(const aiNode*)> walk = [&](const aiNode* n) {
      for (u32 i = 0; i < n->mNumMeshes; ++i) single &= ++carriers[n->mMeshes[i]] <= 1;
      for (u32 i = 0; i < n->mNumChildren; ++i) walk(n->mChildren[i]);
    };
    walk(scene->mRootNode);
    model_import_free(job);
    if (bones || !single) continue;
    f32 alo[3] = {1e30f, 1e30f, 1e30f}, ahi[3] = {-1e30f, -1e30f, -1e30f};
    for (u32 m = 0; m < placed->mNumMeshes; m++)
      for (u32 v = 0; v < placed->mMeshes[m]->mNumVertices; v++) {
        const aiVector3D& q = placed->mMeshes[m]->mVertices[v];
        const f32 p[3] = {q.x, q.y, q.z};
        for (u32 k = 0; k < 3; k++) alo[k] = fminf(alo[k], p[k]), ahi[k] = fmaxf(ahi[k], p[k]);
      }
    for (u32 k = 0; k < 3; k++) {
      EXPECT_NEAR(lo[k], alo[k], ext[k] / 2047 + 1e-4f) << "axis " << k;
      EXPECT_NEAR(hi[k], ahi[k], ext[k] / 2047 + 1e-4f) << "axis " << k;
    }
  }
}
#endif
