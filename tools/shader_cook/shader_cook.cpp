// The shader cook tool: reads a variant's compiled programs and writes its cooked variant blob
// (programs with reflected binding tables) under "<out>/cooked/shaders/", named by the shader and
// the FNV-1a 64 hash of its sorted keywords; with --material, also the shader's material property
// layout from the program text's "@material" lines as "<out>/cooked/shaders/<name>_material.qxa".
//
//   qx_shader_cook --name N --out-dir D [--vs F] [--fs F] [--cs F] [--source F]...
//                  [--keywords K...] [--material] [--stamp F]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_callbacks.h"
#include "engine/assets/asset_cooked_paths.h"

namespace {

// Appends to `out` without clearing it. An empty file still returns true and adds nothing, so main
// then treats that stage as not given.
bool read_file(const std::string& path, std::vector<u8>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  u8 buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(f);
  return true;
}

void make_dirs(const std::string& path) {
  // The search starts at index 1 so an absolute path's leading slash doesn't yield an empty name.
  // "out/cooked/a.qxa" makes "out", then "out/cooked"; the last component is left for the file.
  // mkdir results are ignored because existing directories fail too, and a directory that is
  // really missing makes the later fopen fail.
  for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; at++) mkdir(path.substr(0, at).c_str(), 0755);
}

// Writes through a temporary file renamed into place.
bool write_file(const std::string& path, const void* data, size_t size) {
  make_dirs(path);
  // The temporary name stays in the target's own directory, since rename can't move a file across
  // filesystems.
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  // fclose flushes buffered bytes, so a full disk may only show up here. `&=` doesn't
  // short-circuit, so the file is closed even after a short write.
  ok &= fclose(f) == 0;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

int fail(const char* what, const std::string& detail) {
  fprintf(stderr, "qx_shader_cook: %s %s\n", what, detail.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name, out_dir, stamp, stage_files[3];
  std::vector<std::string> sources, keywords;
  bool material = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Consumes the following argument. At the end of the line it gives an empty string, which the
    // check below rejects for --name and --out-dir and which reads as "not given" for a stage or
    // the stamp.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--name") name = next();
    else if (a == "--out-dir") out_dir = next();
    else if (a == "--stamp") stamp = next();
    else if (a == "--vs") stage_files[0] = next();
    else if (a == "--fs") stage_files[1] = next();
    else if (a == "--cs") stage_files[2] = next();
    else if (a == "--source") sources.push_back(next());
    else if (a == "--material") material = true;
    else if (a == "--keywords") {
      while (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0) keywords.push_back(argv[++i]);
    } else return fail("unknown argument", a);
  }
  if (name.empty() || out_dir.empty()) return fail("needs", "--name and --out-dir");
  // Cook results are allocated from this arena, so it must outlive the writes below.
  Arena* arena = arena_create(1ull << 30, 0);
  Allocator a;
  arena_allocator(&a, arena);
  std::vector<u8> code[3];
  for (u32 s = 0; s < 3; s++)
    if (!stage_files[s].empty() && !read_file(stage_files[s], &code[s])) return fail("cannot read", stage_files[s]);
  std::string text;
  // The added newline keeps a source without a final line break from running into the next one's
  // first line.
  for (const std::string& src : sources) {
    std::vector<u8> bytes;
    if (!read_file(src, &bytes)) return fail("cannot read", src);
    text.append(bytes.begin(), bytes.end());
    text.push_back('\n');
  }
  // `d` points at this array, so it must stay in scope until the cook call returns.
  ShaderCookSampler samplers[16];
  ShaderVariantCookDesc d = {};
  d.samplers = samplers;
  d.sampler_count = shader_cook_samplers(text.data(), text.size(), samplers, 16, &a);
  d.vs_spirv = code[0].empty() ? nullptr : (const u32*)code[0].data(), d.vs_size = (u32)code[0].size();
  d.fs_spirv = code[1].empty() ? nullptr : (const u32*)code[1].data(), d.fs_size = (u32)code[1].size();
  d.cs_spirv = code[2].empty() ? nullptr : (const u32*)code[2].data(), d.cs_size = (u32)code[2].size();
  u32 size = 0;
  void* blob = shader_variant_cook(&d, &a, &size);
  if (!blob) return fail("cannot cook", name);
  // Sorting comes before hashing so "B A" and "A B" name the same blob. `list` borrows pointers
  // into `keywords`, which must not change until the hash is taken.
  std::sort(keywords.begin(), keywords.end());
  std::vector<const char*> list;
  for (const std::string& k : keywords) list.push_back(k.c_str());
  u64 hash = shader_keywords_hash(list.data(), (u32)list.size());
  std::string path = out_dir + "/" + shader_asset_path(name.c_str(), hash, &a);
  if (!write_file(path, blob, size)) return fail("cannot write", path);
  if (material) {
    u32 msize = 0;
    void* m = material_shader_cook(text.data(), text.size(), name.c_str(), &a, &msize);
    if (!m) return fail("bad @material lines in", name);
    std::string mpath = out_dir + "/cooked/shaders/" + name + "_material.qxa";
    if (!write_file(mpath, m, msize)) return fail("cannot write", mpath);
  }
  // Written last, so a failed cook or write returns before touching the stamp. It holds only the
  // variant blob's path, even with --material.
  if (!stamp.empty()) {
    std::string line = path + "\n";
    if (!write_file(stamp, line.data(), line.size())) return fail("cannot write", stamp);
  }
  arena_destroy(arena);
  return 0;
}
