// The console command `import_model_file`: a model and its side files imported while the table
// runs (headless, on one and two lanes), the finished model spawned at the table's centre under
// its file name and kept; refusals and failed imports logged and freed.
#include "tabletop/app/tt_app.h"
#include "tabletop/app/tt_import_command.h"
#include "engine/commands/commands_registry.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/host/host_args.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"
#include "tt_app_harness.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

struct ImportLog {
  std::mutex lock;
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ImportLog* self = (ImportLog*)user;
    std::lock_guard<std::mutex> g(self->lock);
    self->lines.push_back(std::string(r->message, r->message_len));
  }
  ImportLog() { os_log_set_sink(sink, this); }
  ~ImportLog() { os_log_set_sink(nullptr, nullptr); }
  u32 count(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    u32 n = 0;
    for (const std::string& l : lines) n += l == text;
    return n;
  }
  bool has_prefix(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    for (const std::string& l : lines)
      if (l.rfind(text, 0) == 0) return true;
    return false;
  }
};

void set_import_args() {
  static const char* args[] = {"pellimore", "--no-gpu"};
  qx_args_set(2, (char**)args);
}

u32 queue(const std::string& line) { return qx_command_queue_line(line.c_str(), (u32)line.size()); }

const std::string kData = std::string(QX_SOURCE_DIR) + "/tests/data/gltf/";

// Writes a stand-in at `path` (folders made) for a shader variant the project cooks but these
// tests do not.
void write_variant_stub(const std::string& path) {
  for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
  std::string bytes(64, 0);
  BlobAssetHeader h{};
  blob_header_fill(&h, "ShaderStub", 64);
  memcpy(bytes.data(), &h, sizeof(h));
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Runs the table with one import of the box until no uncooked shader variant fails it, writing a
// stand-in for each one named (in the working folder). The runs take 600 frames: the import works
// on worker threads, which a loaded machine gives little time per frame.
void stub_variants(const std::string& model) {
  const std::string head = "model import: BoxTextured.glb failed: shader variant ";
  const std::string hint = " is not cooked: set runtime_model_import in qxproject.qxt and cook";
  for (u32 attempt = 0; attempt < 8; ++attempt) {
    ImportLog log;
    tt_test::AppRun run;
    InputEvents events = {};
    QxCommandContext cc = {&events, 0, 1280, 720, 1};
    tt_test::run_app(&run, 1, 600, 1.0f / 60.0f, [&](u32 frame) {
      if (frame != 0) return;
      queue("import_model_file " + model);
      qx_command_drain(&cc);
    }, nullptr);
    std::string variant;
    for (const std::string& l : log.lines)
      if (l.rfind(head, 0) == 0 && l.find(hint) != std::string::npos)
        variant = l.substr(head.size(), l.find(hint) - head.size());
    if (variant.empty()) return;
    write_variant_stub(variant);
  }
}

}  // namespace

TEST(TtImportCommand, ImportsSpawnsAndFreesFailures) {
  char dir[] = "/tmp/tt_import_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir), 0);  // the stand-in shader variants go under this folder's cooked/
  const std::string fbx = std::string(dir) + "/model.fbx";
  FILE* f = fopen(fbx.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("Kaydara FBX Binary", f);
  fclose(f);
  // The program's type table, as start-up registers it: model blobs load only against their layouts.
  type_table_reset();
  tt_app_register_types();
  type_table_finalize();
  set_import_args();
  stub_variants(kData + "BoxTexturedBinary/BoxTextured.glb");
  for (u32 lanes : {1u, 2u}) {
    SCOPED_TRACE(lanes);
    set_import_args();
    ImportLog log;
    tt_test::AppRun run;
    InputEvents events = {};
    QxCommandContext cc = {&events, 0, 1280, 720, 1};
    u32 glb = 0, gltf = 0, missing_side = 0, refused = 0, none = 0, absent = 0;
    TtImportStatus done = {};
    u64 model = 0;
    const u32 failed_before = tt_import_command_status().failed;
    tt_test::run_app(&run, lanes, 600, 1.0f / 60.0f, [&](u32 frame) {
      if (frame != 0) return;
      glb = queue("import_model_file " + kData + "BoxTexturedBinary/BoxTextured.glb");
      gltf = queue("import_model_file \"" + kData + "BoxTextured/BoxTextured.gltf\" " + kData +
                   "BoxTextured/BoxTextured0.bin " + kData + "BoxTextured/CesiumLogoFlat.png");
      missing_side = queue("import_model_file " + kData + "BoxTextured/BoxTextured.gltf");
      refused = queue("import_model_file " + fbx);
      none = queue("import_model_file");
      absent = queue("import_model_file " + std::string(dir) + "/absent.glb");
      qx_command_drain(&cc);
    }, [&](u32 frame) {
      if (frame != 599) return;
      done = tt_import_command_status();
      model = done.last_finished ? model_import_result(done.last_finished) : 0;
    });
    QxCommandResult r;
    ASSERT_TRUE(qx_command_result(glb, &r));
    EXPECT_EQ(r.ok, 1);
    ASSERT_TRUE(qx_command_result(gltf, &r));
    EXPECT_EQ(r.ok, 1);
    ASSERT_TRUE(qx_command_result(missing_side, &r));
    EXPECT_EQ(r.ok, 1);  // begins; the job fails once it parses the document
    ASSERT_TRUE(qx_command_result(refused, &r));
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(std::string(r.message).rfind("model import: model.fbx failed: ", 0), 0u) << r.message;
    ASSERT_TRUE(qx_command_result(none, &r));
    EXPECT_EQ(r.ok, 0);
    EXPECT_STREQ(r.message, "import_model_file: expected a model file and its side files");
    ASSERT_TRUE(qx_command_result(absent, &r));
    EXPECT_EQ(r.ok, 0);
    EXPECT_STREQ(r.message, "import_model_file: no file 'absent.glb'");

    // Both forms of the box finished and stand on the table; the failures were freed.
    EXPECT_EQ(done.running, 0u);
    EXPECT_EQ(done.finished, 2u);
    EXPECT_NE(done.last_entity, 0u);
    EXPECT_NE(model, 0u);
    EXPECT_EQ(done.failed - failed_before, 2u);
    EXPECT_EQ(log.count("model import: BoxTextured.glb done (1 parts)"), 1u);
    EXPECT_EQ(log.count("model import: BoxTextured.gltf done (1 parts)"), 1u);
    EXPECT_EQ(log.count("model import: BoxTextured.gltf failed: missing file 'BoxTextured0.bin': drop it together "
                        "with the model"),
              1u);
    // Shut-down freed the finished imports with their models.
    EXPECT_EQ(tt_import_command_status().finished, 0u);
  }
  ASSERT_EQ(chdir(cwd), 0);
  std::string clean = std::string("rm -rf '") + dir + "'";
  EXPECT_EQ(system(clean.c_str()), 0);
}
