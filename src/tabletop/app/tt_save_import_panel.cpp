// The save importer's panel and its hooks into the game's start-up and frame.
#include "tabletop/app/tt_save_import_panel.h"

#include "lib/base/base_format.h"
#include "os/core/os_thread_context.h"
#include "tabletop/tt_save_import.h"
#include "tabletop/ui/tt_tool_panels.h"

#include <string.h>

namespace {

// Draws the import panel, starts imports from its two buttons and forwards the game's start-up and
// frame calls to the importer. Each drawn frame fills one long-lived kit from the app state, then
// reads the import state out of the kit's world. The buttons are read while the layout is being
// built, and an import runs before the report is drawn from that same state. The start-up hook
// should come first, as the panel draws nothing until the world holds an import state.
constexpr const char* kFixture = "tests/fixtures/tts/sample_tts_save.json";
constexpr const char* kFixtureMods = "tests/fixtures/tts/Mods";

// The kit the panel draws with (the game's panels keep theirs in their own file); zero until the
// first frame fills it.
TtUiKit g_kit;

// The field's first 256 bytes as text.
void field_text(const UITextField* field, char* out, u32 size) {
  // The smaller of length and capacity wins, and a negative length counts as 0 on the next line,
  // where a plain cast to u32 would make it huge.
  i32 n = field->length < (i32)TT_TTS_FIELD_CAPACITY ? field->length : (i32)TT_TTS_FIELD_CAPACITY;
  cstr_copy_n(out, size, field->text ? field->text : "", n > 0 ? (u32)n : 0);
}

// Adds a nested box to the panel that is still open, so it has to run before the panel's own
// closing call.
void report(TtUiKit* kit, const TtTtsImportState* s) {
  const TtToolBox box = {8, 8, 6, 6, 3, UIColor{12, 15, 21, 224}, 7, UIColor{96, 130, 166, 150}, 1};
  UIElementDesc d = {};
  d.id = ui_id("TtsReportBox");
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.height = UISizingAxis{0, 0, LAY_SIZING_FIT};
  tt_tool_box_apply(&d, &box);
  lay_open_element();
  tt_ui_open(kit, &d);
  char line[256];
  format_textf(line, sizeof(line), "Imported '%' (Table: %, Sky: %)", s->save_name.value, s->table_name.value,
               s->sky_name.value);
  tt_tool_text(kit, line, 11, 700, UIColor{136, 232, 182, 255});
  format_textf(line, sizeof(line), "Pieces: %  |  Decks: %  |  Zones: %  |  Cache hits: %", s->pieces, s->decks,
               s->zones, s->resolved);
  tt_tool_text(kit, line, 10, 400, UIColor{216, 224, 236, 255});
  // A save without scripts gets no script row at all.
  if (s->lua_scripts) {
    format_textf(line, sizeof(line), "Lua scripts: % copied to Notebook (not executed)", s->lua_scripts);
    tt_tool_text(kit, line, 10, 600, UIColor{252, 206, 98, 255});
  }
  format_textf(line, sizeof(line), "Unresolved URLs (%) \xe2\x80\x94 placeholders used:", s->unresolved_count);
  tt_tool_text(kit, line, 10, 700, s->unresolved_count ? UIColor{252, 146, 128, 255} : UIColor{136, 224, 174, 255});
  // The heading above gives the full count, but at most five rows follow: with 12 unresolved URLs
  // it says 12 and lists the first five.
  for (u32 i = 0; i < s->unresolved_count && i < 5; ++i) {
    format_textf(line, sizeof(line), "- %: %", s->unresolved[i].object.value, s->unresolved[i].url.value);
    tt_tool_text(kit, line, 9, 400, UIColor{232, 186, 176, 255});
  }
  // Pairs with lay_open_element above; without it, later elements would land inside the report
  // box.
  lay_close_element();
}

}  // namespace

void tt_tts_import_panel(TtUiKit* kit, const InputSnapshot* in, f32 frame_time, RendererState* renderer,
                         TtMeshes* meshes, TtToolbox* toolbox, TtAssetStore* store, EcsQuery* pieces) {
  TtTtsImportState* s = kit ? tt_tts_import_state(kit->world) : nullptr;
  // Leaves before any element is opened, so the layout stays balanced when there is no kit, no
  // state or a closed panel.
  if (!s || !s->panel_open) return;
  EcsWorld* world = kit->world;
  const TtToolBox box = {11, 11, 9, 10, 6, UIColor{16, 19, 25, 244}, 10, UIColor{112, 186, 246, 190}, 1};
  tt_tool_panel_open(kit, ui_id("TtsImportPanel"), 376, &box, LAY_ATTACH_LEFT_TOP, UIVec2{16, 152});
  tt_tool_header_open(kit, "TtsHdr", "TTS SAVE IMPORTER (OFFLINE)", 12, UIColor{144, 206, 255, 255});
  // The click is only remembered here and applied after the last element is closed, so the panel
  // is drawn whole in the frame that closes it.
  const bool close = tt_ui_button(kit, in, ui_id("BtnTtsClose"), "X", false) != 0;
  lay_close_element();
  tt_tool_text(kit, "TTS Save .json path:", 10, 700, UIColor{164, 174, 192, 255});
  tt_tool_field(kit, in, frame_time, &s->json_path, "TtsJsonPath", "path/to/save.json");
  tt_tool_text(kit, "Local TTS Mods cache folder (optional, no auto-download):", 10, 700, UIColor{164, 174, 192, 255});
  tt_tool_field(kit, in, frame_time, &s->mods_dir, "TtsModsDir", "Documents/My Games/Tabletop Simulator/Mods");
  tt_tool_row_open(kit, ui_id("TtsActionRow"), 5, false);
  const bool import_now = tt_ui_button(kit, in, ui_id("BtnTtsImportNow"), "Import TTS Save", true) != 0;
  const bool fixture = tt_ui_button(kit, in, ui_id("BtnTtsFixture"), "Load Fixture", false) != 0;
  lay_close_element();
  if (import_now) {
    // One byte beyond the field's capacity leaves room for the terminator of a completely filled
    // field.
    char path[TT_TTS_FIELD_CAPACITY + 1], mods[TT_TTS_FIELD_CAPACITY + 1];
    field_text(&s->json_path, path, sizeof(path));
    field_text(&s->mods_dir, mods, sizeof(mods));
    tt_tts_import_save(world, renderer, meshes, toolbox, store, pieces, path, mods);
  } else if (fixture) {
    // The path field is updated to show what was loaded, while the Mods field keeps the player's
    // text: the fixture's own folder goes straight to the import.
    ui_text_field_set_text(&s->json_path, kFixture, (u32)strlen(kFixture));
    tt_tts_import_save(world, renderer, meshes, toolbox, store, pieces, kFixture, kFixtureMods);
  }
  if (s->has_report) report(kit, s);
  lay_close_element();
  if (close) s->panel_open = 0;
}

void tt_tts_import_app_init(TtAppState* state) {
  if (state->world) tt_tts_import_init(state->world);
}

void tt_tts_import_app_update(TtAppState* state) {
  if (!state->world) return;
  tt_tts_import_update(state->world, state->renderer, &state->meshes, &state->toolbox, &state->asset_store,
                       state->piece_query);
}

void tt_tts_import_app_panel(TtAppState* state) {
  // Start-up may not have produced all three yet, and the kit needs each of them.
  if (!state->ui || !state->access || !state->world) return;
  g_kit.access = state->access;
  g_kit.ui = (UISystem*)state->ui;
  g_kit.world = state->world;
  // Without an engine the text fields still get a plausible step, about 0.0167 s.
  const f32 dt = state->engine ? state->engine->dt : 1.0f / 60.0f;
  tt_tts_import_panel(&g_kit, &state->access->input, dt, state->renderer, &state->meshes, &state->toolbox,
                      &state->asset_store, state->piece_query);
}
