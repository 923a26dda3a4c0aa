// Materials: creation from a cooked shader, sharing of equal data one frame after the last change,
// copy-on-write, the quality pass, the property setters and the draw templates.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/rendering/rendering.h"
#include "lib/formats/formats_types.h"
#include "renderer_child.h"

#include "material_test_blobs.h"

namespace {

MaterialRasterState opaque_raster() { return MaterialRasterState{GPU_CULL_NONE, 1, 1}; }

RendererState* child_renderer() {
  RendererInitDesc d = {};
  GpuRenderTargetDesc od = {};
  od.name = "material test output";
  od.width = 64;
  od.height = 48;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  od.needs_depth = 1;
  d.output_target = gpu_make_render_target(&od);
  d.output_width = 64;
  d.output_height = 48;
  d.main_pipeline = renderer_child_pipeline(0);
  return renderer_init(&d);
}

void wait_pipelines() {
  for (int spin = 0; spin < 5000 && gpu_pipelines_pending(); spin++) usleep(1000);
}

// Two materials from one shader share one record after a frame without changes; a change through
// one handle copies the record again and the other keeps its words; the quality pass records the
// level once nothing compiles.
TEST(RendererMaterial, SharingAndQuality) {
  int fails = renderer_child([] {
    RendererState* r = child_renderer();
    MaterialTestBlobs blobs;
    const ShaderVariantBlobAsset* v = blobs.variant();
    u64 a = renderer_create_material_from_shader(r, "mat_test", v, builtin_standard_material_shader(), opaque_raster());
    u64 b = renderer_create_material_from_shader(r, "mat_test", v, builtin_standard_material_shader(), opaque_raster());
    CK(a && b && a != b);
    RendererMaterialTables* t = &r->materials;
    CK(t->dirty_count == 2);
    CK(renderer_material_data(r, a) != renderer_material_data(r, b));
    CK(renderer_material_data(r, a)->buffer_view.size == 17);
    CK(renderer_material_data(r, a)->pipeline_index == renderer_material_data(r, b)->pipeline_index);
    renderer_commit_dirty_materials(r);  // changed in the frame just ended: stay pending
    CK(t->dirty_count == 2 && t->map_count == 0);
    renderer_commit_dirty_materials(r);
    CK(t->dirty_count == 0);
    CK(renderer_material_data(r, a) == renderer_material_data(r, b));
    CK(renderer_material_data(r, a)->share_count == 2 && renderer_material_data(r, a)->in_map);
    CK(t->data.count == 1 && t->map_count == 1);
    material_set_float(r, a, "metallic", 0.5f);
    const RendererMaterial* ma = renderer_material_data(r, a);
    const RendererMaterial* mb = renderer_material_data(r, b);
    CK(ma != mb && ma->share_count == 1 && mb->share_count == 1);
    const u32* words = (const u32*)gpu_staged_buffer_ptr(&r->material_buffer);
    f32 fa, fb;
    memcpy(&fa, &words[ma->buffer_view.offset + 4], 4);
    memcpy(&fb, &words[mb->buffer_view.offset + 4], 4);
    CK(fa == 0.5f && fb == 0.0f);
    // Back to equal: shared again after a quiet frame.
    material_set_float(r, a, "metallic", 0.0f);
    renderer_commit_dirty_materials(r);
    renderer_commit_dirty_materials(r);
    CK(renderer_material_data(r, a) == renderer_material_data(r, b) && t->data.count == 1);
    wait_pipelines();
    r->quality_level = RENDERER_QUALITY_LOW;
    renderer_apply_material_quality(r);
    CK(t->resolved_quality == RENDERER_QUALITY_LOW);
    renderer_destroy_material(r, a);
    renderer_destroy_material(r, a);  // stale: nothing
    CK(renderer_material_data(r, b)->share_count == 1 && t->handles.count == 1);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
