// A clip that never becomes playable is reported once, not on every tick: a missing file, and a
// clip asset that loads but holds no audio, each logged once over a second of ticks.
#include <gtest/gtest.h>

#include "asset_test_util.h"
#include "engine/audio/audio_system.h"
#include "engine/audio/audio_test_util.h"
#include "engine/assets/asset_paths.h"
#include "lib/formats/formats_types.h"
#include "os/audio/os_audio.h"

TEST(AudioSources, AClipThatNeverPlaysIsReportedOncePerSourceAndState) {
  setenv("QX_AUDIO", "null", 1);
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* builtin = reflect_builtin_types(&n);
  type_table_register(builtin, n);
  asset_register_reflect_types();
  type_table_finalize();
  {
    TempCwd cwd;
    write_file("cooked/sfx/empty.qxa", make_plain("AudioClipBlobAsset", 96, 0));  // no audio file in it
    LogCapture log;
    LaneRig rig(1);
    AssetSystem* assets = make_test_system();
    AudioTestArena mem;
    AudioSystem sys;
    audio_system_create(&sys, &mem.allocator, nullptr);
    u64 missing = audio_source_create_from_asset(&sys, assets, "sfx/missing.qxt");
    u64 empty = audio_source_create_from_asset(&sys, assets, "sfx/empty.qxt");
    ASSERT_NE(missing, 0u);
    ASSERT_NE(empty, 0u);
    rig.settle(assets);
    for (int tick = 0; tick < 60; ++tick) audio_update_sources(&sys, assets);
    EXPECT_EQ(log.count("audio: source asset failed to load (cooked/sfx/missing.qxa)"), 1u);
    EXPECT_EQ(log.count("audio: source asset produced no playable data (cooked/sfx/empty.qxa)"), 1u);
    EXPECT_FALSE(handle_array_get(&sys.sources, missing)->ready);
    EXPECT_FALSE(handle_array_get(&sys.sources, empty)->ready);
    audio_system_destroy(&sys);
  }
  type_table_reset();
  os_audio_stop();
  unsetenv("QX_AUDIO");
}
