// Real models imported with a renderer on lavapipe: the job uploads every texture of the model (one
// a frame), the renderer makes them, and the validation layer stays silent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/rendering/renderer_content.h"
#include "os/lanes/os_lanes.h"
#include "import_gpu_util.h"
#include "renderer_child.h"

namespace {

// Imports three box models with a live renderer and checks that each yields one texture the
// renderer can find afterwards. The work runs in the callback given to renderer_child, whose
// result the test expects to be zero. For each model, probe imports without a renderer first find
// out which shader variants must exist on disk; then the real import runs with the upload hook
// installed and a frame drawn after each step.
const std::string kData = std::string(QX_SOURCE_DIR) + "/tests/data/gltf/";

struct OneLane {
  LaneGroup group = {};
  ThreadContext ctx = {};
  OneLane() {
    tctx_create(&ctx, 0, 1, &group, nullptr, 256ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
};

RendererState* make_renderer() {
  GpuRenderTargetDesc od = {};
  od.name = "model import test output";
  od.width = 64;
  od.height = 48;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  od.needs_depth = 1;
  RendererInitDesc d = {};
  d.output_target = gpu_make_render_target(&od);
  d.output_width = 64;
  d.output_height = 48;
  return renderer_init(&d);
}

void frame(RendererState* r) {
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 1, 5};
  cd.fov = 60.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fd = {};
  fd.camera = &cam;
  gpu_begin_frame();
  renderer_draw_frame(r, &fd);
  gpu_end_frame();
}

}  // namespace

TEST(ModelImportGpu, TexturesUploadWithoutValidationMessages) {
  const char* models[][3] = {{"BoxTexturedBinary/BoxTextured.glb", nullptr, nullptr},
                             {"BoxTextured/BoxTextured.gltf", "BoxTextured/BoxTextured0.bin", "BoxTextured/CesiumLogoFlat.png"},
                             {"BoxTexturedEmbedded/BoxTextured.gltf", nullptr, nullptr}};
  int fails = renderer_child([&] {
    OneLane lane;
    import_register_types();
    char tmpl[] = "/tmp/qx_import_gpu_XXXXXX";
    CK(mkdtemp(tmpl) != nullptr);
    CK(chdir(tmpl) == 0);
    RendererState* r = make_renderer();
    AssetSystem* s = import_test_system();
    renderer_register_asset_unloaders(r, s);
    for (auto& m : models) {
      std::vector<std::string> paths;
      for (const char* f : m)
        if (f) paths.push_back(kData + f);
      // Stand-ins for the shader variants the material asks for (found by failing imports).
      for (u32 attempt = 0; attempt < 8; ++attempt) {
        // A failed probe names one variant, so each round can stub one more file. The loop ends
        // early at success or at an error of another kind.
        ImportRun probe = import_run(import_test_system(), nullptr, paths, nullptr);
        import_free(&probe);
        const std::string head = "shader variant ", tail = " is not cooked";
        if (probe.error.rfind(head, 0) != 0) break;
        // "shader variant a/b.qxa is not cooked" gives "a/b.qxa": head is 15 characters, tail
        // starts at 22, and 22 - 15 = 7 characters are taken.
        std::string path = probe.error.substr(head.size(), probe.error.find(tail) - head.size());
        stub_variant(path);
      }

      import_set_upload(renderer_texture_uploaded);
      ImportRun run = import_run(s, r, paths, frame);
      CK(run.error.empty());
      CK(run.done);
      CK(run.textures.size() == 1);
      for (u32 f = 0; f < 3; ++f) frame(r);
      gpu_wait_idle();
      for (u64 t : run.textures) CK(renderer_find_texture(r, t));
      import_free(&run);
      // The hook is shared by all imports, so it is cleared here; otherwise the next model's
      // probes, which pass no renderer, would run with it installed.
      import_set_upload(nullptr);
    }
    if (system(("rm -rf " + std::string(tmpl)).c_str()) != 0) CK(false);
  });
  EXPECT_EQ(fails, 0);
}
