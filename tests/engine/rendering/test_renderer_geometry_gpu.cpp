// The packed-vertex include on lavapipe: submeshes of every layout uploaded through a renderer
// are flushed, a compute program decodes each vertex from the pool's vertex buffer, and every
// field equals the layout's inverse computed here from the same words; the validation layer stays
// silent.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "os/core/os_thread_context.h"
#include "renderer_child.h"

namespace {

// Returns the whole file as bytes, or an empty vector if it can't be opened; the caller checks for
// empty before it builds a pipeline from it.
std::vector<u8> read_spv(const char* name) {
  std::string path = std::string(QX_RENDER_TEST_SHADER_DIR) + "/" + name;
  FILE* f = fopen(path.c_str(), "rb");
  std::vector<u8> out;
  if (!f) return out;
  u8 buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// The layout's inverse on the CPU: 30 values per vertex in the program's output order.
void inverse(const u32* w, const GeometryRange& L, f32* o) {
  // The casts through u16 and i16 drop the higher bits and restore the sign: 0xFFFF becomes -1,
  // not 65535.
  auto snorm16 = [](u32 x, u32 off) { return (f32)(i16)(u16)(x >> off) / 32767.0f; };
  // The code 512 decodes to exactly 0. Code 0 would give -512 / 511.5, just below -1, so the
  // result is clamped.
  auto field10 = [](u32 x, u32 off) {
    f32 v = ((f32)((x >> off) & 0x3FF) - 512.0f) / 511.5f;
    return v < -1 ? -1.0f : (v > 1 ? 1.0f : v);
  };
  // Octahedral decode. A negative z means the point lies in the folded lower half, so x and y are
  // unfolded before normalizing: (0.75, 0.5) has z = -0.25 and becomes (0.5, 0.25, -0.25).
  auto oct = [](f32 u, f32 v, f32* n) {
    f32 x = u, y = v, z = 1.0f - fabsf(u) - fabsf(v);
    if (z < 0) {
      x = (1.0f - fabsf(v)) * (u >= 0 ? 1.0f : -1.0f);
      y = (1.0f - fabsf(u)) * (v >= 0 ? 1.0f : -1.0f);
    }
    f32 l = sqrtf(x * x + y * y + z * z);
    n[0] = x / l, n[1] = y / l, n[2] = z / l;
  };
  const f32* mn = &L.bounds.min.x;
  f32 ext[3] = {L.bounds.max.x - mn[0], L.bounds.max.y - mn[1], L.bounds.max.z - mn[2]};
  // A flat axis gets an extent of 1e-6 instead of 0. The job records below apply the same floor,
  // so both decoders scale alike.
  for (u32 k = 0; k < 3; k++) ext[k] = ext[k] >= 1e-6f ? ext[k] : 1e-6f;
  o[0] = mn[0] + (f32)(w[0] & 0xFFFF) / 65535.0f * ext[0];
  o[1] = mn[1] + (f32)(w[0] >> 16) / 65535.0f * ext[1];
  o[2] = mn[2] + (f32)(w[1] & 0xFFFF) / 65535.0f * ext[2];
  // The normal straddles two words: 16 bits from the top of word 1, then 10 bits from the bottom
  // of word 2.
  oct(snorm16(w[1], 16), field10(w[2], 0), o + 3);
  // Tangent z is rebuilt from unit length. Rounding can push tx² + ty² a little past 1, and the
  // max with 0 keeps sqrtf from returning NaN. Bit 30 holds the sign of z and bit 31 that of w, a
  // set bit meaning positive.
  f32 tx = field10(w[2], 10), ty = field10(w[2], 20), tz = sqrtf(fmaxf(0.0f, 1 - tx * tx - ty * ty));
  o[6] = tx, o[7] = ty, o[8] = (w[2] >> 30 & 1) ? tz : -tz, o[9] = (w[2] >> 31) ? 1.0f : -1.0f;
  o[10] = L.uv_min[0] + (f32)(w[3] & 0xFFFF) / 65535.0f * L.uv_extent[0];
  o[11] = L.uv_min[1] + (f32)(w[3] >> 16) / 65535.0f * L.uv_extent[1];
  u32 k = 4;
  o[12] = o[13] = 0;
  // uv1 has no stored minimum or extent, so it can only represent values from 0 to 1.
  if (L.has_uv1) o[12] = (f32)(w[k] & 0xFFFF) / 65535.0f, o[13] = (f32)(w[k] >> 16) / 65535.0f, k++;
  for (u32 c = 0; c < 4; c++) o[14 + c] = 1.0f;
  // Rebias of the exponent from 15 to 127 is the +112: 0x3C00 has e = 15, which becomes 127 and
  // gives 1.0. A zero exponent yields a signed zero, so half denormals are flushed; exponent 31
  // keeps infinity and NaN.
  auto half = [](u32 h) {
    u32 s = (h & 0x8000) << 16, e = (h >> 10) & 0x1F, m = h & 0x3FF;
    u32 bits = e == 0 ? s : (e == 31 ? s | 0x7F800000 | m << 13 : s | (e + 112) << 23 | m << 13);
    f32 f;
    memcpy(&f, &bits, 4);
    return f;
  };
  if (L.has_colors) {
    if (L.colors_f16) {
      o[14] = half(w[k] & 0xFFFF), o[15] = half(w[k] >> 16), o[16] = half(w[k + 1] & 0xFFFF), o[17] = half(w[k + 1] >> 16);
      k += 2;
    } else {
      for (u32 c = 0; c < 4; c++) o[14 + c] = (f32)(w[k] >> (8 * c) & 0xFF) / 255.0f;
      k++;
    }
  }
  u32 aux = L.has_aux ? w[k++] : 0;
  // The aux bits are copied, not converted, so the comparison has to look at bits as well.
  memcpy(o + 18, &aux, 4);
  if (L.has_outline_normals) oct(snorm16(w[k], 0), snorm16(w[k], 16), o + 19), k++;
  else o[19] = o[3], o[20] = o[4], o[21] = o[5];
  u32 j[4] = {};
  f32 wt[4] = {};
  if (L.joint_index_bits) {
    // 16-bit joints take two words and 8-bit joints one; the weights always sit in the word after
    // them.
    if (L.joint_index_bits == 16) j[0] = w[k] & 0xFFFF, j[1] = w[k] >> 16, j[2] = w[k + 1] & 0xFFFF, j[3] = w[k + 1] >> 16, k += 2;
    else for (u32 c = 0; c < 4; c++) j[c] = w[k] >> (8 * c) & 0xFF;
    if (L.joint_index_bits != 16) k++;
    for (u32 c = 0; c < 4; c++) wt[c] = (f32)(w[k] >> (8 * c) & 0xFF) / 255.0f;
  }
  memcpy(o + 22, j, 16);
  memcpy(o + 26, wt, 16);
}

TEST(RendererGeometryGpu, IncludeDecodesEveryLayout) {
  int fails = renderer_child([] {
    ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    std::vector<u8> code = read_spv("geometry_unpack.comp.spv");
    CK(!code.empty());
    RendererInitDesc d = {};
    d.output_width = 64, d.output_height = 48;
    RendererState* r = renderer_init(&d);
    std::mt19937 rng(7);
    std::uniform_real_distribution<f32> uni(-1, 1);
    const u32 vc = 40;
    std::vector<v3> pos(vc), nrm(vc), onr(vc);
    std::vector<v4> tan(vc), col(vc), wts(vc);
    std::vector<v2> uv(vc), uv1(vc);
    std::vector<u32> aux(vc);
    std::vector<u16> j8(4 * vc), j16(4 * vc), idx(3 * (vc - 2));
    for (u32 i = 0; i < vc; i++) {
      // The three axes get very different extents, so a mixed-up axis or scale shows.
      pos[i] = v3{uni(rng) * 3, uni(rng), uni(rng) * 0.01f};
      nrm[i] = v3{uni(rng), uni(rng), uni(rng)};
      onr[i] = v3{uni(rng), uni(rng), uni(rng)};
      f32 a = uni(rng) * 3.14159f;
      // The layout keeps one bit each for tangent z and w, so random values here exercise both
      // signs.
      tan[i] = v4{cosf(a) * 0.8f, sinf(a) * 0.8f, uni(rng), uni(rng)};
      // Red and green leave the 0 to 1 range, which half-float colors can hold and byte colors
      // can't.
      col[i] = v4{uni(rng) * 2, uni(rng) + 1, 0.5f, 1};
      wts[i] = v4{fabsf(uni(rng)), fabsf(uni(rng)), 0, fabsf(uni(rng))};
      uv[i] = v2{uni(rng) * 4, uni(rng)};
      uv1[i] = v2{(uni(rng) + 1) / 2, (uni(rng) + 1) / 2};
      aux[i] = rng();
      for (u32 c = 0; c < 4; c++) j8[4 * i + c] = (u16)(rng() % 256), j16[4 * i + c] = (u16)rng();
    }
    for (u32 i = 0; i + 2 < vc; i++) idx[3 * i] = (u16)i, idx[3 * i + 1] = (u16)(i + 1), idx[3 * i + 2] = (u16)(i + 2);
    std::vector<u64> handles;
    // `combo` is read as mixed-radix digits, 2·2·2·3·2·2 = 96. For example 13 gives tangents, no
    // uvs, uv1, byte colors, no aux and no outline normals; 13 % 3 = 1 then picks the `j8` joints.
    for (u32 combo = 0; combo < 96; combo++) {
      u32 c = combo;
      SubMeshDesc s = {};
      s.vertex_count = vc, s.index_count = (u32)idx.size(), s.indices = idx.data(), s.positions = pos.data(), s.normals = nrm.data();
      if (c % 2) s.tangents = tan.data();
      c /= 2;
      if (c % 2) s.uvs = uv.data();
      c /= 2;
      if (c % 2) s.uvs1 = uv1.data();
      c /= 2;
      if (c % 3) s.colors = col.data(), s.colors_f16 = c % 3 == 2;
      c /= 3;
      if (c % 2) s.aux = aux.data();
      c /= 2;
      if (c % 2) s.outline_normals = onr.data();
      c /= 2;  // 0..1 left: joints none/8/16 by combo parity of a further third
      u32 jn = combo % 3;
      // No index width is set here: the two arrays differ only in range, `j8` staying below 256
      // and `j16` using all 16 bits.
      if (jn) s.joint_indices = jn == 2 ? j16.data() : j8.data(), s.joint_weights = wts.data();
      handles.push_back(renderer_upload_submesh(r, &s));
    }
    geometry_pool_retire(r->geometry, gpu_get_frame_index());  // flushes both buffers
    // One job per vertex: its submesh's layout and first word.
    std::vector<u32> jobs = {0};
    std::vector<const RendererSubmesh*> of;
    std::vector<u32> strides;
    for (u64 h : handles) {
      const RendererSubmesh* s = renderer_get_submesh(r, h);
      strides.push_back(s->range.vertex_stride);
      for (u32 v = 0; v < s->range.vertex_count; v++) {
        const GeometryRange& L = s->range;
        // The record is 20 words: seven layout values, bounds minimum at 7, extent at 10, first
        // word at 13, uv minimum at 14, uv extent at 16, and two zeros. The shader has to read the
        // same positions.
        u32 rec[20] = {L.vertex_stride, L.joint_index_bits, L.has_uv1, L.has_colors, L.colors_f16, L.has_aux, L.has_outline_normals};
        f32 mn[3] = {L.bounds.min.x, L.bounds.min.y, L.bounds.min.z};
        f32 ex[3] = {L.bounds.max.x - mn[0], L.bounds.max.y - mn[1], L.bounds.max.z - mn[2]};
        for (u32 k = 0; k < 3; k++) ex[k] = ex[k] >= 1e-6f ? ex[k] : 1e-6f;
        memcpy(rec + 7, mn, 12), memcpy(rec + 10, ex, 12);
        rec[13] = L.vertex_range.offset + v * L.vertex_stride;
        memcpy(rec + 14, L.uv_min, 8), memcpy(rec + 16, L.uv_extent, 8);
        jobs.insert(jobs.end(), rec, rec + 20);
        of.push_back(s);
      }
    }
    const u32 n = (u32)of.size();
    jobs[0] = n;
    std::sort(strides.begin(), strides.end());
    // With no optional part a vertex is 4 words. The largest adds uv1 1, half colors 2, aux 1,
    // outline normal 1, 16-bit joints 2 and weights 1, which makes 12; combo 92 reaches it.
    CK(strides.front() == 4 && strides.back() == 12);
    GpuBufferDesc jd = {};
    jd.type = GPU_BUFFER_STORAGE;
    jd.usage = GPU_USAGE_STATIC;
    jd.size = (u32)jobs.size() * 4;
    jd.stride = 4;
    jd.data = jobs.data();
    jd.label = "geometry jobs";
    GpuBuffer jb = gpu_make_buffer(&jd);
    GpuBufferDesc od = {};
    od.type = GPU_BUFFER_STORAGE;
    od.usage = GPU_USAGE_GPU_WRITE;
    // Each vertex gets 32 output words, of which the comparison reads the first 30.
    od.size = n * 128;
    od.stride = 4;
    od.allow_readback = 1;
    od.label = "geometry decoded";
    GpuBuffer ob = gpu_make_buffer(&od);
    GpuComputePipelineDesc* cd = new GpuComputePipelineDesc();
    memset(cd, 0, sizeof(*cd));
    cd->name = "geometry_unpack";
    cd->cs_code = code.data();
    cd->cs_code_len = (u32)code.size();
    cd->srv_buffer_count = 2;
    cd->srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 4, 0};
    cd->srv_buffers[1] = {GPU_STAGE_COMPUTE, 1, 1, 4, 0};
    cd->uav_buffer_count = 1;
    cd->uav_buffers[0] = {GPU_STAGE_COMPUTE, 0, 0, 4, 0};
    cd->thread_group_x = 64, cd->thread_group_y = cd->thread_group_z = 1;
    GpuComputePipeline p = gpu_make_compute_pipeline(cd);
    delete cd;
    CK(p != 0);
    gpu_begin_frame();
    gpu_apply_compute_pipeline(p);
    GpuComputeBindings* set = new GpuComputeBindings();
    memset(set, 0, sizeof(*set));
    set->srv_buffer_count = 2;
    // The order matches the pipeline's `srv_buffers`: pool vertices first, then jobs.
    set->srv_buffers[0] = r->geometry->vertices.device_buffer;
    set->srv_buffers[1] = jb;
    set->uav_buffer_count = 1;
    set->uav_buffers[0] = ob;
    gpu_apply_compute_bindings(set);
    delete set;
    // Rounds up to whole groups of 64; 96 submeshes of 40 vertices are 3840 jobs, so 60 groups.
    gpu_dispatch((n + 63) / 64, 1, 1);
    gpu_queue_buffer_read(ob);
    gpu_end_frame();
    // The readback is queued within the frame, so the GPU must finish before the result is
    // fetched.
    gpu_wait_idle();
    std::vector<f32> got(n * 32);
    CK(gpu_get_buffer_read(ob, 0, got.data(), n * 128) == 1);
    const u32* words = (const u32*)gpu_staged_buffer_ptr(&r->geometry->vertices);
    u32 bad = 0;
    f32 worst = 0;
    for (u32 i = 0; i < n; i++) {
      const GeometryRange& L = of[i]->range;
      f32 want[30];
      // Job i starts after the count word at 1 + 20 * i, and its word 13 is the vertex's first
      // word in the pool.
      inverse(words + jobs[1 + 20 * i + 13], L, want);
      for (u32 k = 0; k < 30; k++) {
        f32 g = got[32 * i + k];
        // Aux and joint indices are integers held in float slots. As floats they could be NaN or
        // tiny denormals, so their bits are compared.
        bool exact = k == 18 || (k >= 22 && k < 26);
        u32 gb, wb;
        memcpy(&gb, &g, 4), memcpy(&wb, &want[k], 4);
        // The error is relative above magnitude 1 and absolute below it, so values near zero don't
        // inflate it.
        f32 err = exact ? (gb == wb ? 0.0f : 1.0f) : fabsf(g - want[k]) / fmaxf(1.0f, fabsf(want[k]));
        worst = err > worst ? err : worst;
        // `bad` counts each field over the limit, but only the first ten are printed.
        if (err > 2e-6f && bad++ < 10) fprintf(stderr, "vertex %u field %u: gpu %.9g, cpu %.9g\n", i, k, g, want[k]);
      }
    }
    CK(bad == 0);
    fprintf(stderr, "decoded %u vertices of %zu submeshes, worst relative difference %g\n", n, handles.size(), worst);
    gpu_destroy_compute_pipeline(p);
    gpu_destroy_buffer(jb);
    gpu_destroy_buffer(ob);
    // `ctx` is local to this lambda, so the thread must stop pointing at it before it returns.
    tctx_set_current(nullptr);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
