// The renderer as the upload's receiver: each chunk becomes one u16-indexed submesh.
#include "engine/procgen/pg_internal.h"
#include "engine/rendering/rendering.h"

static_assert(sizeof(PgV2) == sizeof(v2), "uv layout");

static u64 pg_renderer_submit(void* user, const PgUploadChunk* c) {
  SubMeshDesc d = {};
  d.vertex_count = c->vertex_count;
  d.index_count = c->index_count;
  d.index_format = GPU_INDEX_FORMAT_U16;
  d.indices = c->indices;
  d.positions = c->positions;
  d.normals = c->normals;
  d.tangents = c->tangents;
  d.uvs = (const v2*)c->uvs;
  d.colors = c->colors;  // 4 x f32; colors_f16 asks the packer for half floats
  d.colors_f16 = c->colors_f16;
  d.aux = c->aux;
  d.outline_normals = c->outline_normals;
  d.bounds = c->bounds;
  return renderer_upload_submesh((RendererState*)user, &d);
}

PgMeshUpload pg_mesh_upload(RendererState* renderer, PgMesh* mesh, f32 uv_scale) {
  PgUploadSink sink = {&pg_renderer_submit, renderer};
  return pg_mesh_upload_to(&sink, mesh, uv_scale);
}
