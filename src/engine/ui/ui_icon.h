// Stroked icons: an icon set cooked as polylines (a UIIconStrokesBlob) drawn by the quad programs
// from paint records: a header record (kind 4, the icon's point count, the element's two stroke
// parameters) and records of four points each, placed in target pixels about the element's centre
// with the stroke's half width. A blob is checked once when first used; a bad one is refused with
// one error per UI and its icons draw nothing.
#pragma once

#include "engine/ui/ui.h"
#include "lib/formats/formats_blob.h"

// A point's pass-through word holding 1.0f: the point begins a new polyline (no segment joins it
// to the point before). The cooker sets it on every stroke's first point and 0 on the others;
// the programs read the word as a float (a whole float survives GPU paths that flush tiny ones).
#define UI_ICON_POINT_BREAK 0x3F800000u
#define UI_ICON_CHECKED_BLOBS 16u

struct UIIconStrokesBlob {
  BlobAssetHeader header;
  f32 view_w, view_h;
  BlobPtr strokes;  // UIIconStroke, sorted by code point
  BlobPtr points;   // UIIconStrokePoint
};
static_assert(sizeof(UIIconStrokesBlob) == 96, "icon strokes blob root");

struct UIIconStroke {
  u32 code_point;
  u32 first, count;  // points
  f32 width;         // view-box units
};
struct UIIconStrokePoint {
  f32 x, y;  // view-box units, y down
  u32 word;  // passed through unchanged
  u32 unused;
};
static_assert(sizeof(UIIconStroke) == 16 && sizeof(UIIconStrokePoint) == 16, "icon stroke records");

// Checks a blob of `size` bytes: its header and root type, both arrays of their element type and
// size inside the blob, every stroke's points inside the point array, code points ascending.
// False with the reason when it is refused.
bool ui_icon_blob_check(const void* blob, u64 size, const char** reason);
// The same, once per blob for the UI (the verdict is kept): a refused blob logs one error per UI.
bool ui_icon_blob_usable(UISystem* ui, const void* blob, u64 size);
// The stroke records of a rectangle whose extension names a strokes blob (the paint pass).
void ui_stroke_icon_paints(UISystem* ui, const UIRenderCommand* command, u32 command_index, UIElementExt* ext);
// Writes an icon set blob (strokes sorted by code point by the caller; each stroke's first point
// gets UI_ICON_POINT_BREAK in its word) into memory from `allocator`; its size in *out_size.
void* ui_icon_blob_write(Allocator* allocator, f32 view_w, f32 view_h, const UIIconStroke* strokes, u32 stroke_count,
                         const UIIconStrokePoint* points, u32 point_count, u64* out_size);
