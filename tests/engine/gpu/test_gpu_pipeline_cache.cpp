// Pipeline compilation on the "gpu-compile" threads and the pipeline cache file: status and
// collection, the 257th job, destruction while compiling, a forced compile failure; the file read
// by an independent python3 reader, its defects refused, the save batches and a refused rename.
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "gpu_test_util.h"
#include "os/core/os_core.h"
#include "os/system/os_files.h"

namespace {

// Exercises compute pipeline creation, both immediate and on background threads, and the cache
// file that lets a later device start from stored results. The fixture gives each test its own
// data folder and one pipeline description, which is varied to produce distinct cache keys. Tests
// make the device themselves, then poll compile or save state while stepping frames, and judge the
// outcome by status codes, log lines, internal counters and a real dispatch. Shell commands and a
// Python script inspect or damage the file from outside. The last test needs no device and checks
// the driver blob header alone.
std::vector<u32> load_spv(const char* path) {
  std::vector<u32> code(4096);
  FILE* f = fopen(path, "rb");
  // A file that cannot be opened gives zero words, so the caller sees an empty vector instead of
  // an error.
  size_t words = f ? fread(code.data(), 4, code.size(), f) : 0;
  if (f) fclose(f);
  code.resize(words);
  return code;
}

// Returns what the command printed, without trailing newlines. The exit status is dropped, so
// callers that care append "&& echo ok" and compare the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class GpuPipelineCacheTest : public GpuDeviceTest {
 protected:
  std::string data_home;
  // The description keeps a pointer into this vector, so it must stay unchanged while pipelines
  // are being made.
  std::vector<u32> code;
  std::unique_ptr<GpuComputePipelineDesc> cd;

  void SetUp() override {
    GpuDeviceTest::SetUp();
    char tmpl[] = "/tmp/qx_gpu_cache_XXXXXX";
    data_home = mkdtemp(tmpl);
    // Set before a test calls make_device, because the device's cache path is expected under this
    // folder.
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    code = load_spv(qx_src("@QX_BINARY_DIR@/tests/engine/gpu/shaders" "/convention.comp.spv"));
    cd.reset(new GpuComputePipelineDesc());
    memset(cd.get(), 0, sizeof(GpuComputePipelineDesc));
    cd->name = "convention";
    cd->cs_code = code.data();
    cd->cs_code_len = (u32)(code.size() * 4);
    cd->uniform_block_count = 1;
    // The bindings from here on must agree with what dispatch_matches supplies: 8 bytes of
    // uniforms, one buffer read, one buffer written and 8 bytes of root constants.
    cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, 8, 0, 0, 0};
    cd->srv_buffer_count = 1;
    cd->srv_buffers[0] = {GPU_STAGE_COMPUTE, 0, 1, 4, 0};
    cd->uav_buffer_count = 1;
    cd->uav_buffers[0] = {GPU_STAGE_COMPUTE, 1, 0, 4, 0};
    cd->push_constants_size = 8;
    cd->has_srv_heap = 1;
  }
  void TearDown() override {
    GpuDeviceTest::TearDown();
    run("rm -rf '" + data_home + "'");
  }
  // Rebuilds the path independently of the engine; the batch test compares it with the one the
  // device chose.
  std::string cache_path() const {
    char stem[256] = {};
    os_exe_stem(stem, sizeof(stem));
    return data_home + "/" + stem + "/pipeline_cache/vulkan.qxa";
  }
  // Pipelines made with `count` distinct keys (the declared root constants differ).
  std::vector<GpuComputePipeline> make_set(u32 count, u32 async = 0) {
    std::vector<GpuComputePipeline> out;
    for (u32 i = 0; i < count; i++) {
      // Sizes run 8, 12, 16 and so on, so a larger set repeats every key of a smaller one:
      // make_set(4) after make_set(3) adds only the 20-byte key.
      cd->push_constants_size = 8 + 4 * i;
      cd->compile_async = async;
      out.push_back(gpu_make_compute_pipeline(cd.get()));
    }
    // Back to the defaults, so a pipeline made next from the shared description is the plain
    // synchronous one.
    cd->push_constants_size = 8;
    cd->compile_async = 0;
    return out;
  }
  void destroy(const std::vector<GpuComputePipeline>& set) {
    for (GpuComputePipeline p : set) gpu_destroy_compute_pipeline(p);
  }
  void wait_compiled(void) {
    while (gpu_pipelines_pending()) usleep(1000);
  }
  void wait_saved(void) {
    // Steps a frame at each poll, unlike wait_compiled, so that work done at frame boundaries can
    // go forward.
    while (g_gpu->pipeline_cache.write_in_flight) {
      usleep(1000);
      frames(1);
    }
  }
  std::string identity_args(void) {
    const GpuPipelineCacheIdentity& id = g_gpu->pipeline_cache.id;
    char uuid[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last one
    // ends at byte 32, the final byte of the array.
    for (u32 i = 0; i < 16; i++) snprintf(uuid + 2 * i, 3, "%02x", id.uuid[i]);
    return std::to_string(id.vendor_id) + " " + std::to_string(id.device_id) + " " + std::to_string(id.driver_version) + " " + uuid;
  }
};

// The dispatch of the convention program: out[i] = in[i] * 3 + 500.
bool dispatch_matches(GpuComputePipeline p) {
  const u32 n = 64;
  std::vector<u32> input(n);
  for (u32 i = 0; i < n; i++) input[i] = i * 5 + 1;
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = n * 4;
  bd.data = input.data();
  GpuBuffer in = gpu_make_buffer(&bd);
  // The same description is reused for the output, now without initial data and with readback
  // allowed.
  bd.data = nullptr;
  bd.allow_readback = 1;
  GpuBuffer out = gpu_make_buffer(&bd);
  gpu_begin_frame();
  gpu_end_frame();
  gpu_begin_frame();
  gpu_apply_compute_pipeline(p);
  std::unique_ptr<GpuComputeBindings> set(new GpuComputeBindings());
  memset(set.get(), 0, sizeof(GpuComputeBindings));
  set->srv_buffer_count = 1;
  set->srv_buffers[0] = in;
  set->uav_buffer_count = 1;
  set->uav_buffers[0] = out;
  gpu_apply_compute_bindings(set.get());
  const u32 params[2] = {3, n};
  gpu_apply_compute_uniforms(0, params, 8);
  const u32 root[2] = {500, 0};
  gpu_set_root_constants(root, 8);
  gpu_dispatch(1, 1, 1);
  // The read is queued inside the frame, and the fence wait below makes sure the GPU has finished
  // before the result is fetched.
  gpu_queue_buffer_read(out);
  gpu_end_frame();
  gpu_wait_fence(g_gpu->fence_value);
  std::vector<u32> got(n);
  bool ok = gpu_get_buffer_read(out, 0, got.data(), n * 4) == 1;
  // For example, element 2 holds 11 and must come back as 11 * 3 + 500 = 533. A failed read skips
  // the comparison and returns false, but the buffers are still destroyed.
  for (u32 i = 0; ok && i < n; i++) ok = got[i] == input[i] * 3 + 500;
  gpu_destroy_buffer(in);
  gpu_destroy_buffer(out);
  return ok;
}

}  // namespace

TEST_F(GpuPipelineCacheTest, AsyncCompilesOnTwoThreads) {
  ASSERT_TRUE(make_device());
  ASSERT_FALSE(code.empty());
  GpuComputePipeline sync = gpu_make_compute_pipeline(cd.get());
  // Status 1 means ready; 2 covers a failed compile, a destroyed pipeline and the handle 0.
  EXPECT_EQ(gpu_compute_pipeline_status(sync), 1u);
  EXPECT_EQ(gpu_compile_threads_started(), 0u);  // nothing asynchronous yet: no threads
  cd->compile_async = 1;
  GpuComputePipeline a = gpu_make_compute_pipeline(cd.get());
  ASSERT_NE(a, 0u);
  // This reads 1 although two threads exist, as the next line shows: it tells that the threads
  // were started, not how many there are.
  EXPECT_EQ(gpu_compile_threads_started(), 1u);
  EXPECT_EQ(g_gpu->compile->threads[0] != nullptr && g_gpu->compile->threads[1] != nullptr, true);
  wait_compiled();
  EXPECT_EQ(gpu_compute_pipeline_status(a), 1u);
  EXPECT_TRUE(dispatch_matches(a));

  // Destroyed while compiling: released at a harvest, silently.
  size_t lines = log.lines.size();
  GpuComputePipeline gone = gpu_make_compute_pipeline(cd.get());
  gpu_destroy_compute_pipeline(gone);
  // A destroyed pipeline no longer counts as pending, yet its job still holds a slot. That is why
  // the loop below watches `live` and runs frames until the job is collected.
  EXPECT_EQ(gpu_pipelines_pending(), 0u);
  while (g_gpu->compile->live) {
    usleep(1000);
    frames(1);
  }
  EXPECT_EQ(gpu_compute_pipeline_status(gone), 2u);
  for (size_t i = lines; i < log.lines.size(); i++) EXPECT_EQ(log.lines[i].find("pipeline"), std::string::npos) << log.lines[i];

  // With every job slot busy, the next asynchronous pipeline is made at once.
  std::vector<u32> held;
  u32 index;
  while (gpu_compile_job_prepare(&index)) held.push_back(index);
  EXPECT_EQ(held.size(), (size_t)GPU_COMPILE_SLOTS);
  GpuComputePipeline at_once = gpu_make_compute_pipeline(cd.get());
  EXPECT_EQ(gpu_compute_pipeline_status(at_once), 1u);
  // No job will ever finish in these slots, so they are handed back by hand and the live count is
  // reset.
  for (u32 i : held) g_gpu->compile->slots[i].in_use = 0;
  g_gpu->compile->live = 0;
  EXPECT_EQ(gpu_compute_pipeline_status(0), 2u);
  gpu_destroy_compute_pipeline(at_once);
  gpu_destroy_compute_pipeline(a);
  gpu_destroy_compute_pipeline(sync);
  EXPECT_EQ(gpu_compute_pipeline_status(a), 2u);
}

TEST_F(GpuPipelineCacheTest, AsyncFailureLogsOnce) {
  setenv("QX_GPU_FAULT", "vkCreateComputePipelines:1", 1);
  ASSERT_TRUE(make_device());
  cd->compile_async = 1;
  cd->name = "doomed";
  GpuComputePipeline p = gpu_make_compute_pipeline(cd.get());
  // The handle is valid even though the compile will fail; the failure shows only in the status
  // and the log.
  ASSERT_NE(p, 0u);
  wait_compiled();
  EXPECT_EQ(gpu_compute_pipeline_status(p), 2u);
  // More frames must neither change the status nor log the failure a second time.
  frames(2);
  EXPECT_EQ(gpu_compute_pipeline_status(p), 2u);
  EXPECT_EQ(log.count("gpu_make_compute_pipeline: 'doomed' failed to compile"), 1u);
  gpu_begin_frame();
  gpu_apply_compute_pipeline(p);
  gpu_dispatch(1, 1, 1);  // no pipeline: dropped
  gpu_end_frame();
  gpu_destroy_compute_pipeline(p);
}

TEST_F(GpuPipelineCacheTest, FileSavesInBatchesAndReloads) {
  ASSERT_TRUE(make_device());
  EXPECT_TRUE(log.has("vulkan: pipeline cache empty (0 entries)"));
  ASSERT_NE(g_gpu->pipeline_cache.path, nullptr);
  EXPECT_EQ(std::string(g_gpu->pipeline_cache.path), cache_path());
  std::vector<GpuComputePipeline> set = make_set(15);
  frames(3);
  EXPECT_EQ(g_gpu->pipeline_cache.count, 15u);
  EXPECT_EQ(g_gpu->pipeline_cache.write_in_flight, 0u);
  EXPECT_FALSE(os_file_exists(cache_path().c_str()));  // 15 new entries save nothing
  // This set repeats the 15 known keys and adds one of 68 bytes, which brings the count to the 16
  // that start a save.
  std::vector<GpuComputePipeline> more = make_set(16, 1);  // the 16th key is new
  wait_compiled();
  frames(1);
  EXPECT_EQ(g_gpu->pipeline_cache.write_in_flight, 1u);
  wait_saved();
  ASSERT_TRUE(os_file_exists(cache_path().c_str()));
  std::string reader = qx_src("python3 " "@QX_SOURCE_DIR@/tests/engine/gpu" "/pipeline_cache_reader.py ");
  EXPECT_EQ(run(reader + "check '" + cache_path() + "' " + identity_args() + " 16"), "ok");
  std::string defects_dir = data_home + "/defects";
  // The script fills the folder with damaged copies and prints their names one per line; the loop
  // at the end of the test loads each in turn.
  std::string names = run(reader + "defects '" + cache_path() + "' '" + defects_dir + "'");
  destroy(set);
  destroy(more);
  gpu_shutdown();  // nothing unsaved: the file stays as written

  // The same descriptions give the same keys: every pipeline starts from its stored blob, none is
  // new, so no background save follows.
  log.lines.clear();
  ASSERT_TRUE(make_device());
  EXPECT_TRUE(log.has("vulkan: pipeline cache loaded from disk (16 entries)"));
  set = make_set(16);
  // Enough frames for a save to show itself if one were wrongly started.
  frames(20);
  EXPECT_EQ(g_gpu->pipeline_cache.hits, 16u);
  // Entries loaded from disk are counted as hits; `count` covers only those added since the device
  // was made.
  EXPECT_EQ(g_gpu->pipeline_cache.count, 0u);
  EXPECT_EQ(g_gpu->pipeline_cache.write_in_flight, 0u);
  EXPECT_TRUE(dispatch_matches(set[0]));
  destroy(set);
  gpu_shutdown();

  // Each defect of the loader's list loads as an empty cache.
  std::vector<u8> good;
  {
    FILE* f = fopen(cache_path().c_str(), "rb");
    good.resize(1 << 16);
    good.resize(fread(good.data(), 1, good.size(), f));
    fclose(f);
  }
  u32 cases = 0;
  size_t at = 0;
  while (at < names.size()) {
    size_t end = names.find('\n', at);
    // The last name has no newline after it because run strips it, so the end of the string closes
    // it too. With "a\nb" the loop yields "a", then "b", then stops.
    std::string name = names.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? names.size() : end + 1;
    ASSERT_EQ(run("cp '" + defects_dir + "/" + name + "' '" + cache_path() + "' && echo ok"), "ok");
    // Cleared so that the message of the previous case cannot satisfy this one.
    log.lines.clear();
    ASSERT_TRUE(make_device());
    EXPECT_TRUE(log.has("vulkan: pipeline cache empty (0 entries)")) << name;
    gpu_shutdown();
    cases++;
  }
  // Guards against a script that printed nothing, which would let the loop pass without testing a
  // file.
  EXPECT_GE(cases, 20u);
}

TEST_F(GpuPipelineCacheTest, RefusedRenameKeepsTheOldFileAndWarns) {
  ASSERT_TRUE(make_device());
  std::vector<GpuComputePipeline> set = make_set(3);
  // An explicit save writes even three entries; the batch of 16 applies to the background saves.
  gpu_pipeline_cache_save();
  ASSERT_TRUE(os_file_exists(cache_path().c_str()));
  std::string old = run("sha256sum '" + cache_path() + "'");
  std::vector<GpuComputePipeline> more = make_set(4);  // a fourth entry: the next save differs
  // An immutable file cannot be replaced, even by root; without attribute support, a folder
  // standing in the file's place refuses the rename the same way.
  bool immutable = run("chattr +i '" + cache_path() + "' 2>/dev/null && echo ok") == "ok";
  if (!immutable) {
    // The folder holds a file, so it is not empty and cannot be swapped for the new cache file.
    ASSERT_EQ(run("rm -f '" + cache_path() + "' && mkdir '" + cache_path() + "' && touch '" + cache_path() + "/x' && echo ok"), "ok");
  }
  log.lines.clear();
  gpu_pipeline_cache_save();
  EXPECT_EQ(log.count("pipeline cache: could not replace " + cache_path() + "; the next launch compiles what it misses"), 1u);
  std::string dir = cache_path().substr(0, cache_path().rfind('/'));
  EXPECT_EQ(run("ls '" + dir + "' | grep -c tmp"), "0");  // the temporary file is gone
  if (immutable) {
    // Only the immutable case still has the old file to compare; the other one replaced it with a
    // folder.
    EXPECT_EQ(run("sha256sum '" + cache_path() + "'"), old);
    // The attribute must come off, or TearDown could not delete the data folder.
    run("chattr -i '" + cache_path() + "'");
  }
  destroy(set);
  destroy(more);
}

// The driver blob's header check, field by field, against a fixed identity.
TEST(GpuPipelineCacheFormat, DriverBlobHeaderCheck) {
  GpuPipelineCacheIdentity id = {0x10005, 0x2A, 1, {}};
  for (u32 i = 0; i < 16; i++) id.uuid[i] = (u8)(i * 17);
  u8 blob[48] = {};
  // Writes a valid 32-byte header: length, version, vendor, device, then 16 uuid bytes. It runs
  // before each case so that the damage of one does not carry into the next.
  auto fill = [&]() {
    u32 words[4] = {32, 1, id.vendor_id, id.device_id};
    memcpy(blob, words, 16);
    memcpy(blob + 16, id.uuid, 16);
  };
  // Each case overwrites the four bytes at `at` with `value` and passes `size` as the blob length.
  // A stated header length of 48 in a 48-byte blob is accepted, 49 is refused.
  struct Case {
    const char* name;
    u32 at;
    u32 value;
    u64 size;
    bool ok;
  } cases[] = {
      {"good", 0, 32, 48, true},          {"whole blob header", 0, 48, 48, true}, {"header past blob", 0, 49, 48, false},
      {"header below 32", 0, 31, 48, false}, {"blob of 31 bytes", 0, 32, 31, false}, {"version 2", 4, 2, 48, false},
      {"vendor", 8, 0x10DE, 48, false},    {"device", 12, 0x2B, 48, false},      {"uuid", 20, 0xFFFFFFFF, 48, false},
  };
  for (const Case& c : cases) {
    fill();
    memcpy(blob + c.at, &c.value, 4);
    EXPECT_EQ(gpu_vk_cache_blob_check(blob, c.size, &id), c.ok) << c.name;
  }
  EXPECT_FALSE(gpu_vk_cache_blob_check(nullptr, 48, &id));
}
