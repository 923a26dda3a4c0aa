// Stroked icons: the blob check, the code point lookup and the stroke paint records.
#include "engine/ui/ui_icon.h"

#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_paint.h"
#include "lib/algo/algo_random.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"

#include <string.h>

// The verdicts of the blobs a UI has used (a small ring: a blob pushed out is checked again).
struct UIIconChecks {
  // A kept verdict matches on address, size and root hash together; ui_icon_blob_usable compares
  // all three before it trusts an entry.
  const void* blobs[UI_ICON_CHECKED_BLOBS];
  u64 sizes[UI_ICON_CHECKED_BLOBS];
  u64 roots[UI_ICON_CHECKED_BLOBS];  // wyhash of the 96-byte root: a freed set's address reused
  u8 usable[UI_ICON_CHECKED_BLOBS];
  // `count` grows until the ring is full; from then on `next` picks the slot to overwrite.
  u32 count, next;
  u32 refused_logged;
  u32 missing_logged;
};

// An array of `type` elements of 16 bytes inside the blob; its element count in *count.
static bool ui__icon_array(const u8* base, u64 size, const BlobPtr* p, const char* type, u32* count, const char** reason) {
  *count = 0;
  // An empty array passes whatever its type or offset says, so callers must test the count before
  // they form a pointer from the offset.
  if (p->size == 0) return true;
  if (p->typehash != reflect_typehash(type) || p->type_size != 16) {
    *reason = "an array is not of its element type";
    return false;
  }
  if (p->size % 16) {
    *reason = "an array's size is not a whole number of elements";
    return false;
  }
  // The offset counts from the BlobPtr's own address, not from the blob's start: a BlobPtr at byte
  // 64 with offset 32 points at byte 96, the first byte after the root.
  i64 start = (i64)((const u8*)p - base) + p->offset;
  // The signed comparison comes first, so a negative start is refused before the cast to u64 could
  // turn it into a huge number. Elements hold 4-byte fields, hence the test for a multiple of 4.
  if (start < (i64)sizeof(UIIconStrokesBlob) || (u64)start + p->size > size || start % 4) {
    *reason = "an array lies outside the blob";
    return false;
  }
  *count = p->size / 16;
  return true;
}

bool ui_icon_blob_check(const void* blob, u64 size, const char** reason) {
  const char* why = nullptr;
  // `reason` may be null; the local pointer then takes the text, so the checks below can write
  // without testing.
  const char** r = reason ? reason : &why;
  if (!blob || size < sizeof(UIIconStrokesBlob) || !blob_header_check(blob, size)) {
    *r = "not a cooked blob of its size";
    return false;
  }
  const UIIconStrokesBlob* b = (const UIIconStrokesBlob*)blob;
  if (b->header.asset_type_hash != (u64)reflect_typehash("UIIconStrokesBlob")) {
    *r = "the blob is not a UIIconStrokesBlob";
    return false;
  }
  u32 nstrokes = 0, npoints = 0;
  if (!ui__icon_array((const u8*)blob, size, &b->strokes, "UIIconStroke", &nstrokes, r) ||
      !ui__icon_array((const u8*)blob, size, &b->points, "UIIconStrokePoint", &npoints, r))
    return false;
  const UIIconStroke* s = nstrokes ? (const UIIconStroke*)((const u8*)&b->strokes + b->strokes.offset) : nullptr;
  u64 icon_points = 0;
  for (u32 i = 0; i < nstrokes; i++) {
    // The sum is taken in 64 bits: first 0xFFFFFFFF with count 2 would wrap to 1 in 32 bits and
    // pass.
    if ((u64)s[i].first + s[i].count > npoints) {
      *r = "a stroke's points pass the end of the point array";
      return false;
    }
    // Ascending order is what the binary search in ui_stroke_icon_paints relies on. Equal
    // neighbours are allowed, since one icon can have several strokes.
    if (i && s[i].code_point < s[i - 1].code_point) {
      *r = "the strokes are not sorted by code point";
      return false;
    }
    // Strokes may share points, but one icon never needs more points than the set holds (a set
    // whose strokes repeat one range many times would otherwise make records without end).
    icon_points = (i && s[i].code_point == s[i - 1].code_point ? icon_points : 0) + s[i].count;
    // With 8 points in the set, two strokes of one icon that both use points 0 to 5 add up to 12
    // and are refused, while two strokes of 4 points pass.
    if (icon_points > npoints) {
      *r = "an icon's strokes use more points than the set holds";
      return false;
    }
  }
  return true;
}

bool ui_icon_blob_usable(UISystem* ui, const void* blob, u64 size) {
  if (!ui->icon_checks) ui->icon_checks = (UIIconChecks*)arena_alloc(ui->arena, sizeof(UIIconChecks), 16, 1);
  UIIconChecks* c = ui->icon_checks;
  // The hash covers the root alone, so a blob's arrays must not change in place under an unchanged
  // root: the old verdict would be returned. A null or short blob hashes to 0 without being read.
  u64 root = blob && size >= sizeof(UIIconStrokesBlob) ? wyhash(blob, sizeof(UIIconStrokesBlob), 0) : 0;
  for (u32 i = 0; i < c->count; i++)
    if (c->blobs[i] == blob && c->sizes[i] == size && c->roots[i] == root) return c->usable[i] != 0;
  const char* reason = "";
  bool ok = ui_icon_blob_check(blob, size, &reason);
  if (!ok && !c->refused_logged) {
    c->refused_logged = 1;
    LOG_ERROR("ui", "ui: icon strokes blob refused (%): its icons draw nothing", reason);
  }
  // Slots fill from 0 to 15, then the index wraps and the 17th blob replaces an earlier entry.
  // Refused blobs are kept too, so they are not checked again each time they are used.
  u32 slot = c->count < UI_ICON_CHECKED_BLOBS ? c->count++ : (c->next++ % UI_ICON_CHECKED_BLOBS);
  c->blobs[slot] = blob;
  c->sizes[slot] = size;
  c->roots[slot] = root;
  c->usable[slot] = ok ? 1 : 0;
  return ok;
}

void* ui_icon_blob_write(Allocator* allocator, f32 view_w, f32 view_h, const UIIconStroke* strokes, u32 stroke_count,
                         const UIIconStrokePoint* points, u32 point_count, u64* out_size) {
  // Layout is root, strokes, points: 2 strokes and 5 points give 96 + 32 + 80 = 208 bytes, with
  // strokes at 96 and points at 128.
  u64 size = sizeof(UIIconStrokesBlob) + 16ull * stroke_count + 16ull * point_count;
  u8* data = (u8*)allocator_alloc(allocator, size);
  if (!data) return nullptr;
  UIIconStrokesBlob* b = (UIIconStrokesBlob*)data;
  blob_header_fill(&b->header, "UIIconStrokesBlob", size);
  b->view_w = view_w, b->view_h = view_h;
  u64 at = sizeof(UIIconStrokesBlob);
  b->strokes = BlobPtr{(i32)(at - offsetof(UIIconStrokesBlob, strokes)), 16 * stroke_count, 16, reflect_typehash("UIIconStroke")};
  if (stroke_count) memcpy(data + at, strokes, 16ull * stroke_count);
  at += 16ull * stroke_count;
  b->points = BlobPtr{(i32)(at - offsetof(UIIconStrokesBlob, points)), 16 * point_count, 16, reflect_typehash("UIIconStrokePoint")};
  if (point_count) memcpy(data + at, points, 16ull * point_count);
  // Empty arrays get a zeroed BlobPtr, which ui__icon_array accepts by its size of 0.
  if (!stroke_count) b->strokes = BlobPtr{};
  if (!point_count) b->points = BlobPtr{};
  *out_size = size;
  return data;
}

void ui_stroke_icon_paints(UISystem* ui, const UIRenderCommand* cmd, u32 index, UIElementExt* ext) {
  // Flags and count are cleared before anything can fail, so an early return leaves the element
  // without stroke records.
  ext->paint_command = (i32)index;
  ext->paint_flags = 0;
  ext->paint_count = 0;
  if (!ui_icon_blob_usable(ui, ext->stroke_blob, ext->stroke_blob_size)) return;
  const UIIconStrokesBlob* b = (const UIIconStrokesBlob*)ext->stroke_blob;
  u32 nstrokes = b->strokes.size / 16;
  const UIIconStroke* s = nstrokes ? (const UIIconStroke*)((const u8*)&b->strokes + b->strokes.offset) : nullptr;
  const UIIconStrokePoint* pts = b->points.size ? (const UIIconStrokePoint*)((const u8*)&b->points + b->points.offset) : nullptr;
  // The first stroke whose code point is not below the element's, and the run with exactly it.
  u32 lo = 0, hi = nstrokes, cp = ext->stroke_code_point;
  // Lower bound: for code points 5, 7, 7, 9 and cp 7 the range shrinks from 0-4 to 0-2, 0-1 and
  // 1-1, so lo is 1 and the run below ends at 3. With no strokes the loop is skipped and `s` stays
  // unread.
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    if (s[mid].code_point < cp) lo = mid + 1;
    else hi = mid;
  }
  u32 end = lo;
  u64 total = 0;
  while (end < nstrokes && s[end].code_point == cp) total += s[end++].count;
  // Strokes that exist but hold no points count as missing too.
  if (total == 0) {
    if (!ui->icon_checks->missing_logged) {
      ui->icon_checks->missing_logged = 1;
      LOG_ERROR("ui", "ui: .stroke codepoint % has no strokes in its set (UIIconSetDesc.strokes)", fmt_hex(cp));
    }
    return;
  }
  UITransformParts p = ui_transform_decompose(cmd);
  f32 w = cmd->box.width * p.scale_x, h = cmd->box.height * p.scale_y, sc = ui->scale;
  // Target pixels per view-box unit, separately for each axis: a box 48 wide at UI scale 2 over a
  // view box 24 wide gives kx = 4. The lower limit keeps a zero view size from dividing by zero.
  f32 kx = sc * w / (b->view_w > 0.000001f ? b->view_w : 0.000001f), ky = sc * h / (b->view_h > 0.000001f ? b->view_h : 0.000001f);
  UIPaintRecord rec;
  memset(&rec, 0, sizeof(rec));
  rec.w[20] = ext->stroke_params[0], rec.w[21] = ext->stroke_params[1];
  rec.w[24] = (f32)UI_PAINT_RECORD_STROKES;
  rec.w[26] = (f32)total;
  // The element keeps the header's index only; the point records must be pushed right after it,
  // with no other paint in between.
  ext->paint_index = (i32)ui_paint_push(ui, &rec);
  u32 records = 1, slot = 0;
  memset(&rec, 0, sizeof(rec));
  for (u32 i = lo; i < end; i++) {
    // Half the width times the mean of both scales: width 2 with kx = ky = 4 gives 4, half of an
    // 8-pixel stroke.
    f32 r = s[i].width * 0.25f * (kx + ky);
    for (u32 k = 0; k < s[i].count; k++) {
      const UIIconStrokePoint& pt = pts[s[i].first + k];
      // Moves the origin to the element's centre: with kx 4 and w 48 at scale 2, view-box x 12
      // lands on 0 and x 24 on 48.
      rec.w[slot * 4 + 0] = kx * pt.x - sc * w * 0.5f;
      rec.w[slot * 4 + 1] = ky * pt.y - sc * h * 0.5f;
      // Copies the bits rather than converting the number, so the break mark arrives as 1.0f.
      memcpy(&rec.w[slot * 4 + 2], &pt.word, 4);
      rec.w[slot * 4 + 3] = r;
      if (++slot == 4) {
        ui_paint_push(ui, &rec);
        memset(&rec, 0, sizeof(rec));
        records++, slot = 0;
      }
    }
  }
  // Pushes a last record that is partly filled, its unused slots zero. Five points make a header
  // and two records, so `records` is 3.
  if (slot) ui_paint_push(ui, &rec), records++;
  ext->paint_flags = UI_PAINT_FLAG_STROKES;
  ext->paint_count = records;
}
