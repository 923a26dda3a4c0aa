// UI system creation, the frame bracket, per-frame storage, layout errors and id descriptions.
#include "engine/ui/ui_internal.h"
#include "engine/ui/lay_internal.h"
#include "engine/ui/ui_paint.h"

#include "engine/commands/commands_registry.h"
#include "engine/host/host_queries.h"
#include "engine/ui/ui_test_card.h"
#include "engine/ui/ui_font.h"
#include "engine/ui/ui_text_card.h"
#include "engine/ui/ui_looks_card.h"
#include "engine/ui/ui_title.h"
#include "engine/ui/ui_text_shadow.h"
#include "engine/input/input_events.h"
#include "engine/input/input_snapshot.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

#include <string.h>

// ---- Creation --------------------------------------------------------------------------------

static Arena* ui__arena(u64 reserve, u64 commit, const char* name, u32 line) {
  // The line is the caller's, so arenas made through this one helper can still be told apart by
  // where they were asked for.
  Arena* a = arena_create_loc(reserve, commit, __FILE__, line);
  QX_ASSERTF(a != nullptr, "ui: cannot reserve the arena %", name);
  arena_set_name(a, name);
  return a;
}

// Defaults and clamps of the buffer sizes, then the staging arenas and the frame's arenas.
static void ui_buffers_init(UISystem* ui, u32 max_quads, u32 max_glyphs, u32 initial_quads, u32 initial_glyphs) {
  // A size of zero asks for the default, which is how ui_create passes on a missing descriptor.
  ui->max_quad_instances = max_quads ? max_quads : UI_DEFAULT_MAX_QUAD_INSTANCES;
  ui->max_glyphs = max_glyphs ? max_glyphs : UI_DEFAULT_MAX_GLYPHS;
  u32 quads = initial_quads ? initial_quads : UI_DEFAULT_INITIAL_QUAD_INSTANCES;
  u32 glyphs = initial_glyphs ? initial_glyphs : UI_DEFAULT_INITIAL_GLYPHS;
  // The starting capacities never exceed the maximum: with a maximum of 1000, an initial size of
  // 5000 starts at 1000.
  ui->quad_capacity = quads < ui->max_quad_instances ? quads : ui->max_quad_instances;
  ui->glyph_capacity = glyphs < ui->max_glyphs ? glyphs : ui->max_glyphs;
  ui->buffers[UI_BUFFER_QUAD] = UIGpuBuffer{0, ui->quad_capacity, ui->max_quad_instances, UI_QUAD_INSTANCE_BYTES, 0, 0, 0, 0, 0};
  ui->buffers[UI_BUFFER_GLYPH] = UIGpuBuffer{0, ui->glyph_capacity, ui->max_glyphs, UI_GLYPH_INSTANCE_BYTES, 0, 0, 0, 0, 0};
  ui->buffers[UI_BUFFER_CLIP_PATH] = UIGpuBuffer{0, UI_CLIP_PATHS_INITIAL, 0, UI_CLIP_RECORD_BYTES, 0, 0, 0, 0, 0};
  ui->buffers[UI_BUFFER_PAINT] = UIGpuBuffer{0, 256, 0, UI_PAINT_RECORD_BYTES, 0, 0, 0, 0, 0};

  const u64 step = 4096;
  ui->quad_staging_capacity = UI_QUAD_STAGING_CAPACITY;
  // Quad staging has a fixed size whatever max_quad_instances is. It is allocated uncleared, so a
  // record must be written in full before it is read.
  ui->quad_staging_arena = ui__arena((u64)UI_QUAD_STAGING_CAPACITY * UI_QUAD_INSTANCE_BYTES, step, "ui: quad staging", __LINE__);
  ui->quad_staging = arena_alloc(ui->quad_staging_arena, (u64)UI_QUAD_STAGING_CAPACITY * UI_QUAD_INSTANCE_BYTES, 16, 0);
  ui->glyph_staging_arena = ui__arena((u64)ui->max_glyphs * UI_GLYPH_INSTANCE_BYTES, step, "ui: glyph staging", __LINE__);
  // The arena reserves room for max_glyphs, but at most 1024 are taken at first: a maximum of 500
  // takes 500, one of 20000 takes 1024 and leaves the rest of the reservation free.
  ui->glyph_staging_capacity = ui->max_glyphs < 1024 ? ui->max_glyphs : 1024;
  ui->glyph_staging = arena_alloc(ui->glyph_staging_arena, (u64)ui->glyph_staging_capacity * UI_GLYPH_INSTANCE_BYTES, 16, 0);
  ui->text_shadow_arena = ui__arena(32768, step, "ui: text-shadow jobs", __LINE__);
  // Both job arrays come from the one 32768-byte reservation above, so raising the job count or
  // the job size means checking that two arrays still fit in it.
  for (u32 i = 0; i < 2; i++)
    ui->text_shadow_jobs[i] = arena_alloc(ui->text_shadow_arena, (u64)UI_TEXT_SHADOW_JOBS_MAX * UI_TEXT_SHADOW_JOB_BYTES, 16, 1);
  ui->backdrop_arena = ui__arena((u64)UI_BACKDROP_JOBS_MAX * UI_BACKDROP_JOB_BYTES, step, "ui: backdrop jobs", __LINE__);
  ui->backdrop_jobs = arena_alloc(ui->backdrop_arena, (u64)UI_BACKDROP_JOBS_MAX * UI_BACKDROP_JOB_BYTES, 16, 1);
  // Reset as a whole by ui_begin_frame, so whatever is allocated here lasts until the next frame
  // begins and is never freed singly.
  ui->frame_arena = ui__arena(64ull << 20, 65536, "ui: frame storage", __LINE__);
  ui->paint_arena = ui__arena(64ull << 20, 65536, "ui: paint records", __LINE__);
}

// Chooses among three cases: no directory given means the user data directory, an empty string
// leaves the cache off as the cleared system already has it, and any other string is copied and
// turns the cache on.
static void ui__font_cache_dir(UISystem* ui, const UIInitDesc* desc) {
  const char* dir = desc ? desc->font_cache_dir : nullptr;
  if (!dir) {
    u32 n = os_user_data_dir("fontcache", ui->font_cache_dir, sizeof(ui->font_cache_dir));
    // A returned length of zero or above the maximum turns the cache off, and the string is then
    // emptied so that no partial path is left for ui_get_info to hand out.
    ui->font_cache_enabled = n > 0 && n <= UI_FONT_CACHE_DIR_MAX;
    if (!ui->font_cache_enabled) ui->font_cache_dir[0] = 0;
  } else if (dir[0]) {
    // The copy stops at UI_FONT_CACHE_DIR_MAX characters, so the destination needs one more byte
    // than that for the closing zero.
    size_t n = strnlen(dir, UI_FONT_CACHE_DIR_MAX);
    memcpy(ui->font_cache_dir, dir, n);
    ui->font_cache_dir[n] = 0;
    ui->font_cache_enabled = 1;
  }
}

// Runs at creation to size the first layout and again in ui_begin_frame, so a resized window takes
// effect at the next frame.
static void ui__window_size(UISystem* ui) {
  WindowMetrics m = {};
  qx_window_metrics(&m);
  ui->width = (f32)m.width;
  ui->height = (f32)m.height;
  // A ratio of zero or less falls back to 1, which keeps the scale above zero.
  ui->scale = m.device_ratio > 0 ? m.device_ratio : 1.0f;
}

// "ui_test_card 1" declares the UI test card at the end of every frame's layout (over whatever
// the game declared), "ui_test_card 2" its text rows, "ui_test_card 3" its looks row; "ui_test_card 0"
// (or no argument) stops it.
static void ui__test_card_command(QxCommandCall* call, void* user) {
  UISystem* ui = (UISystem*)user;
  const char* a = call->args;
  while (*a == ' ' || *a == '\t') a++;
  // A bad argument returns before test_card is written, so the card that was showing stays. An
  // empty argument passes this test and becomes 0 below.
  if (*a && (*a < '0' || *a > '3')) {
    qx_command_fail(call, "ui_test_card: expected 0, 1, 2 or 3");
    return;
  }
  ui->test_card = *a ? (u32)(*a - '0') : 0;
}

// Builds the system in dependency order: its own memory, the staging buffers, the layout, then GPU
// state and fonts. When the layout cannot be made the result is still a non-null system, with
// initialised left at 0, so callers must not take a non-null pointer as success.
UISystem* ui_create(const UIInitDesc* desc, AssetSystem* assets) {
  Arena* arena = ui__arena(16ull << 20, 65536, "ui: system + layout", __LINE__);
  // Allocated cleared, and the code relies on it: fields not set here, such as initialised,
  // warned_ids and text_focus, start at zero.
  UISystem* ui = (UISystem*)arena_alloc(arena, sizeof(UISystem), 64, 1);
  // The layout hands the system back as an untyped pointer; ui__current and ui_lay_error compare
  // this tag before using it.
  ui->tag = UI_SYSTEM_TAG;
  ui->arena = arena;
  // For memory that must outlive a frame, such as the set of warned ids, which the frame arena
  // would lose at the next reset.
  ui->heap = tlsf_create_loc(64ull << 20, 65536, __FILE__, __LINE__);
  QX_ASSERTF(ui->heap != nullptr, "ui: cannot reserve the UI heap");
  tlsf_allocator(&ui->heap_allocator, ui->heap);

  ui__font_cache_dir(ui, desc);
  ui->max_fonts = desc && desc->max_fonts ? desc->max_fonts : UI_DEFAULT_MAX_FONTS;
  ui_buffers_init(ui, desc ? desc->max_quad_instances : 0, desc ? desc->max_glyphs : 0,
                  desc ? desc->initial_quad_instances : 0, desc ? desc->initial_glyphs : 0);

  // Detaches any other UI's layout first, so the limits below are not set while that one is
  // current. They come before the size query and the initialisation, which must agree on the same
  // limits.
  lay_set_current_context(nullptr);
  u32 elements = desc && desc->max_elements ? desc->max_elements : UI_DEFAULT_MAX_ELEMENTS;
  // A request at or below UI_MIN_MAX_ELEMENTS becomes that minimum; one element more is taken as
  // asked.
  if (elements < UI_MIN_MAX_ELEMENTS + 1) elements = UI_MIN_MAX_ELEMENTS;
  ui->max_elements = elements;
  Lay_SetMaxElementCount((i32)elements);
  Lay_SetMaxMeasureTextCacheWordCount(UI_MEASURE_WORD_CACHE);
  u64 size = lay_min_memory_size();
  Arena* layout_arena = arena_create_loc(size, 0, __FILE__, __LINE__);
  void* memory = layout_arena ? arena_alloc(layout_arena, size, 64, 0) : nullptr;
  if (!memory) {
    LOG_ERROR("ui", "Failed to allocate layout memory");
    // With initialised still 0, ui_begin_frame returns at once and ui_finish_layout leaves empty
    // command lists.
    return ui;
  }
  arena_set_name(layout_arena, "ui: layout");
  ui->layout_arena = layout_arena;

  ui->target = desc ? desc->target : 0;
  ui__window_size(ui);
  // A target's extent sizes the first layout (scale 1); set with the GPU side of the system.

  UILayoutErrorHandler handler = {ui_lay_error, ui};
  // The handler carries the system as its user pointer, which is how ui_lay_error finds the
  // warned-ids set and the heap. The memory must be at least the size asked for above and stays in
  // use as long as the layout.
  ui->layout = Lay_Initialize(lay_create_arena((uintptr_t)size, memory), ui->width, ui->height, handler);
  if (!ui->layout) {
    LOG_ERROR("ui", "Failed to allocate layout memory");
    return ui;
  }
  ui->assets = assets;
  ui->font_page_budget = desc && desc->font_page_budget ? desc->font_page_budget : UI_DEFAULT_FONT_PAGE_BUDGET;
  ui->backdrop_filters = desc ? desc->backdrop_filters : 0;
  // Set only once the layout exists, since this is the flag that lets ui_begin_frame and
  // ui_finish_layout use it.
  ui->initialised = 1;
  ui_gpu_init(ui);
  ui_fonts_init(ui, ui->max_fonts, ui->font_page_budget);
  ui_fonts_load_default(ui, desc ? desc->default_font : nullptr);
  // The user pointer given here does a second job: ui__current reads it back from the layout
  // context to find the frame arena. Passing anything but the system would send frame allocations
  // to the thread's temporary memory.
  Lay_SetMeasureTextFunction(ui_measure_text, ui);
  // The command keeps the system's pointer and writes test_card through it, so the system must
  // live as long as the command can be called.
  qx_command_register("ui_test_card", ui__test_card_command, ui);
  return ui;
}

// ---- Frame -----------------------------------------------------------------------------------

void ui_begin_frame(UISystem* ui, const InputSnapshot* input, f32 dt) {
  if (!ui || !ui->initialised) return;
  // Stays current while the game declares its elements, because ui_frame_alloc and ui_frame_strdup
  // find their arena through the current context.
  lay_set_current_context(ui->layout);
  ui->headless_frame++;
  // Runs between the two counters, so it sees the new headless_frame but still the previous frame
  // number; moving either increment changes that.
  ui_gpu_buffers_update(ui);
  ui->frame++;
  ui_fonts_update(ui);
  // The order matters: last frame's focus is saved before it is cleared, otherwise
  // ui_text_input_active would always answer no.
  ui->text_focus_previous = ui->text_focus;
  ui->text_focus = 0;
  ui->dt = dt;
  // Ends the life of everything the last frame put in frame storage, including the text copies
  // made by ui_finish_layout. No pointer into this arena may be kept across frames.
  arena_reset(ui->frame_arena);
  ui->layered_last_frame = 0;
  // Clearing both flags lets ui_finish_layout run again, once for this frame.
  ui->frame_ended = 0;
  ui->layout_ended = 0;
  ui->walk = nullptr;

  ui__window_size(ui);
  // Follows the window query above, so pointer and scroll updates below work with this frame's
  // size.
  lay_set_layout_dimensions(ui->width, ui->height);
  if (input) {
    // Passes whether the button is down, not whether it was pressed this frame. Without input,
    // pointer and scrolling are not updated at all.
    lay_set_pointer_state(UIVec2{input->pointer_x, input->pointer_y}, input->keys[QX_KEY_MOUSE_LEFT].down != 0);
    lay_update_scroll_containers(true, UIVec2{input->wheel_x, input->wheel_y}, dt);
  }
  lay_begin_layout();
}

void ui_end_frame(UISystem* ui) {
  if (!ui) return;
  // Harmless when the layout was already finished earlier in the frame, as the flags make the
  // second call return.
  ui_finish_layout(ui);
}

void ui_finish_layout(UISystem* ui) {
  // Guards against closing one layout twice: a further call before the next ui_begin_frame returns
  // with the commands as they are.
  if (!ui || ui->frame_ended || ui->layout_ended) return;
  // Emptied before the initialised test, so a system whose layout failed shows no commands.
  ui->commands = UIRenderCommandArray{};
  ui->clip_nodes = UIClipPathNodeArray{};
  if (!ui->initialised) return;
  lay_set_current_context(ui->layout);
  // The cards are ordinary elements, so they must be declared while the layout is still open.
  // Coming after the game's own declarations puts them at the end of the frame.
  if (ui->test_card == 3) ui_looks_card_declare(ui);
  else if (ui->test_card == 2) ui_text_card_declare(ui);
  else if (ui->test_card) ui_test_card_declare(ui_test_card_image(ui));
  // The window's own title bar, last and above everything, when the window draws no frame.
  if (!(ui->target >> 32)) {
    // Reached only when the upper 32 bits of the target are zero; the bar also needs a caption
    // height above zero.
    QxTitleState title;
    qx_window_title_state(&title);
    if (title.custom_title_bar && title.caption > 0) ui_title_bar(ui, &title);
  }
  // Closes the layout: nothing may be declared after this, and the passes below work on the
  // finished command list.
  ui->commands = lay_end_layout();
  ui->clip_nodes = lay_get_clip_path_nodes();
  ui->layout_passes++;
  ui->layout_ended = 1;
  // Passes over the command list that look only at text or at commands with a user pointer
  // (element extras, text effects) are skipped in a frame that has none.
  const UILayoutContext* lc = ui->layout;
  // Without a layout to ask, both answers are yes, so a pass may run needlessly but is not skipped
  // by mistake.
  bool any_text = !lc || lc->text_commands > 0, any_user_data = !lc || lc->user_data_commands > 0;
  // Text shadows come only with a text's effects, which it carries as its user pointer.
  ui_plan_text_shadows_known(ui, any_text && (!lc || lc->text_user_data_commands > 0));
  ui_prepare_paints_known(ui, any_user_data);
  // Text built in temporary memory stays valid until the renderer draws. The layout lists the
  // commands of such texts (statically allocated ones keep their address); without the list
  // every text is copied. A text already in frame storage (a label the declaration copied there)
  // lives until the next frame as it is.
  // A full list may have missed some (a wrapped text emits a command per line): then every text is
  // looked at.
  const bool listed = lc && lc->copied_text_commands.items && lc->copied_text_commands.length < lc->copied_text_commands.capacity;
  const i32 count = !any_text ? 0 : listed ? lc->copied_text_commands.length : ui->commands.length;
  // The bounds are taken once, before the loop allocates, so they cover what the declarations
  // stored; copies made below lie past the upper bound.
  const uintptr_t frame_lo = (uintptr_t)ui->frame_arena->buffer, frame_hi = frame_lo + ui->frame_arena->position;
  for (i32 k = 0; k < count; k++) {
    const i32 i = listed ? lc->copied_text_commands.items[k] : k;
    // Listed indices are checked against the command array before use, so one outside it is
    // skipped.
    if (i < 0 || i >= ui->commands.length) continue;
    UIRenderCommand* cmd = &ui->commands.items[i];
    if (cmd->command_type != UI_RENDER_COMMAND_TEXT || cmd->data.text.length <= 0) continue;
    const uintptr_t at = (uintptr_t)cmd->data.text.chars;
    // The whole text must lie inside. With bounds 1000 and 2000, a text at 1990 of length 10 is
    // kept and one of length 11 is copied. Subtracting from the upper bound avoids an overflow
    // that adding the length could cause.
    if (at >= frame_lo && at < frame_hi && (u64)cmd->data.text.length <= frame_hi - at) continue;
    // One byte more than the length, for a closing zero the source need not have. Uncleared is
    // enough, as the copy and the zero fill it.
    char* copy = (char*)arena_alloc(ui->frame_arena, (u64)cmd->data.text.length + 1, 16, 0);
    memcpy(copy, cmd->data.text.chars, (size_t)cmd->data.text.length);
    copy[cmd->data.text.length] = 0;
    cmd->data.text.chars = copy;
  }
  ui->frame_ended = 1;
}

// ---- Frame storage ---------------------------------------------------------------------------

// The UI whose layout context is current, read from the context itself (a frame allocation is
// made for every glyph draw and copied text, where two calls to ask the layout were most of it).
static UISystem* ui__current(void) {
  const UILayoutContext* c = lay__current;
  if (!c) return nullptr;
  UISystem* ui = (UISystem*)c->measure_text_user_data;
  // Refuses a context whose user pointer is not a UI system, or a system without its frame arena;
  // callers then use their fallback.
  if (!ui || ui->tag != UI_SYSTEM_TAG || !ui->frame_arena) return nullptr;
  return ui;
}

// Returns cleared, 16-byte aligned memory. With a current UI it lasts until that UI's next
// ui_begin_frame; otherwise it comes from the thread's temporary arena and follows that arena's
// lifetime instead.
void* ui_frame_alloc(u64 size) {
  UISystem* ui = ui__current();
  if (ui) return arena_alloc(ui->frame_arena, size, 16, 1);
  ThreadContext* ctx = tctx_get();
  Arena* a = ctx ? ctx->temp[0] : tctx_fallback_arena();
  return arena_alloc(a, size, 16, 1);
}

// The caller must write before reading. Memory happens to be cleared in the fallback case, which
// must not be relied on.
void* ui_frame_alloc_uncleared(u64 size) {
  UISystem* ui = ui__current();
  if (ui) return arena_alloc(ui->frame_arena, size, 16, 0);
  return ui_frame_alloc(size);
}

const char* ui_frame_strdup(const char* text, u64 length) {
  // Without a current UI, or for a null text, the original pointer comes back uncopied, so the
  // caller cannot assume the result is its own copy or ends in a zero.
  UISystem* ui = text ? ui__current() : nullptr;
  if (!ui) return text;
  char* copy = (char*)arena_alloc(ui->frame_arena, length + 1, 16, 0);
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

// ---- Warned-ids set --------------------------------------------------------------------------

static u32 ui__id_slot(u32 key, u32 mask) { return (key * 0x9e3779b1u) & mask; }

// Puts a key in the first free slot from its hash position, wrapping at the end: with 64 slots, a
// taken slot 63 leads to slot 0. The slot count must be a power of two, a slot must be free and
// the key must not be present yet.
static void ui__id_set_place(UIIdSetSlot* slots, u32 slot_count, u32 key, u32 dense) {
  u32 mask = slot_count - 1;
  u32 i = ui__id_slot(key, mask);
  while (slots[i].key) i = (i + 1) & mask;
  slots[i] = UIIdSetSlot{key, dense};
}

// Returns true the first time a key is seen and false after that, which is what limits a message
// to one per id. Keys sit in insertion order in a dense array, with a hash table of positions
// beside it. Key 0 marks an empty slot and so cannot be stored.
bool ui_id_set_insert(UIIdSet* set, Allocator* allocator, u32 key) {
  QX_ASSERT(key != 0);
  if (!set->slots) {
    set->slot_count = 64;
    // Probing stops at a zero key, so the set depends on new slots arriving zeroed.
    set->slots = (UIIdSetSlot*)allocator_alloc(allocator, sizeof(UIIdSetSlot) * set->slot_count);
    set->key_capacity = 32;
    set->keys = (u32*)allocator_alloc(allocator, sizeof(u32) * set->key_capacity);
  }
  u32 mask = set->slot_count - 1;
  // Looks for the key before any growth, so a repeated id allocates nothing. The search ends
  // because at least half the slots are empty.
  for (u32 i = ui__id_slot(key, mask); set->slots[i].key; i = (i + 1) & mask)
    if (set->slots[i].key == key) return false;
  // Keeps the table at most half full: in 64 slots the 32nd key still fits, while the 33rd gives
  // 66 and doubles the table to 128.
  if ((set->count + 1) * 2 > set->slot_count) {
    u32 count = set->slot_count * 2;
    UIIdSetSlot* slots = (UIIdSetSlot*)allocator_alloc(allocator, sizeof(UIIdSetSlot) * count);
    // A key's slot depends on the table size, so all keys are placed afresh from the dense array,
    // keeping their positions in it. The old table is freed only afterwards.
    for (u32 d = 0; d < set->count; d++) ui__id_set_place(slots, count, set->keys[d], d);
    allocator_free(allocator, set->slots);
    set->slots = slots;
    set->slot_count = count;
  }
  if (set->count == set->key_capacity) {
    set->key_capacity *= 2;
    set->keys = (u32*)allocator->realloc(allocator->ctx, set->keys, sizeof(u32) * set->key_capacity, 0);
  }
  set->keys[set->count] = key;
  // Uses the set's current slot count, not the mask computed above, which is out of date if the
  // table has just grown.
  ui__id_set_place(set->slots, set->slot_count, key, set->count);
  set->count++;
  return true;
}

// ---- Errors and descriptions -----------------------------------------------------------------

template <typename... A>
static String ui__format(Allocator* allocator, const char* pattern, const A&... a) {
  FmtArgList<A...> list(a...);
  FmtArgs args = list.args();
  String out = {};
  string_format(&out, allocator, pattern, &args);
  return out;
}

// Finds out how an id was made by hashing its name again: first as a plain name, then with the
// index and UI_IDI_SEED, and if neither gives the same id it is described as parent-scoped. The
// string belongs to the given allocator.
String ui_id_describe(UIElementId id, Allocator* allocator) {
  // A negative length counts as zero, which leads to the anonymous form below instead of a huge
  // unsigned length.
  String name = {id.string_id.chars, (u32)(id.string_id.length > 0 ? id.string_id.length : 0)};
  if (name.len == 0 || !name.value) return ui__format(allocator, "<anonymous 0x%>", fmt_hex(id.id));
  if (lay_hash_string(id.string_id, 0, 0).id == id.id) return ui__format(allocator, "ui_id(\"%\")", name);
  if (lay_hash_string(id.string_id, id.offset, UI_IDI_SEED).id == id.id)
    return ui__format(allocator, "ui_idi(\"%\", %)", name, id.offset);
  return ui__format(allocator, "\"%\"[%] (parent-scoped)", name, id.offset);
}

// An id declared twice in a frame, or two names hashing to one id: one error per id for the life
// of the system. The layout carries no declaration sites, so the location suffix stays empty.
void ui_report_duplicate_id(UISystem* ui, const UILayoutErrorData* error) {
  // An id of zero skips the set, which cannot hold it, and is therefore reported each time.
  if (error->element_id.id && !ui_id_set_insert(&ui->warned_ids, &ui->heap_allocator, error->element_id.id)) return;
  Arena* scratch = tctx_scratch_arena(nullptr);
  TempScope scope;
  // The two descriptions live in scratch memory until the scope ends, so the scope must close
  // after the message is logged.
  temp_scope_begin(&scope, scratch);
  Allocator a = {};
  arena_allocator(&a, scratch);
  // The error's id is the second declaration; the recorded one is the first.
  String second = ui_id_describe(error->element_id, &a);
  String first = ui_id_describe(error->second_element_id, &a);
  String suffix = {"", 0};
  // Equal descriptions mean one name used twice, different ones a hash collision. Lengths are
  // compared first so memcmp stays within both strings.
  bool same = first.len == second.len && memcmp(first.value, second.value, first.len) == 0;
  if (same)
    LOG_ERROR("ui", "ui: duplicate id 0x% % declared twice in one frame%; the second is hit-tested and scrolled as the first, give it a distinct name or index",
              fmt_hex(error->element_id.id), first, suffix);
  else
    LOG_ERROR("ui", "ui: id hash collision 0x%: % and % hash to the same id%; rename one", fmt_hex(error->element_id.id),
              first, second, suffix);
  temp_scope_end(&scope);
}

void ui_lay_error(UILayoutErrorData error) {
  UISystem* ui = (UISystem*)error.user_data;
  // Errors whose user pointer is not a tagged UI system are dropped silently.
  if (!ui || ui->tag != UI_SYSTEM_TAG) return;
  if (error.kind == UI_LAYOUT_ERROR_DUPLICATE_ID) {
    ui_report_duplicate_id(ui, &error);
  } else if (error.kind == UI_LAYOUT_ERROR_SKEW_CLAMPED) {
    // Shares the warned-ids set with duplicate ids, so an id already reported for one of the two
    // is not reported for the other. Unlike there, an id of zero gives no message.
    if (!error.element_id.id || !ui_id_set_insert(&ui->warned_ids, &ui->heap_allocator, error.element_id.id)) return;
    String name = ui_id_describe(error.element_id, &ui->heap_allocator);
    LOG_WARN("ui", "ui: % declares a skew of 90 degrees or more; clamped to %", name, fmt_f64(UI_SKEW_CLAMP_DEGREES, 2));
    // The name came from the UI heap, not from scratch, so it is freed by hand once it has been
    // logged.
    allocator_free(&ui->heap_allocator, (void*)name.value);
  } else {
    String text = {error.text.chars, (u32)(error.text.length > 0 ? error.text.length : 0)};
    LOG_ERROR("ui", "layout: type=% text=%", error.kind, text);
  }
}

// ---- Pointer keys ----------------------------------------------------------------------------

bool ui_ptr_equal(const void* a, const void* b) { return a == b; }

// Aligned pointers share zero low bits, and multiplying by an odd number keeps them zero; the last
// shift brings high bits down so tables that mask the hash still spread such keys. Null hashes to
// 0.
u64 ui_ptr_hash(const void* key) {
  u64 h = (u64)(uintptr_t)key;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

// ---- Queries ---------------------------------------------------------------------------------

void ui_get_info(const UISystem* ui, UISystemInfo* out) {
  // Both pointers must be valid. The directory string handed out below points into the system
  // itself, so it must not outlive it.
  memset(out, 0, sizeof(*out));
  out->initialised = ui->initialised;
  out->max_fonts = ui->max_fonts;
  out->max_quad_instances = ui->max_quad_instances;
  out->max_glyphs = ui->max_glyphs;
  // Taken from the GPU buffer records, not from quad_capacity, which holds the starting size set
  // at creation.
  out->quad_capacity = ui->buffers[UI_BUFFER_QUAD].capacity;
  out->glyph_capacity = ui->buffers[UI_BUFFER_GLYPH].capacity;
  out->glyph_staging_capacity = ui->glyph_staging_capacity;
  out->max_elements = ui->max_elements;
  out->font_cache_enabled = ui->font_cache_enabled;
  out->font_cache_dir = ui->font_cache_dir;
  out->frame = ui->frame;
  out->frame_ended = ui->frame_ended;
  out->layout_passes = ui->layout_passes;
  out->width = ui->width;
  out->height = ui->height;
  out->scale = ui->scale;
  out->frame_storage_used = ui->frame_arena ? arena_size_used(ui->frame_arena) : 0;
  out->command_count = ui->commands.length;
  out->clip_path_node_count = ui->clip_nodes.length;
}

// The array is returned by value but its texts may lie in frame storage, so use it before the next
// ui_begin_frame. It is filled by ui_finish_layout.
UIRenderCommandArray ui_render_commands(const UISystem* ui) { return ui->commands; }
UIClipPathNodeArray ui_clip_path_nodes(const UISystem* ui) { return ui->clip_nodes; }
