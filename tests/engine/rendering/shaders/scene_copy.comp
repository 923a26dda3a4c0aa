#version 450
// Copies every field of _SceneParams, view after view, into a storage buffer at the field's own
// byte offset (880 bytes per view), so the readback shows what the program read where.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"

layout(local_size_x = 1) in;
QX_BUFFER_RW(0) buffer Out { uint words[]; } dst;

void put_u(uint at, uint v) { dst.words[at / 4u] = v; }
void put_f(uint at, float v) { dst.words[at / 4u] = floatBitsToUint(v); }
void put_v3(uint at, vec3 v) { put_f(at, v.x); put_f(at + 4u, v.y); put_f(at + 8u, v.z); }
void put_v4(uint at, vec4 v) { put_f(at, v.x); put_f(at + 4u, v.y); put_f(at + 8u, v.z); put_f(at + 12u, v.w); }
void put_m4(uint at, mat4 m) { for (uint c = 0u; c < 4u; c++) put_v4(at + 16u * c, m[c]); }

#define COPY_VIEW(S, B)                                                                      \
  put_m4(B + 0u, S.view_proj); put_m4(B + 64u, S.view); put_m4(B + 128u, S.view_proj_unjittered); \
  put_m4(B + 192u, S.prev_view_proj); put_v3(B + 256u, S.camera_pos); put_f(B + 268u, S.time);   \
  put_u(B + 272u, S.scene_color_idx); put_u(B + 276u, S.scene_depth_idx);                       \
  put_u(B + 280u, S.xform_count); put_u(B + 284u, S.bone_cur_base);                               \
  put_u(B + 288u, S.bone_prev_base); put_u(B + 292u, S.bs_weights_cur_base);                     \
  put_u(B + 296u, S.bs_weights_prev_base); put_f(B + 300u, S.texture_lod_bias);                  \
  put_f(B + 304u, S.pre_exposure); put_u(B + 308u, S.render_width);                               \
  put_u(B + 312u, S.render_height); put_f(B + 316u, S.near_plane); put_f(B + 320u, S.far_plane); \
  put_u(B + 324u, S.sample_count); put_u(B + 328u, S.view_flags); put_u(B + 332u, S.view_mode);  \
  put_f(B + 336u, S.prev_time); put_u(B + 340u, S._st_pad0); put_u(B + 344u, S._st_pad1);        \
  put_u(B + 348u, S._st_pad2); put_v4(B + 352u, S.lod_origin);                                   \
  put_m4(B + 368u, S.inv_view_proj_rot); put_m4(B + 432u, S.volume_view_proj_rot);                \
  for (uint i = 0u; i < 4u; i++) {                                                               \
    put_v3(B + 496u + 32u * i, S.lights.directional[i].direction);                               \
    put_f(B + 508u + 32u * i, S.lights.directional[i]._dl_pad0);                                 \
    put_v3(B + 512u + 32u * i, S.lights.directional[i].color);                                   \
    put_f(B + 524u + 32u * i, S.lights.directional[i].intensity);                                \
  }                                                                                              \
  put_v3(B + 624u, S.lights.ambient); put_f(B + 636u, S.lights.ambient_intensity);               \
  put_u(B + 640u, S.lights.directional_count); put_u(B + 644u, S.lights._lp_pad0);               \
  put_m4(B + 656u, S.projection_override.view_proj);                                             \
  put_m4(B + 720u, S.projection_override.view_proj_unjittered);                                  \
  put_m4(B + 784u, S.projection_override.prev_view_proj);                                        \
  put_v4(B + 848u, S.projection_override.band); put_v4(B + 864u, S.projection_override.remap);

void main() {
#ifdef QX_SCENE_VIEW_COUNT
  for (uint v = 0u; v < uint(QX_SCENE_VIEW_COUNT); v++) { COPY_VIEW(qx_scene_views.views[v], 880u * v) }
#else
  COPY_VIEW(qx_scene, 0u)
#endif
}
