#version 450
// Depth of field tile lists. A tile joins the blur list when its distance to the nearest blurred
// tile is at most `threshold` tiles, else the copy list. Buffers (u32 words): rows, two per tile
// row {blur count, blur start}; info: [0] blur total, [1] copy total, [2..4] the blur dispatch
// (blur total, 1, 1) at byte 8, [5..7] the copy dispatch at byte 20, [8..10] the downsample
// dispatch at byte 32 (the blur total again), [11] the tile count; tile list: two words per entry
// {x | y << 16, 0}, blur entries from the front in row-major order, copy entries from the back
// (the first copy tile last).
// DOF_LIST_COUNT (64 threads, one per row): the row's blur count. DOF_LIST_PREFIX (one thread):
// the row starts and the info words. DOF_LIST_SCATTER (64 threads, one per row): the entries.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

#ifdef DOF_LIST_PREFIX
layout(local_size_x = 1) in;
#else
layout(local_size_x = 64) in;
#endif

QX_UNIFORM(0) uniform _DofListParams {
  uint columns, rows, threshold, radius;
} params;

QX_STORAGE_IMAGE(0, r32f) uniform readonly image2D tile_dist;
QX_BUFFER_RW(0) buffer DofListRows { uint row_words[]; };
QX_BUFFER_RW(1) buffer DofListInfo { uint info[]; };
QX_BUFFER_RW(2) buffer DofTileList { uint list[]; };

bool blurred(int x, int y) { return imageLoad(tile_dist, ivec2(x, y)).x <= float(params.threshold); }

void main() {
#ifdef DOF_LIST_PREFIX
  uint start = 0u;
  for (uint y = 0u; y < params.rows; y++) {
    row_words[y * 2u + 1u] = start;
    start += row_words[y * 2u];
  }
  uint total = params.columns * params.rows;
  info[0] = start;
  info[1] = total - start;
  info[2] = start, info[3] = 1u, info[4] = 1u;
  info[5] = total - start, info[6] = 1u, info[7] = 1u;
  info[8] = start, info[9] = 1u, info[10] = 1u;
  info[11] = total;
#else
  uint y = gl_GlobalInvocationID.x;
  if (y >= params.rows) return;
#ifdef DOF_LIST_COUNT
  uint n = 0u;
  for (uint x = 0u; x < params.columns; x++) n += blurred(int(x), int(y)) ? 1u : 0u;
  row_words[y * 2u] = n;
#else
  uint total = params.columns * params.rows;
  uint blur_at = row_words[y * 2u + 1u];
  uint copy_at = y * params.columns - blur_at;  // copy tiles in the rows above
  for (uint x = 0u; x < params.columns; x++) {
    uint entry = x | (y << 16);
    if (blurred(int(x), int(y))) {
      list[blur_at * 2u] = entry, list[blur_at * 2u + 1u] = 0u;
      blur_at++;
    } else {
      uint slot = total - 1u - copy_at;
      list[slot * 2u] = entry, list[slot * 2u + 1u] = 0u;
      copy_at++;
    }
  }
#endif
#endif
}
