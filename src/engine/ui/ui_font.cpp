// Font and family slots, loading cooked and OS fonts, style resolution and font ids.
#include "engine/ui/ui_font_internal.h"

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_text_layout.h"
#include "os/core/os_core.h"
#include "os/desktop/os_font.h"

#include <string.h>

// ---- Tables ------------------------------------------------------------------------------------

static u32 ui__table_max(u32 asked, u32 limit) { return asked > limit ? asked : limit; }

static const char* ui__arena_strdup(UISystem* ui, const char* text) {
  // Null stays null instead of becoming an empty string: a family whose platform_name is null
  // opens the platform's own face. The other copies are used as asset paths and font names, and
  // nothing here frees a single copy.
  if (!text) return nullptr;
  u64 n = strlen(text);
  char* copy = (char*)arena_alloc(ui->fonts->names_arena, n + 1, 1, 0);
  memcpy(copy, text, n);
  copy[n] = 0;
  return copy;
}

// Page textures of OS fonts: RGBA8 holding distances, not colours (sampled without sRGB decoding).
static u64 ui__page_make(void* user, u32 width, u32 height) {
  QX_UNUSED(user);
  // With no GPU the page gets texture 0, which the update and destroy callbacks below then skip.
  if (!gpu_created()) return 0;
  GpuTextureDesc d = {};
  d.data_type = 1;
  d.width = width;
  d.height = height;
  return gpu_make_texture(&d);
}
static void ui__page_update(void* user, u64 texture, u32 x, u32 y, u32 width, u32 height, const void* pixels) {
  QX_UNUSED(user);
  if (texture) gpu_update_texture_region(texture, x, y, width, height, pixels);
}
static void ui__page_destroy(void* user, u64 texture) {
  QX_UNUSED(user);
  if (texture) gpu_destroy_texture(texture);
}

// Sets up the state that the rest of the code reaches through ui->fonts. A zero max_fonts or
// page_budget takes the built-in default. The same request sizes both tables, but the family table
// stays capped by the width of the font id, whatever the caller asks for.
void ui_fonts_init(UISystem* ui, u32 max_fonts, u32 page_budget) {
  UIFontState* s = (UIFontState*)arena_alloc(ui->arena, sizeof(UIFontState), 16, 1);
  ui->fonts = s;
  u32 asked = max_fonts ? max_fonts : UI_DEFAULT_MAX_FONTS;
  s->font_max = ui__table_max(asked, UI_FONT_SLOTS_MAX);
  // A request above UI_FONT_SLOTS_MAX has already raised font_max, so the starting capacity equals
  // the request.
  s->font_capacity = asked < s->font_max ? asked : s->font_max;
  // Family ids carry the slot in 6 bits with 63 for the system family: slots past 62 could never be named.
  s->family_max = UI_FONT_FAMILY_SLOTS_MAX - 1;
  s->family_capacity = asked < s->family_max ? asked : s->family_max;
  // Room for the full maximum is taken here. Growing later only raises font_capacity and moves no
  // records, so a UIFont pointer stays valid while more fonts are added. The family table works
  // the same way.
  s->font_arena = arena_create_loc((u64)s->font_max * sizeof(UIFont), 0, __FILE__, __LINE__);
  arena_set_name(s->font_arena, "ui: fonts");
  s->fonts = (UIFont*)arena_alloc(s->font_arena, (u64)s->font_max * sizeof(UIFont), 16, 1);
  s->family_arena = arena_create_loc((u64)s->family_max * sizeof(UIFontFamily), 0, __FILE__, __LINE__);
  arena_set_name(s->family_arena, "ui: font families");
  s->families = (UIFontFamily*)arena_alloc(s->family_arena, (u64)s->family_max * sizeof(UIFontFamily), 16, 1);
  // Besides name copies, this arena holds the UIFontLoad records, which must still exist when an
  // asset callback arrives.
  s->names_arena = arena_create_loc(16ull << 20, 0, __FILE__, __LINE__);
  arena_set_name(s->names_arena, "ui: font names");
  s->retire_arena = arena_create_loc(16ull << 20, 0, __FILE__, __LINE__);
  arena_set_name(s->retire_arena, "ui: font page retire");
  s->page_budget = page_budget ? page_budget : UI_DEFAULT_FONT_PAGE_BUDGET;
  s->textures = FontTextureApi{ui__page_make, ui__page_update, ui__page_destroy, nullptr};
}

// True when one more font slot can be handed out (the table doubles up to its maximum).
static bool ui__font_slot_check(UISystem* ui) {
  UIFontState* s = ui->fonts;
  if (s->font_count < s->font_capacity) return true;
  if (s->font_capacity < s->font_max) {
    // Doubling stops at the maximum: with a capacity of 100 and a maximum of 150 the next step
    // gives 150, not 200.
    u32 grown = s->font_capacity ? s->font_capacity * 2 : 8;
    s->font_capacity = grown < s->font_max ? grown : s->font_max;
    return true;
  }
  LOG_ERROR("ui", "ui: all % font slots are in use; the font is not loaded", s->font_max);
  return false;
}

// The same growth rule as for fonts. Callers must pass this check before they raise family_count.
static bool ui__family_slot_check(UISystem* ui) {
  UIFontState* s = ui->fonts;
  if (s->family_count < s->family_capacity) return true;
  if (s->family_capacity < s->family_max) {
    u32 grown = s->family_capacity ? s->family_capacity * 2 : 8;
    s->family_capacity = grown < s->family_max ? grown : s->family_max;
    return true;
  }
  LOG_ERROR("ui", "ui: all % font family slots are in use; the family is not loaded", s->family_max);
  return false;
}

// The upper half is 1, so slot 0 becomes 0x100000000 and a plain 0 can mean "no font". Font and
// family handles have the same form, so a handle only has meaning together with the table it came
// from.
static u64 ui__handle(u32 slot) { return (1ull << 32) | slot; }

UIFont* ui_font_at(const UISystem* ui, u32 slot) { return ui__font_in_slot(ui->fonts, slot); }

UIFont* ui_font_get(const UISystem* ui, u64 handle) {
  if ((handle >> 32) != 1) return nullptr;
  return ui_font_at(ui, (u32)handle);
}

u32 ui_font_slot_of(const UISystem* ui, const UIFont* font) { return ui__font_slot(ui->fonts, font); }

// Gives null before the font state exists, for a handle without the upper mark (0 included) and
// for a slot not handed out yet, so callers can pass a failed load's 0 straight in.
UIFontFamily* ui_font_family_get(const UISystem* ui, u64 handle) {
  const UIFontState* s = ui->fonts;
  if (!s || (handle >> 32) != 1 || (u32)handle >= s->family_count) return nullptr;
  return &s->families[(u32)handle];
}

u64 ui_font_family_handle(const UISystem* ui, u32 slot) { return ui->fonts && slot < ui->fonts->family_count ? ui__handle(slot) : 0; }

// Takes the next slot without a bounds test: ui__font_slot_check must have returned true just
// before. The slot is cleared, so index, runtime, name and family start out empty.
static UIFont* ui__font_new(UISystem* ui, u64* handle) {
  UIFontState* s = ui->fonts;
  u32 slot = s->font_count++;
  UIFont* f = &s->fonts[slot];
  memset(f, 0, sizeof(*f));
  *handle = ui__handle(slot);
  return f;
}

// Clears the output first, so a UI without font state reports zeros. The default font is whatever
// sits in slot 0, even while its index is still loading.
void ui_font_stats(const UISystem* ui, UIFontStats* out) {
  memset(out, 0, sizeof(*out));
  const UIFontState* s = ui->fonts;
  if (!s) return;
  out->font_count = s->font_count;
  out->font_capacity = s->font_capacity;
  out->family_count = s->family_count;
  out->family_capacity = s->family_capacity;
  out->resident_page_bytes = s->resident_bytes;
  out->page_budget = s->page_budget;
  out->page_loads = s->page_loads;
  out->runtime_flushes = s->runtime_flushes;
  out->platform_queries = s->platform_queries;
  out->retire_count = s->retire_count;
  out->content_counter = s->content_counter;
  out->default_font = s->font_count ? ui__handle(0) : 0;
}

// ---- Cooked fonts ------------------------------------------------------------------------------

static void ui__font_index_ready(const AssetReadyInfo* info) {
  UIFontLoad* load = (UIFontLoad*)info->user;
  ui_font_index_arrived(load->ui, load->slot, info->handle, info->data, info->size);
}

// Returns a handle at once; the index comes later through ui__font_index_ready, and until then
// ui_resolve_font finds no font in the slot. Asking again for the same name gives the first
// handle, whether that load is pending, finished or refused.
u64 ui_load_font(UISystem* ui, const char* name) {
  QX_ASSERTF(ui->assets != nullptr, "ui_load_font: pass an AssetSystem to ui_create to load cooked fonts");
  if (!name) return 0;
  UIFontState* s = ui->fonts;
  for (u32 i = 0; i < s->font_count; i++)
    if (s->fonts[i].name && (s->fonts[i].name == name || cstr_eq(s->fonts[i].name, name))) return ui__handle(i);
  if (!ui__font_slot_check(ui)) return 0;
  u64 handle;
  UIFont* f = ui__font_new(ui, &handle);
  f->name = ui__arena_strdup(ui, name);  // the caller's text may be temporary
  UIFontLoad* load = (UIFontLoad*)arena_alloc(s->names_arena, sizeof(UIFontLoad), 8, 1);
  load->ui = ui;
  // The callback gets a slot number and looks the font up again when the index arrives.
  load->slot = (u32)handle;
  AssetLoadDesc d = {};
  d.path = f->name;
  d.on_ready = ui__font_index_ready;
  d.user = load;
  f->index_asset = asset_load_ex(ui->assets, &d, 1);
  return handle;
}

// Returns null when the index can be used, else a short reason that has already been logged. The
// length test must come first, because the kerning fields read next lie inside the header.
const char* ui_font_index_refusal(const void* bytes, u64 length, const char* asset_name) {
  const char* name = asset_name ? asset_name : "(unnamed)";
  if (!bytes || length < sizeof(UIFontBlobAsset)) {
    LOG_ERROR("ui", "ui: font index % refused (index truncated); text in it measures and draws as nothing", name);
    return "index truncated";
  }
  const UIFontBlobAsset* a = (const UIFontBlobAsset*)bytes;
  // An empty kerning array passes whatever its record size, since no record would be read with the
  // wrong stride.
  if (a->kern_exceptions.size && a->kern_exceptions.type_size != sizeof(MsdfKernException)) {
    LOG_ERROR("ui", "ui: font index cooked by an older engine (kerning record % bytes, this engine %); recook it: %",
              a->kern_exceptions.type_size, (u32)sizeof(MsdfKernException), name);
    return "kerning record size";
  }
  const char* why = font_cache_check_index(bytes, length, nullptr);
  if (why) {
    LOG_ERROR("ui", "ui: font index % refused (%); text in it measures and draws as nothing", name, why);
    return why;
  }
  return nullptr;
}

// Both ways to a cooked font end here: the asset callback of ui_load_font and the direct call in
// ui_font_from_index. A refused font keeps its slot and handle, and ui_font_from_index looks at
// the refused mark to avoid taking another slot for the same asset.
void ui_font_index_arrived(UISystem* ui, u32 slot, u64 asset, const void* bytes, u64 length) {
  UIFont* f = ui_font_at(ui, slot);
  if (!f) return;
  f->index_asset = asset;
  if (ui_font_index_refusal(bytes, length, f->name)) {
    f->refused = 1;
    return;
  }
  const UIFontBlobAsset* a = (const UIFontBlobAsset*)bytes;
  LOG_INFO("ui", "Font index loaded. glyphs % pages %", a->glyphs.size / sizeof(MsdfGlyph), a->page_paths.size / sizeof(StringBlob));
  f->index = a;
  f->index_bytes = length;
  // Text measured before the font arrived used other widths.
  ui->fonts->measure_generation++;
  if (ui->layout) {
    // The reset works on the current layout context, and this may run while another one is
    // current, so that one is put back afterwards.
    UILayoutContext* previous = lay_get_current_context();
    lay_set_current_context(ui->layout);
    lay_reset_measure_text_cache();
    lay_set_current_context(previous);
  }
}

// ---- OS fonts ----------------------------------------------------------------------------------

static const char* ui__cache_folder(const UISystem* ui, const char* folder) {
  // The caller's folder wins; without one the UI's own folder is used if its font cache is
  // enabled. Null means that neither applies.
  if (folder) return folder;
  return ui->font_cache_enabled ? ui->font_cache_dir : nullptr;
}

// Wraps an opened OS font in a runtime and gives it a slot. It leaves the slot's content_hash at
// 0; ui_load_os_font fills it in afterwards for its search for repeats.
u64 ui_load_font_runtime_os(UISystem* ui, OsFont* font, Arena* arena, const char* cache_folder, u64 content_hash) {
  UIFontRuntime* rt = font_runtime_create_os(font, arena, cache_folder, content_hash, &ui->fonts->textures);
  if (!rt) {
    LOG_ERROR("ui", "ui_load_font_runtime_os: failed to create OS font runtime");
    return 0;
  }
  // The runtime already exists at this point, so a full table has to destroy it before returning
  // 0.
  if (!ui__font_slot_check(ui)) {
    font_runtime_destroy(rt);
    return 0;
  }
  u64 handle;
  UIFont* f = ui__font_new(ui, &handle);
  f->runtime = rt;
  // The runtime's glyph map stands in for a cooked index, so ui_resolve_font can test f->index for
  // both kinds of font.
  f->index = (const UIFontBlobAsset*)font_runtime_glyph_map(rt);
  f->index_bytes = rt->index_size;
  return handle;
}

// Takes over the font and its arena. Fonts are compared by content hash, so two families or styles
// for which the platform opens the same face share one slot.
u64 ui_load_os_font(UISystem* ui, OsFont* font, Arena* arena, const char* cache_folder) {
  u64 hash = os_font_hash(font);
  UIFontState* s = ui->fonts;
  for (u32 i = 0; i < s->font_count; i++)
    if (s->fonts[i].runtime && s->fonts[i].content_hash == hash) {
      // The existing slot already serves this face, so the newly opened copy and its arena are
      // given up here; the caller must not touch either after the call.
      os_font_release(font);
      arena_destroy(arena);
      return ui__handle(i);
    }
  u64 handle = ui_load_font_runtime_os(ui, font, arena, cache_folder, hash);
  if (handle) ui_font_get(ui, handle)->content_hash = hash;
  return handle;
}

// The caller gets both a font and its arena or neither: on failure the arena is destroyed and
// *out_arena stays null. On success both are meant to go on together, as to ui_load_os_font.
OsFont* ui_open_system_font(const OsFontDesc* desc, Arena** out_arena) {
  *out_arena = nullptr;
  Arena* arena = font_runtime_arena_create();
  OsFont* font = os_font(desc);
  if (!font) {
    arena_destroy(arena);
    return nullptr;
  }
  *out_arena = arena;
  return font;
}

// A given name is loaded only as a cooked asset, with no fallback to the system font. Without a
// name the platform's font is tried first, and the cooked default is used only if that fails and
// an asset system exists. A font loaded before this call would take slot 0, the default that
// ui_font_stats reports.
void ui_fonts_load_default(UISystem* ui, const char* name) {
  if (name) {
    if (ui->assets) ui_load_font(ui, name);
    return;
  }
  Arena* arena = nullptr;
  OsFont* font = ui_open_system_font(nullptr, &arena);
  if (font && ui_load_os_font(ui, font, arena, ui__cache_folder(ui, nullptr))) return;
  if (ui->assets) ui_load_font(ui, UI_FONT_DEFAULT_ASSET);
}

// ---- Families ----------------------------------------------------------------------------------

u64 ui_font_family_create(UISystem* ui, const char* name, const char* cache_folder) {
  // Opens no font yet: faces are opened one style at a time by ui__family_resolve when text first
  // asks for them. A null name gives the platform's own UI face; "os-system" is only its label.
  if (!ui__family_slot_check(ui)) return 0;
  UIFontState* s = ui->fonts;
  u32 slot = s->family_count++;
  UIFontFamily* fam = &s->families[slot];
  memset(fam, 0, sizeof(*fam));
  string64_set(&fam->name, name ? name : "os-system");
  fam->os_backed = 1;
  fam->platform_name = ui__arena_strdup(ui, name);
  fam->cache_folder = ui__arena_strdup(ui, cache_folder);
  return ui__handle(slot);
}

bool ui_font_family_set_names(UISystem* ui, u64 family, const char* const* names, u32 count) {
  UIFontFamily* fam = ui_font_family_get(ui, family);
  // Faces already opened came from the earlier name, so the list can no longer be changed once
  // there is one. Names past the limit are dropped and the call still succeeds.
  if (!fam || fam->face_count) return false;
  fam->name_count = count < UI_FONT_FAMILY_NAMES ? count : UI_FONT_FAMILY_NAMES;
  for (u32 i = 0; i < fam->name_count; i++) fam->names[i] = ui__arena_strdup(ui, names[i]);
  return true;
}

bool ui_font_family_add_fallback(UISystem* ui, u64 family, u64 fallback) {
  UIFontFamily* fam = ui_font_family_get(ui, family);
  if (!fam || fam->fallback_count >= UI_FONT_FAMILY_FALLBACKS) return false;
  fam->fallback_families[fam->fallback_count++] = fallback;
  return true;
}

// Created on first use and takes an ordinary family slot. If the table is full, 0 is stored and
// the next call tries again.
u64 ui_system_font_family(UISystem* ui) {
  UIFontState* s = ui->fonts;
  if (!s) return 0;
  if (!s->system_family) s->system_family = ui_font_family_create(ui, nullptr, nullptr);
  return s->system_family;
}

// The platform's request for a style of a family name (5 = normal stretch goes as not given).
OsFontDesc ui_font_os_desc(const char* family, u32 style) {
  // Unpacks a style key: weight in the low 16 bits, italic in the next 8, stretch in the top 8.
  // For example 0x050102BC gives weight 700, italic 1 and stretch 5, which is passed as 0, with
  // bold set because 700 is at least 600.
  OsFontDesc d = {};
  d.family = family;
  d.weight = (u16)(style & 0xffffu);
  d.italic = (style >> 16) & 0xffu;
  u32 stretch = (style >> 24) & 0xffu;
  d.stretch = (u8)(stretch == 5 ? 0 : stretch);
  d.bold = d.weight >= 600;
  return d;
}

// The name a family's faces open under: the chosen name of its list, else its platform name.
const char* ui_font_family_current_name(const UIFontFamily* fam) {
  // A chosen_name equal to name_count marks that no listed name opened; null then asks for the
  // platform's own face.
  if (fam->name_count && fam->names_resolved) return fam->chosen_name < fam->name_count ? fam->names[fam->chosen_name] : nullptr;
  return fam->name_count ? fam->names[0] : fam->platform_name;
}

// Opens the family's face of a style, making the name choice of a name list once.
static OsFont* ui__family_open(UIFontFamily* fam, u32 style, Arena** arena) {
  OsFontDesc d = ui_font_os_desc(ui_font_family_current_name(fam), style);
  OsFont* font = ui_open_system_font(&d, arena);
  // The first style opened settles the name for the whole family, so later weights and italics ask
  // for the same typeface instead of each finding its own match in the list.
  if (fam->name_count && !fam->names_resolved) {
    u32 chosen = 0;
    // Starts at 1 because names[0] was tried above. If only the third of three names opens, chosen
    // ends as 2.
    for (u32 i = 1; !font && i < fam->name_count; i++) {
      d.family = fam->names[i];
      font = ui_open_system_font(&d, arena);
      chosen = i;
    }
    if (!font) {
      d.family = nullptr;
      font = ui_open_system_font(&d, arena);
      chosen = fam->name_count;  // the platform's own UI face
    }
    fam->chosen_name = chosen;
    // Set even when nothing opened, so the list is walked only once; later styles then go straight
    // to the platform's own face.
    fam->names_resolved = 1;
    LOG_INFO("ui", "ui font-family: using %", chosen < fam->name_count ? fam->names[chosen] : "<system>");
  }
  return font;
}

// Finds or opens the face of an OS-backed family. The style is first brought to one normal form,
// so that requests meaning the same share a face and do not use up the small face table.
static UIFontFace* ui__family_resolve(UISystem* ui, UIFontFamily* fam, u32 style) {
  u32 weight = style & 0xffffu;
  if (weight == 0) weight = 400;
  // Rounds to the nearest hundred: 449 gives 400, 450 gives 500. A weight of 30 rounds to 0 and is
  // then raised to 100, and 1000 is lowered to 900.
  weight = (weight + 50) / 100 * 100;
  weight = weight < 100 ? 100 : (weight > 900 ? 900 : weight);
  u32 italic = ((style >> 16) & 0xffu) ? 1 : 0;
  u32 stretch = (style >> 24) & 0xffu;
  // 0 means not given and becomes 5, the normal stretch; values above 9 become 9.
  stretch = stretch == 0 ? 5 : (stretch > 9 ? 9 : stretch);
  u32 key = ui_font_style_key(weight, italic, stretch);
  for (u32 i = 0; i < fam->face_count; i++)
    if (fam->faces[i].style == key) return &fam->faces[i];
  if (fam->face_count >= UI_FONT_FAMILY_FACES) {
    LOG_ERROR("ui", "ui_family_resolve: os-backed family style cache full");
    return nullptr;
  }
  Arena* arena = nullptr;
  OsFont* font = ui__family_open(fam, key, &arena);
  if (!font) {
    const char* name = ui_font_family_current_name(fam);
    LOG_ERROR("ui", "ui_family_resolve: os_font_open_system failed for family %", name ? name : "<system>");
    return nullptr;
  }
  // The font and arena pass to ui_load_os_font here. The family's own cache folder is preferred
  // over the UI's.
  u64 handle = ui_load_os_font(ui, font, arena, ui__cache_folder(ui, fam->cache_folder));
  if (!handle) return nullptr;
  // A face is added only once its font has loaded, so a failure leaves no entry behind and the
  // next request tries again.
  UIFontFace* face = &fam->faces[fam->face_count++];
  memset(face, 0, sizeof(*face));
  face->style = key;
  face->font = handle;
  return face;
}

// ---- Cooked families ---------------------------------------------------------------------------

static void ui__family_ready(const AssetReadyInfo* info) {
  UIFontLoad* load = (UIFontLoad*)info->user;
  ui_font_family_arrived(load->ui, load->slot, info->handle, info->data, info->size);
}

// Returns a handle before the family file has arrived. A repeated path gives the same handle;
// OS-backed families are left out of that search because their platform_name is a font name, not a
// path.
u64 ui_load_font_family(UISystem* ui, const char* path) {
  QX_ASSERTF(ui->assets != nullptr, "ui_load_font_family: pass an AssetSystem to ui_create to load cooked font families");
  if (!path) return 0;
  UIFontState* s = ui->fonts;
  for (u32 i = 0; i < s->family_count; i++)
    if (!s->families[i].os_backed && s->families[i].platform_name && cstr_eq(s->families[i].platform_name, path)) return ui__handle(i);
  if (!ui__family_slot_check(ui)) return 0;
  u32 slot = s->family_count++;
  UIFontFamily* fam = &s->families[slot];
  memset(fam, 0, sizeof(*fam));
  string64_set(&fam->name, path);
  fam->platform_name = ui__arena_strdup(ui, path);  // the asset path, for a repeated load
  fam->asset_state = UI_FONT_FAMILY_LOADING;
  UIFontLoad* load = (UIFontLoad*)arena_alloc(s->names_arena, sizeof(UIFontLoad), 8, 1);
  load->ui = ui;
  load->slot = slot;
  AssetLoadDesc d = {};
  d.path = fam->platform_name;
  d.type_name = "UIFontFamilyBlobAsset";
  d.on_ready = ui__family_ready;
  d.user = load;
  fam->asset = asset_load(ui->assets, &d);
  return ui__handle(slot);
}

// Checks the file before any of it is used: first that the header fits, then its type and size,
// then that the style array lies inside the file. Only a file that passes all three is kept in
// fam->blob.
void ui_font_family_arrived(UISystem* ui, u32 slot, u64 asset, const void* bytes, u64 length) {
  UIFontState* s = ui->fonts;
  if (slot >= s->family_count || s->families[slot].os_backed) return;
  UIFontFamily* fam = &s->families[slot];
  fam->asset = asset;
  const char* why = nullptr;
  const UIFontFamilyBlobAsset* a = (const UIFontFamilyBlobAsset*)bytes;
  if (!bytes || length < sizeof(UIFontFamilyBlobAsset)) why = "family truncated";
  else if (a->header.asset_type_hash != reflect_typehash("UIFontFamilyBlobAsset") || a->header.asset_size != length) why = "family header";
  else if (!blob_array_valid(bytes, length, &a->styles, sizeof(FontStyleEntry), reflect_typehash("FontStyleEntry"))) why = "style array bounds";
  if (why) {
    LOG_ERROR("ui", "ui: font family % refused (%); text in it measures and draws as nothing", fam->platform_name, why);
    fam->asset_state = UI_FONT_FAMILY_REFUSED;
    fam->blob = nullptr;
    fam->face_count = 0;
    s->measure_generation++;  // its text measures as nothing from now on
    return;
  }
  // The display name, when its characters lie inside the file (the offset may be negative).
  u32 n = a->family_name.len;
  // The offset counts from the family_name field itself, not from the start of the file, so the
  // field's own position is added. Working in signed 64 bits lets a negative result be caught by
  // the test below.
  i64 start = (i64)offsetof(UIFontFamilyBlobAsset, family_name) + a->family_name.offset;
  if (n && start >= 0 && (u64)start + n <= length) {
    char name[64];
    // A name of 80 bytes is cut to 63, which leaves room for the closing zero.
    u32 cut = n < 63 ? n : 63;
    memcpy(name, (const u8*)bytes + start, cut);
    name[cut] = 0;
    string64_set(&fam->name, name);
  }
  fam->blob = a;
  fam->asset_state = UI_FONT_FAMILY_READY;
  fam->face_count = 0;  // faces come from these styles
  // Text measured while the family was loading fell back to other fonts.
  ui->fonts->measure_generation++;
  if (ui->layout) {
    UILayoutContext* previous = lay_get_current_context();
    lay_set_current_context(ui->layout);
    lay_reset_measure_text_cache();
    lay_set_current_context(previous);
  }
}

// Gives the font slot of a loaded index asset, making one if needed. An asset that is not ready
// gives 0 without taking a slot, so the caller can simply ask again later.
u64 ui_font_from_index(UISystem* ui, u64 index_asset) {
  if (!ui->assets || !index_asset || asset_get_state(ui->assets, index_asset) != ASSET_READY) return 0;
  const void* bytes = asset_get_data(ui->assets, index_asset);
  BlobAssetRef ref = {};
  ref.handle = index_asset;
  u64 length = 0;
  // Called only for the length, which ui_font_index_arrived needs for its checks.
  asset_blob_ref_resolve(ui->assets, &ref, &length);
  UIFontState* s = ui->fonts;
  for (u32 i = 0; i < s->font_count; i++) {
    const UIFont* f = &s->fonts[i];
    // A runtime font's index is its own glyph map, not asset data, so it cannot match.
    if (f->runtime) continue;
    if (f->index && f->index == bytes) return ui__handle(i);
    if (f->refused && f->index_asset == index_asset) return 0;  // refused once, logged once
  }
  if (!ui__font_slot_check(ui)) return 0;
  u64 handle;
  UIFont* f = ui__font_new(ui, &handle);
  f->name = ui__arena_strdup(ui, asset_get_path(ui->assets, index_asset));
  ui_font_index_arrived(ui, (u32)handle, index_asset, bytes, length);
  // A refused font still occupies its slot; the search above finds it there next time and returns
  // 0 at once.
  return f->refused ? 0 : handle;
}

// Absolute difference of two unsigned values.
static u32 ui__distance(u32 a, u32 b) { return a > b ? a - b : b - a; }

// Picks by stretch first, then italic, then weight. With normal 400, normal italic 700 and a
// stretch 3 entry of weight 500, a request for upright 500 at stretch 5 gives the normal 400: the
// exact weight loses on stretch and the 700 on italic. Returns null for a null family or an empty
// style array.
const FontStyleEntry* ui_family_nearest_style(const UIFontFamilyBlobAsset* family, u32 style) {
  u32 count = 0;
  const FontStyleEntry* styles =
      family ? (const FontStyleEntry*)blob_ptr_get(&family->styles, "FontStyleEntry", sizeof(FontStyleEntry), &count) : nullptr;
  if (!count) return nullptr;
  // A 0 means the same in the request as in the entries: weight 400 and stretch 5.
  u32 weight = style & 0xffffu ? style & 0xffffu : 400u;
  u32 italic = (style >> 16) & 0xffu ? 1u : 0u;
  u32 stretch = (style >> 24) & 0xffu ? (style >> 24) & 0xffu : 5u;
  auto width_of = [](const FontStyleEntry& e) { return e.width ? (u32)e.width : 5u; };
  auto weight_of = [](const FontStyleEntry& e) { return e.weight ? (u32)e.weight : 400u; };
  u32 best_stretch = 0xffffffffu;
  for (u32 i = 0; i < count; i++) {
    u32 d = ui__distance(width_of(styles[i]), stretch);
    if (d < best_stretch) best_stretch = d;
  }
  // Looks only among the entries at the best stretch, since an entry with the right italic but a
  // worse stretch is already out.
  bool any_same_italic = false;
  for (u32 i = 0; i < count; i++)
    if (ui__distance(width_of(styles[i]), stretch) == best_stretch && (styles[i].italic ? 1u : 0u) == italic) any_same_italic = true;
  const FontStyleEntry* best = nullptr;
  for (u32 i = 0; i < count; i++) {
    const FontStyleEntry& e = styles[i];
    if (ui__distance(width_of(e), stretch) != best_stretch) continue;
    // When an entry at this stretch has the wanted italic, the others are skipped. When none has
    // it, all of them differ and all stay in the choice.
    if (((e.italic ? 1u : 0u) == italic) != any_same_italic) continue;
    if (!best) {
      best = &e;
      continue;
    }
    u32 d = ui__distance(weight_of(e), weight), bd = ui__distance(weight_of(*best), weight);
    // A tie goes to the lighter entry: between 400 and 700, a request for 550 is 150 away from
    // both and gives 400.
    if (d < bd || (d == bd && weight_of(e) < weight_of(*best))) best = &e;
  }
  return best;
}

// The face of a cooked family's style: the nearest style's font, taken from its index asset.
static UIFontFace* ui__family_asset_face(UISystem* ui, UIFontFamily* fam, u32 style) {
  // While the family is loading or refused there is no face, and ui_resolve_font stays on slot 0.
  if (fam->asset_state != UI_FONT_FAMILY_READY) return nullptr;
  const FontStyleEntry* e = ui_family_nearest_style(fam->blob, style);
  if (!e) return nullptr;
  // The key comes from the entry found, not from the request, so requests for 500 and 550 that
  // both land on a 400 entry share one face.
  u32 key = ui_font_style_key(e->weight ? e->weight : 400u, e->italic, e->width ? e->width : 5u);
  for (u32 i = 0; i < fam->face_count; i++)
    if (fam->faces[i].style == key) {
      UIFontFace* face = &fam->faces[i];
      // The face may have been made before its index asset was ready; its font is then still 0 and
      // is asked for again on each use.
      if (!face->font) {
        u64 asset;
        memcpy(&asset, (const u8*)e + offsetof(FontStyleEntry, font) + offsetof(BlobAssetRef, handle), 8);
        face->font = ui_font_from_index(ui, asset);
      }
      return face;
    }
  if (fam->face_count >= UI_FONT_FAMILY_FACES) return nullptr;
  u64 asset;  // the style's font as the asset system resolved it (the record is 4-byte packed)
  memcpy(&asset, (const u8*)e + offsetof(FontStyleEntry, font) + offsetof(BlobAssetRef, handle), 8);
  UIFontFace* face = &fam->faces[fam->face_count++];
  memset(face, 0, sizeof(*face));
  face->style = key;
  face->font = ui_font_from_index(ui, asset);
  return face;
}

UIFontFace* ui_family_face(UISystem* ui, u64 family, u32 style) {
  UIFontFamily* fam = ui_font_family_get(ui, family);
  if (!fam) return nullptr;
  if (!fam->os_backed) return ui__family_asset_face(ui, fam, style);
  return ui__family_resolve(ui, fam, style);
}

u64 ui_family_font(UISystem* ui, u64 family, u32 style) {
  UIFontFace* face = ui_family_face(ui, family, style);
  if (!face || !face->font) return 0;
  UIFont* f = ui_font_get(ui, face->font);
  // The first family to use a font stays recorded on it, with the style. ui_resolve_font reads
  // this to find a family and face for a plain font id.
  if (f && !f->family) {
    f->family = family;
    f->style = face->style;
  }
  return face->font;
}

u64 ui_font_family_weight(UISystem* ui, u64 family, u32 weight) { return ui_family_font(ui, family, ui_font_style_key(weight, 0, 0)); }

// ---- Resolution --------------------------------------------------------------------------------

UIResolvedFont ui_resolve_font(UISystem* ui, u16 font_id, u32* out_slot) {
  // Turns a 16-bit font id into a font, family and face. An id with the family bit names a family
  // and style; any other id is a font slot. This can do real work: it may create the system family
  // or open an OS font, adding slots on the way.
  UIResolvedFont r = {};
  u32 slot = 0;
  UIFontState* s = ui->fonts;
  if (!s) {
    if (out_slot) *out_slot = 0;
    return r;
  }
  u64 family = 0;
  u32 style = 0;
  if (font_id & UI_FONT_ID_FAMILY_BIT) {
    u32 fslot = (font_id >> 9) & 63u;
    if (fslot == UI_FONT_SYSTEM_FAMILY_ID_SLOT) family = ui_system_font_family(ui);
    else if (fslot < s->family_count) family = ui__handle(fslot);
    u32 weight = (font_id & 15u) ? (font_id & 15u) * 100u : 400u;
    // Low bits 0xB7 hold weight 7, italic 1 in bit 4 and stretch 5 in bits 5 to 8, which gives the
    // style 0x050102BC: weight 700, italic, stretch 5. Bits 9 to 14 hold the family slot.
    style = ((((u32)(font_id >> 5) & 15u) << 8) | ((font_id >> 4) & 1u)) << 16 | weight;
  } else {
    slot = font_id;
  }
  // If the family is unknown or has no usable face, slot keeps its 0 and the text uses the first
  // font.
  if (family) {
    UIFontFace* face = ui_family_face(ui, family, style);
    if (face && face->font) {
      r.family = ui_font_family_get(ui, family);
      r.family_handle = family;
      r.face = face;
      slot = (u32)face->font;
      UIFont* f = ui_font_at(ui, slot);
      if (f && !f->family) {
        f->family = family;
        f->style = face->style;
      }
    }
  }
  // The font stays null until its index is there, while out_slot still reports the slot.
  if (slot < s->font_count && s->fonts[slot].index) r.font = &s->fonts[slot];
  // Reached for a plain font slot or after the fall back to slot 0. The family and face come from
  // what was recorded on the font, else from the system family at weight 400; r.font itself does
  // not change. Fonts opened on the way leave it valid, because the table never moves.
  if (r.font && !r.face) {
    u64 fam = r.font->family ? r.font->family : ui_system_font_family(ui);
    u32 key = r.font->family ? r.font->style : 400u;
    UIFontFace* face = ui_family_face(ui, fam, key);
    if (face) {
      r.family = ui_font_family_get(ui, fam);
      r.family_handle = fam;
      r.face = face;
    }
  }
  if (out_slot) *out_slot = slot;
  return r;
}
