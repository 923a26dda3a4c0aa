// Model assets on lavapipe through the real asset system: a cooked model (meshes of cooked submesh
// records with compressed streams, joints, skin binds, an attachment) uploaded once per asset
// handle, deferred and immediate uploads equal after the drain, each content refusal leaving every
// pool as before, submesh materials from the asset-to-material map (a reference of another type
// gets the default material), and the unload hooks: a model asset's unload drops its model, its
// submeshes and the instances still drawing it; a reload gives a new model; a material asset's
// unload destroys its material; destroying a submesh destroys its loose instances first.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rt_asset_settle.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "lib/formats/formats_types.h"
#include "test_renderer_instance_fixture.h"

struct ModelAssetTestMesh {
  std::vector<std::vector<u8>> submeshes;
  std::vector<std::string> materials;
  std::vector<std::string> material_types;
  u32 attach_joint_plus_one;
};
std::vector<u8> model_asset_test_blob(const std::vector<ModelAssetTestMesh>& meshes, u32 joints, u32 skin_binds);
void model_asset_test_set_material(std::vector<u8>* blob, const char* path, const char* type, u64 handle);
std::vector<u8> mesh_test_strip_blob(u32 quads, u32 flags, u32 seed);
void asset_settings_test_read(u32* present, u32* gbuffer, u32* view_count);

namespace {

void register_types() {
  if (type_table_find(reflect_typehash("ModelBlobAsset"))) return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  type_table_finalize();
}

u64 load(AssetSystem* s, const char* path) {
  AssetLoadDesc d = {};
  d.path = path;
  d.type_name = "ModelBlobAsset";
  return asset_load(s, &d);
}

void write(const std::string& path, const std::vector<u8>& bytes) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd = "mkdir -p " + dir;
  if (system(cmd.c_str()) != 0) abort();
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

struct TempDir {
  std::string old, dir;
  TempDir() {
    char buf[4096];
    old = getcwd(buf, sizeof buf) ? buf : ".";
    char tmpl[] = "/tmp/qx_models_XXXXXX";
    dir = mkdtemp(tmpl);
    if (chdir(dir.c_str()) != 0) abort();
  }
  ~TempDir() {
    if (chdir(old.c_str()) != 0) abort();
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) abort();
  }
};

// Free sizes of the pools an upload draws on.
struct Pools {
  u32 submeshes, models, vertices, indices;
  static Pools of(RendererState* r) {
    return {r->submeshes.count, renderer_instance_tables(r)->models.count, r->geometry->vertices.used, r->geometry->indices.used};
  }
  bool operator==(const Pools& o) const { return memcmp(this, &o, sizeof o) == 0; }
};

std::vector<u32> vertex_words(RendererState* r, u64 submesh) {
  const RendererSubmesh* s = renderer_get_submesh(r, submesh);
  const u32* w = (const u32*)gpu_staged_buffer_ptr(&r->geometry->vertices) + s->range.vertex_range.offset;
  return std::vector<u32>(w, w + s->range.vertex_range.count);
}

// Two static strips, one strip attached to joint 1 of 2 (3 skin matrices with the one skin bind).
std::vector<u8> good_model() {
  std::vector<ModelAssetTestMesh> meshes(2);
  meshes[0].submeshes = {mesh_test_strip_blob(2, 0, 1), mesh_test_strip_blob(3, 0, 2)};
  meshes[1].submeshes = {mesh_test_strip_blob(1, 0, 3)};
  meshes[1].attach_joint_plus_one = 2;
  return model_asset_test_blob(meshes, 2, 1);
}

TEST(RendererModelAsset, UploadOncePerHandleDeferredRefusalsAndUnloads) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    r->default_material = fx.material;  // the standard material's place until start-up makes it
    register_types();
    TempDir tmp;
    write("cooked/m/a.qxa", good_model());
    write("cooked/m/b.qxa", good_model());
    AssetSystemCreateDesc ad = {};
    ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
    ad.commit_size = 256ull << 10;
    AssetSystem* s = asset_system_create(&ad);
    renderer_register_asset_unloaders(r, s);
    // Linking the asset system installs the renderer's settings for its material readers.
    u32 present = 0, gbuffer = 1, views = 0;
    asset_settings_test_read(&present, &gbuffer, &views);
    CK(present == 1 && gbuffer == 0 && views == 1);
    RenderLogCapture log;
    log.install();
    u64 ha = load(s, "cooked/m/a.qxa"), hb = load(s, "cooked/m/b.qxa");
    rt_asset_settle(s);
    CK(asset_is_ready(s, ha) && asset_is_ready(s, hb));
    // Once per handle.
    Pools before = Pools::of(r);
    u64 ma = renderer_upload_model_asset(r, s, ha);
    CK(ma != 0 && renderer_upload_model_asset(r, s, ha) == ma && renderer_find_uploaded_model(r, ha) == ma);
    CK(r->submeshes.count == before.submeshes + 3);
    // The model's slot record in the pools' per-model records holds the asset and the model.
    const u64* slot_record = r->model_asset_records + 2ull * (u32)ma;
    CK(renderer_content(r)->model_assets == r->model_asset_records && slot_record[0] == ha && slot_record[1] == ma);
    const RendererModel* m = renderer_get_model(r, ma);
    CK(m && m->meshes.count == 2 && m->has_skeleton == 1 && m->skin_matrix_count == 3 && m->attached_mesh_count == 1);
    CK(m->meshes.items[0].submeshes.count == 2 && m->meshes.items[0].attach_joint == 0xFFFFFFFFu);
    CK(m->meshes.items[1].attach_joint == 1 && m->meshes.items[1].attach_local[1] == 0.25f && m->meshes.items[1].attach_local[5] == 1.0f);
    CK(m->bounds_min[0] == -1.0f && m->bounds_max[2] == 6.0f);
    for (u32 i = 0; i < 2; i++)
      for (u32 k = 0; k < m->meshes.items[i].submeshes.count; k++)
        CK(renderer_get_submesh(r, m->meshes.items[i].submeshes.items[k])->material == fx.material);
    // Deferred: the records exist at once, the vertex words after the drain equal the immediate ones.
    u64 mb = renderer_upload_model_asset_deferred(r, s, hb);
    CK(mb != 0 && mb != ma);
    geometry_pool_drain_serial(r->geometry);
    const RendererModel* mbm = renderer_get_model(r, mb);
    m = renderer_get_model(r, ma);
    for (u32 i = 0; i < 2; i++)
      for (u32 k = 0; k < m->meshes.items[i].submeshes.count; k++)
        CK(vertex_words(r, m->meshes.items[i].submeshes.items[k]) == vertex_words(r, mbm->meshes.items[i].submeshes.items[k]));
    // Content refused with one ERROR each, every pool as before.
    struct Bad {
      const char* file;
      const char* message;
      std::vector<ModelAssetTestMesh> meshes;
      u32 joints;
    };
    std::vector<Bad> bad(4);
    bad[0] = {"cooked/m/mix.qxa", "mesh 0 mixes skinned and static submeshes", {}, 1};
    bad[0].meshes.resize(1);
    bad[0].meshes[0].submeshes = {mesh_test_strip_blob(1, 1, 4), mesh_test_strip_blob(1, 0, 5)};
    bad[1] = {"cooked/m/noskel.qxa", "mesh 1 is skinned but the model has no skeleton", {}, 0};
    bad[1].meshes.resize(2);
    bad[1].meshes[0].submeshes = {mesh_test_strip_blob(1, 0, 6)};
    bad[1].meshes[1].submeshes = {mesh_test_strip_blob(1, 1, 7)};
    bad[2] = {"cooked/m/range.qxa", "mesh 0 attach joint 2 out of range (2 joints)", {}, 2};
    bad[2].meshes.resize(1);
    bad[2].meshes[0].submeshes = {mesh_test_strip_blob(1, 0, 8)};
    bad[2].meshes[0].attach_joint_plus_one = 3;
    bad[3] = {"cooked/m/both.qxa", "mesh 0 is both skinned and joint-attached", {}, 2};
    bad[3].meshes.resize(1);
    bad[3].meshes[0].submeshes = {mesh_test_strip_blob(1, 1, 9)};
    bad[3].meshes[0].attach_joint_plus_one = 1;
    for (Bad& b : bad) {
      write(b.file, model_asset_test_blob(b.meshes, b.joints, 0));
      u64 h = load(s, b.file);
      rt_asset_settle(s);
      CK(asset_is_ready(s, h));
      Pools p = Pools::of(r);
      CK(renderer_upload_model_asset(r, s, h) == 0);
      CK(Pools::of(r) == p);
      if (!log.has(b.message)) fprintf(stderr, "missing: %s\n", b.message);
      CK(log.has(b.message));
    }
    // A skinned mesh without a material of its own takes the skinned default, a static one the static default.
    {
      r->default_skinned_material = fx.material2;
      std::vector<ModelAssetTestMesh> kinds(2);
      kinds[0].submeshes = {mesh_test_strip_blob(1, 1, 11)};
      kinds[1].submeshes = {mesh_test_strip_blob(1, 0, 12)};
      write("cooked/m/kinds.qxa", model_asset_test_blob(kinds, 2, 0));
      u64 h = load(s, "cooked/m/kinds.qxa");
      rt_asset_settle(s);
      u64 mk = renderer_upload_model_asset(r, s, h);
      const RendererModel* km = mk ? renderer_get_model(r, mk) : nullptr;
      CK(km && renderer_get_submesh(r, km->meshes.items[0].submeshes.items[0])->material == fx.material2);
      CK(km && renderer_get_submesh(r, km->meshes.items[1].submeshes.items[0])->material == fx.material);
      r->default_skinned_material = 0;
    }
    // The attachment to the last joint (joint count plus one minus one) is taken.
    {
      std::vector<ModelAssetTestMesh> last(1);
      last[0].submeshes = {mesh_test_strip_blob(1, 0, 10)};
      last[0].attach_joint_plus_one = 2;
      write("cooked/m/last.qxa", model_asset_test_blob(last, 2, 0));
      u64 h = load(s, "cooked/m/last.qxa");
      rt_asset_settle(s);
      u64 ml = renderer_upload_model_asset(r, s, h);
      CK(ml && renderer_get_model(r, ml)->meshes.items[0].attach_joint == 1);
    }
    // Unloading the model asset drops the model, its submeshes and the instance drawing it (one WARN).
    RendererModelInstanceDesc md = {};
    md.model = ma;
    md.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    u64 inst = model_instantiate(r, &md);
    CK(renderer_get_model_instance(r, inst) != nullptr);
    std::vector<u64> subs;
    m = renderer_get_model(r, ma);
    for (u32 i = 0; i < 2; i++)
      for (u32 k = 0; k < m->meshes.items[i].submeshes.count; k++) subs.push_back(m->meshes.items[i].submeshes.items[k]);
    u32 sub_before = r->submeshes.count;
    asset_unload(s, ha);
    rt_asset_settle(s);
    CK(renderer_get_model(r, ma) == nullptr && renderer_find_uploaded_model(r, ha) == 0);
    CK(slot_record[0] == 0 && slot_record[1] == 0);
    CK(renderer_get_model_instance(r, inst) == nullptr);
    for (u64 sh : subs) CK(renderer_get_submesh(r, sh) == nullptr);
    CK(r->submeshes.count == sub_before - 3);
    CK(log.count("instance(s) still drew a dropped model") == 1);
    // Unloading it again (a stale handle) does nothing; a reload gives a new model.
    renderer_unload_model_asset(s, ha, r);
    u64 ha2 = load(s, "cooked/m/a.qxa");
    rt_asset_settle(s);
    CK(ha2 != ha);
    u64 ma2 = renderer_upload_model_asset(r, s, ha2);
    CK(ma2 != 0 && ma2 != ma && renderer_get_model(r, ma2) != nullptr);
    // A LOD row from a model asset not uploaded before uploads it (deferred) and adds the row.
    write("cooked/m/lod.qxa", good_model());
    u64 hl = load(s, "cooked/m/lod.qxa");
    rt_asset_settle(s);
    md.model = ma2;
    u64 inst2 = model_instantiate(r, &md);
    renderer_add_lod_asset(r, s, inst2, hl, 0.25f);
    u64 ml = renderer_find_uploaded_model(r, hl);
    CK(ml != 0 && renderer_get_model_instance(r, inst2)->lods.count == 2 && renderer_get_model_instance(r, inst2)->lods.items[1].model == ml);
    // Submesh materials: the asset-to-material map gives the asset's material; a reference of
    // another type keeps the default one.
    u64 fake_asset = 0x0000000700000031ull;
    renderer_map_material_asset(r, fake_asset, fx.material2);
    renderer_map_material_asset(r, fake_asset, fx.material);  // an existing entry stays
    CK(renderer_find_material_for_asset(r, fake_asset) == fx.material2);
    std::vector<u8> blob = mesh_test_strip_blob(1, 0, 11);
    model_asset_test_set_material(&blob, "mat/x.qxa", "MaterialBlobAsset", fake_asset);
    u64 sa = renderer_upload_submesh_asset(r, (const SubMeshBlobAsset*)blob.data(), s, 0);
    CK(renderer_get_submesh(r, sa)->material == fx.material2);
    std::vector<u8> wrong = mesh_test_strip_blob(1, 0, 12);
    model_asset_test_set_material(&wrong, "tex/x.qxa", "TextureBlobAsset", fake_asset);
    u64 sw = renderer_upload_submesh_asset(r, (const SubMeshBlobAsset*)wrong.data(), s, 0);
    CK(renderer_get_submesh(r, sw)->material == fx.material);
    CK(log.has("BlobAssetRef type mismatch. Expected MaterialBlobAsset, Got TextureBlobAsset"));
    // A loose instance of a destroyed submesh goes first.
    RendererSubmeshInstanceDesc sd = {};
    sd.submesh = sa;
    sd.material = fx.material2;
    sd.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    u64 loose = renderer_instantiate_submesh(r, &sd);
    CK(renderer_get_submesh_instance(r, loose) != nullptr);
    renderer_destroy_submesh(r, sa);
    CK(renderer_get_submesh(r, sa) == nullptr && renderer_get_submesh_instance(r, loose) == nullptr);
    // The material asset's unload destroys its material and forgets the entry.
    renderer_unload_material_asset(s, fake_asset, r);
    CK(renderer_find_material_for_asset(r, fake_asset) == 0 && renderer_material_entry(r, fx.material2) == nullptr);
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
