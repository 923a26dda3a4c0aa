// The solo screens on lavapipe. A finished reversi game and its review: at the centre of every square the
// picture shows the inner colour of the disc the game has there (black or white), the last move's
// dot on its disc, or the square's own green when it is empty; on the review's first page the
// position before the reviewed move. Then a pyramid deal without card pictures: each card's frame
// in the colour of its state (covered, playable, selected), a removed card not drawn. And the chess
// puzzle panel reading "Checkmate!" after the mating move is judged on the table: its status line
// matches, pixel for pixel, a reference panel's line of those words and no other candidate's.
#include <gtest/gtest.h>
#include <math.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/gpu/gpu_target_util.h"
#include "engine/host/host_engine.h"
#include "engine/rendering/renderer_child.h"
#include "engine/ui/ui_feature.h"
#include "engine/ui/ui_font.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_layout.h"
#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_chess.h"
#include "tabletop/tt_reversi.h"
#include "tabletop/tt_settings.h"
#include "tabletop/ui/tt_puzzle_panel.h"
#include "tabletop/ui/tt_pyramid_ui.h"
#include "tabletop/ui/tt_reversi_ui.h"

extern QxEngine g_qx_engine;

using namespace erb_test;

namespace {

UITextDimensions fixed_measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 4.0f, 9, 7}; }

struct Px {
  i32 r, g, b;
};

i32 distance(Px a, Px b) { return std::max(abs(a.r - b.r), std::max(abs(a.g - b.g), abs(a.b - b.b))); }

// A line of text as the UI drew it, read back from the frame's glyph records.
struct ReadLine {
  std::string text;
  std::vector<UIGlyphInstance> glyphs;  // the drawn quads, in reading order
  f32 baseline;
};

// The text lines the UI drew this frame with their glyphs' centres inside a box. Each glyph
// instance of the frame's draws is matched to the glyph of the draw's font page whose atlas quad
// it samples (its code point), the glyphs are grouped into lines by baseline and ordered by pen,
// and a gap of more than a tenth of the em between two glyphs reads as a space.
std::vector<ReadLine> read_drawn_lines(UISystem* ui, f32 left, f32 top, f32 right, f32 bottom) {
  struct Read {
    UIGlyphInstance quad;
    u32 cp;
    f32 baseline, pen, end, em;
  };
  u32 draw_count = 0, glyph_count = 0;
  const UIGlyphDraw* const* draws = ui_text_frame_draws(ui, &draw_count);
  const UIGlyphInstance* glyphs = ui_text_frame_glyphs(ui, &glyph_count);
  std::vector<bool> taken(glyph_count, false);
  std::vector<Read> reads;
  for (u32 d = 0; d < draw_count; d++) {
    // The font and page whose texture the draw samples.
    const UIFont* font = nullptr;
    u32 page = 0;
    for (u32 slot = 0; !font && ui_font_at(ui, slot); slot++) {
      const UIFont* f = ui_font_at(ui, slot);
      if (!f->index) continue;
      const MsdfGlyph* all = ui_font_index_glyphs(f->index);
      const u32 n = ui_font_index_glyph_count(f->index);
      u32 pages = 0;
      for (u32 i = 0; i < n; i++) pages = std::max(pages, all[i].page + 1);
      for (u32 p = 0; p < pages && !font; p++)
        if (ui_font_key_texture(ui, slot << 16 | p) == draws[d]->texture) font = f, page = p;
    }
    if (!font) continue;
    const MsdfGlyph* all = ui_font_index_glyphs(font->index);
    const u32 n = ui_font_index_glyph_count(font->index);
    for (u32 i = draws[d]->first; i < draws[d]->first + draws[d]->count && i < glyph_count; i++) {
      if (taken[i]) continue;
      taken[i] = true;
      const UIGlyphInstance& q = glyphs[i];
      const MsdfGlyph* m = nullptr;
      for (u32 k = 0; k < n && !m; k++)
        if (all[k].resident && all[k].page == page && fabsf(q.tex_left * q.page_width - all[k].atlas[0]) < 0.01f &&
            fabsf(q.tex_top * q.page_height - all[k].atlas[3]) < 0.01f &&
            fabsf(q.tex_right * q.page_width - all[k].atlas[2]) < 0.01f)
          m = &all[k];
      if (!m || m->plane[3] <= m->plane[1]) continue;
      const f32 em = q.height / (m->plane[3] - m->plane[1]);
      const f32 cx = q.x + q.width * 0.5f, cy = q.y + q.height * 0.5f;
      if (cx < left || cx > right || cy < top || cy > bottom) continue;
      const f32 pen = q.x - m->plane[0] * em;
      reads.push_back(Read{q, m->codepoint, q.y + m->plane[3] * em, pen, pen + m->advance * em, em});
    }
  }
  std::sort(reads.begin(), reads.end(), [](const Read& a, const Read& b) {
    return fabsf(a.baseline - b.baseline) > 1.0f ? a.baseline < b.baseline : a.pen < b.pen;
  });
  std::vector<ReadLine> lines;
  for (size_t i = 0; i < reads.size(); i++) {
    const Read& r = reads[i];
    if (i == 0 || fabsf(r.baseline - reads[i - 1].baseline) > 1.0f) lines.push_back(ReadLine{"", {}, r.baseline});
    else if (r.pen - reads[i - 1].end > 0.1f * r.em) lines.back().text += ' ';
    char utf8[4];
    const u32 cp = r.cp;
    if (cp < 0x80) lines.back().text += (char)cp;
    else if (cp < 0x800) utf8[0] = (char)(0xC0 | cp >> 6), utf8[1] = (char)(0x80 | (cp & 63)), lines.back().text.append(utf8, 2);
    else if (cp < 0x10000) utf8[0] = (char)(0xE0 | cp >> 12), utf8[1] = (char)(0x80 | (cp >> 6 & 63)), utf8[2] = (char)(0x80 | (cp & 63)), lines.back().text.append(utf8, 3);
    else lines.back().text += '?';
    lines.back().glyphs.push_back(r.quad);
  }
  return lines;
}

}  // namespace

TEST(TtSoloPictures, ReversiDiscsAndPyramidCardsFollowTheGame) {
  int fails = renderer_child(
      [] {
        const u32 W = 320, H = 240;
        LaneGroup group{};
        ThreadContext ctx;
        tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
        tctx_set_current(&ctx);
        GpuRenderTargetDesc od = {};
        od.name = "reversi screen";
        od.width = W, od.height = H;
        od.color_count = 1;
        od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
        od.needs_depth = 1;
        GpuRenderTarget output = gpu_make_render_target(&od);
        RendererInitDesc rd = {};
        rd.output_target = output;
        rd.output_width = W, rd.output_height = H;
        rd.dynamic_quality_off = 1;
        RendererState* r = renderer_init(&rd);
        CK(r != nullptr);
        if (!r) return;
        g_qx_engine.width = W, g_qx_engine.height = H;
        UIInitDesc ud = {};
        ud.font_cache_dir = "";
        UISystem* ui = ui_create(&ud, nullptr);
        CK(ui_register_render_feature(ui, r) != 0);
        Lay_SetMeasureTextFunction(fixed_measure, ui);
        TtAccess* access = new TtAccess();
        access->ui_scale = 1.0f, access->window_width = (f32)W, access->window_height = (f32)H;
        EcsWorld* w = ecs_world_create();
        EcsRigidBodyWorldDesc d = world_desc();
        ecs_rigidbody_init(w, &d);
        tt_table_singletons_init(w, nullptr, nullptr);
        TtSettings* settings = tt_settings(w);

        // A finished game on a full board (black wins 36 to 28) whose review compares D3 with C4
        // from the opening position; the last move on A1.
        TtReversiGame& g = settings->reversi;
        tt_reversi_new_game(&g, 0, 7);
        g.turn = TT_REVERSI_OVER;
        g.black_discs = 0x00FF00FF00FF00FFull | 0x0F000000000F0000ull;
        g.white_discs = ~g.black_discs;
        g.last_move = 1;
        g.review_black = 0x0000000810000000ull;
        g.review_white = 0x0000001008000000ull;
        g.review_played = 1ull << 19;
        g.review_alternative = 1ull << 26;
        TtReversiScreen screen = {};

        Camera cam;
        CameraDesc cd = {};
        cd.pos = v3{0.0f, 1.0f, 1.0f};
        cd.fov = 40.0f;
        camera_init(&cam, &cd);
        camera_update(&cam, W, H);
        TtUiKit kit = {};
        kit.access = access, kit.ui = ui, kit.world = w;
        InputSnapshot in = {};
        RendererBeginFrameDesc fr = {};
        fr.camera = &cam;
        fr.clear_color[3] = 1.0f;
        bool pyramid = false;
        TtPyramidScreen cards = {};
        // Three frames (the first makes the pipelines), then the picture.
        auto draw = [&] {
          for (u32 i = 0; i < 3; i++) {
            gpu_begin_frame();
            access->layer_mask = access->layer_request;
            access->layer_request = 0;
            access->focus_count = 0;
            ui_begin_frame(ui, &in, 1.0f / 60.0f);
            if (pyramid) tt_pyramid_screen(&kit, &cards, settings, nullptr, &in);
            else tt_reversi_screen(&kit, &screen, settings, &in, 0);
            ui_end_frame(ui);
            renderer_draw_frame(r, &fr);
            gpu_end_frame();
            if (i == 0)
              while (gpu_pipelines_pending()) sched_yield();
          }
          gpu_wait_idle();
          return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
        };
        const Px black = {56, 61, 76}, white = {239, 232, 214}, dot_on_black = {255, 208, 115};
        const Px light = {49, 119, 90}, dark = {44, 110, 84};
        // Every square's centre against the disc (or the empty square) the position has there.
        auto check = [&](const std::vector<u8>& img, u64 b, u64 wh, u64 last, u64 skip) {
          u32 bad = 0;
          lay_set_current_context(ui->layout);
          for (u32 s = 0; s < 64; s++) {
            if (skip >> s & 1) continue;
            const UIElementData e = lay_get_element_data(ui_idi("ReversiSquare", s));
            CK(e.found);
            if (!e.found) return;
            const u32 x = (u32)(e.box.x + e.box.width * 0.5f), y = (u32)(e.box.y + e.box.height * 0.5f);
            const u8* q = &img[((u64)y * W + x) * 4];
            const Px got = {q[0], q[1], q[2]};
            const u64 bit = 1ull << s;
            const Px want = (last & bit) ? dot_on_black : (b & bit) ? black : (wh & bit) ? white
                            : ((s / 8 + s % 8) % 2) ? dark : light;
            if (distance(got, want) > 3) {
              fprintf(stderr, "square %u at (%u, %u) shows %d %d %d, want %d %d %d\n", s, x, y, got.r, got.g, got.b,
                      want.r, want.g, want.b);
              bad++;
            }
          }
          CK(bad == 0);
        };

        std::vector<u8> img = draw();
        CK(img.size() == (size_t)W * H * 4);
        if (img.size() != (size_t)W * H * 4) return;
        check(img, g.black_discs, g.white_discs, g.last_move, 0);
        // The review's first page: the opening position, the two compared squares labelled.
        screen.review_page = 1;
        img = draw();
        CK(img.size() == (size_t)W * H * 4);
        if (img.size() == (size_t)W * H * 4)
          check(img, g.review_black, g.review_white, 0, g.review_played | g.review_alternative);

        // Deal 1 with the bottom row's first card selected and its last removed.
        pyramid = true;
        tt_pyramid_deal(&cards.game, 1);
        cards.game.selected = 22;
        cards.game.removed = 1ull << 27;
        img = draw();
        CK(img.size() == (size_t)W * H * 4);
        if (img.size() == (size_t)W * H * 4) {
          const Px covered = {45, 89, 76}, playable = {120, 203, 169}, selected = {255, 202, 68};
          u32 bad = 0;
          lay_set_current_context(ui->layout);
          for (u32 p = 0; p < 27; p++) {
            const UIElementData e = lay_get_element_data(ui_idi("PyramidCard", p));
            CK(e.found);
            if (!e.found) break;
            const u32 x = (u32)(e.box.x + e.box.width * 0.5f), y = (u32)(e.box.y + e.box.height * 0.5f);
            const u8* q = &img[((u64)y * W + x) * 4];
            const Px got = {q[0], q[1], q[2]}, want = p < 21 ? covered : p == 21 ? selected : playable;
            if (distance(got, want) > 3) {
              fprintf(stderr, "card %u at (%u, %u) shows %d %d %d, want %d %d %d\n", p, x, y, got.r, got.g, got.b,
                      want.r, want.g, want.b);
              bad++;
            }
          }
          CK(bad == 0);
          const UIElementData gone = lay_get_element_data(ui_idi("PyramidCard", 27));
          CK(gone.found);
          if (gone.found) {
            const u8* q = &img[((u64)(gone.box.y + gone.box.height * 0.5f) * W + (u32)(gone.box.x + gone.box.width * 0.5f)) * 4];
            const Px got = {q[0], q[1], q[2]};
            CK(distance(got, playable) > 20 && distance(got, covered) > 20);
          }
        }

        ui_gpu_release(ui);
        delete access;
        ecs_rigidbody_destroy(w);
        ecs_world_destroy(w);
      },
      320, 240);
  EXPECT_EQ(fails, 0);
}

// The chess puzzle panel on lavapipe after the mating move: puzzle 3 laid out as figures, Qxg7
// released through the table's move judge, and the panel drawn before and after. Its status line,
// read back letter by letter from the glyphs the UI drew, turns from "White to move · Mate in one"
// into "Checkmate!", and the picture's pixels in the status colour (the only text in it above the
// buttons) lie on that line's glyphs, each glyph showing some; the line matches a reference panel's
// line of those words pixel for pixel and no other candidate's, it shrinks, the "Play again" button
// appears, and the panel's own colour shows.
TEST(TtSoloPictures, PuzzlePanelReadsCheckmateAfterTheMatingMove) {
  int fails = renderer_child(
      [] {
        const u32 W = 320, H = 320;
        LaneGroup group{};
        ThreadContext ctx;
        tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
        tctx_set_current(&ctx);
        GpuRenderTargetDesc od = {};
        od.name = "puzzle panel";
        od.width = W, od.height = H;
        od.color_count = 1;
        od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
        od.needs_depth = 1;
        GpuRenderTarget output = gpu_make_render_target(&od);
        RendererInitDesc rd = {};
        rd.output_target = output;
        rd.output_width = W, rd.output_height = H;
        rd.dynamic_quality_off = 1;
        RendererState* r = renderer_init(&rd);
        CK(r != nullptr);
        if (!r) return;
        g_qx_engine.width = W, g_qx_engine.height = H;
        UIInitDesc ud = {};
        ud.font_cache_dir = "";
        UISystem* ui = ui_create(&ud, nullptr);
        CK(ui_register_render_feature(ui, r) != 0);
        TtAccess* access = new TtAccess();
        access->ui_scale = 1.0f, access->window_width = (f32)W, access->window_height = (f32)H;
        EcsWorld* w = ecs_world_create();
        EcsRigidBodyWorldDesc d = world_desc();
        ecs_rigidbody_init(w, &d);
        tt_table_singletons_init(w, nullptr, nullptr);
        TtMeshes meshes;
        tt_meshes_init(&meshes, w);
        const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
        EcsQuery pieces;
        memset(&pieces, 0, sizeof(pieces));
        ecs_query_init(&pieces, w, terms, 2);
        tt_chess_practice_setup(w, &meshes, &pieces, 3);
        CK(tt_table_turns(w)->puzzle == 3);

        Camera cam;
        CameraDesc cd = {};
        cd.pos = v3{0.0f, 1.0f, 1.0f};
        cd.fov = 40.0f;
        camera_init(&cam, &cd);
        camera_update(&cam, W, H);
        TtUiKit kit = {};
        kit.access = access, kit.ui = ui, kit.world = w;
        InputSnapshot in = {};
        RendererBeginFrameDesc fr = {};
        fr.camera = &cam;
        fr.clear_color[3] = 1.0f;
        TtPuzzlePanelRun run = {};
        // A reference panel: the puzzle panel's box and title with one status line of the given text,
        // laid out and drawn as the panel lays out and draws its own.
        auto reference_panel = [&](const char* status) {
          UIElementDesc d = {};
          d.id = ui_id("ReferencePanel");
          d.floating.attach_to = LAY_ATTACH_TO_ROOT;
          d.floating.element_attach_point = LAY_ATTACH_RIGHT_TOP;
          d.floating.parent_attach_point = LAY_ATTACH_RIGHT_TOP;
          d.floating.offset = UIVec2{-16, 16};
          d.width = UISizingAxis{232, 232, LAY_SIZING_FIXED};
          d.padding_left = d.padding_right = 12;
          d.padding_top = d.padding_bottom = 10;
          d.child_gap = 7;
          d.layout_direction = LAY_TOP_TO_BOTTOM;
          d.background_color = UIColor{23, 32, 40, 244};
          d.corner_radius = UICornerRadii{8, 8, 8, 8};
          d.border_color = UIColor{132, 110, 75, 255};
          d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
          lay_open_element();
          tt_ui_open(&kit, &d);
          auto text_line = [&](const char* text, f32 size, u16 weight, UIColor color) {
            TtTextStyle style = {};
            style.size = tt_ui_text_size(&kit, size);
            style.weight = weight;
            style.color = color;
            style.wrap_mode = LAY_WRAP_WORDS;
            const u32 length = (u32)strlen(text);
            tt_ui_text(String{ui_frame_strdup(text, length), length}, &style);
          };
          char title[160];
          format_textf(title, sizeof(title), "% / %   %", 3u, 3u, tt_chess_puzzle(3)->title);
          text_line(title, 15, 700, UIColor{247, 221, 165, 255});
          text_line(status, 14, 600, UIColor{241, 245, 249, 255});
          lay_close_element();
        };
        auto draw = [&](const char* reference = nullptr) {
          for (u32 i = 0; i < 3; i++) {
            gpu_begin_frame();
            access->layer_mask = access->layer_request;
            access->layer_request = 0;
            access->focus_count = 0;
            ui_begin_frame(ui, &in, 1.0f / 60.0f);
            if (reference) {
              reference_panel(reference);
            } else {
              const TtPuzzlePanelResult res = tt_puzzle_panel(&kit, &run, &in);
              CK(res.new_id == 0 && res.frame_board == 0);
            }
            ui_end_frame(ui);
            ui_render_font_pages_serial(ui);
            renderer_draw_frame(r, &fr);
            gpu_end_frame();
            if (i == 0)
              while (gpu_pipelines_pending()) sched_yield();
          }
          gpu_wait_idle();
          return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
        };
        // The status line's pixels: its colour, between the panel's top and the first button.
        struct Line {
          u32 count;
          i32 left, right;
          std::vector<u8> mask;  // W x H: 1 where the status line's colour is
        };
        // In the puzzle panel: between its top and the first button; in a reference panel: all of it.
        auto status_line = [&](const std::vector<u8>& img, bool reference = false) {
          Line l = {0, (i32)W, -1, std::vector<u8>((size_t)W * H, 0)};
          lay_set_current_context(ui->layout);
          const UIElementData panel = lay_get_element_data(ui_id(reference ? "ReferencePanel" : "PuzzlePanel"));
          const UIElementData frame = lay_get_element_data(ui_id("PuzzleFrameBoard"));
          CK(panel.found && (reference || frame.found));
          if (!panel.found || !(reference || frame.found)) return l;
          const f32 bottom = reference ? panel.box.y + panel.box.height : frame.box.y;
          const Px status = {241, 245, 249};
          for (u32 y = (u32)panel.box.y; y < (u32)bottom && y < H; y++)
            for (u32 x = (u32)panel.box.x; x < (u32)(panel.box.x + panel.box.width) && x < W; x++) {
              const u8* q = &img[((u64)y * W + x) * 4];
              if (distance(Px{q[0], q[1], q[2]}, status) > 4) continue;
              l.count++;
              l.mask[(size_t)y * W + x] = 1;
              l.left = std::min(l.left, (i32)x), l.right = std::max(l.right, (i32)x);
            }
          return l;
        };
        // Pixels in one line's mask and not in the other's, over the pixels of both.
        auto mismatch = [&](const Line& a, const Line& b) {
          u32 either = 0, one = 0;
          for (size_t i = 0; i < a.mask.size(); ++i) either += a.mask[i] | b.mask[i], one += a.mask[i] ^ b.mask[i];
          return either ? (f32)one / (f32)either : 1.0f;
        };
        // The lines drawn between the panel's top and the first button ("[line][line]..."), after
        // the check that the status colour's pixels there are the glyphs of the line (or wrapped
        // lines) reading `want`, each glyph showing some ("FAIL ..." when not).
        auto status_reads = [&](const std::vector<u8>& img, const char* want) {
          lay_set_current_context(ui->layout);
          const UIElementData panel = lay_get_element_data(ui_id("PuzzlePanel"));
          const UIElementData frame = lay_get_element_data(ui_id("PuzzleFrameBoard"));
          if (!panel.found || !frame.found) return std::string("FAIL no panel");
          const std::vector<ReadLine> lines =
              read_drawn_lines(ui, panel.box.x, panel.box.y, panel.box.x + panel.box.width, frame.box.y);
          std::string all;
          for (const ReadLine& l : lines) all += "[" + l.text + "]";
          // The line, or the run of lines it wraps into, that reads `want`.
          std::vector<UIGlyphInstance> status;
          for (size_t i = 0; i < lines.size() && status.empty(); i++) {
            std::string joined = lines[i].text;
            size_t j = i;
            while (joined.size() < strlen(want) && j + 1 < lines.size()) joined += " " + lines[++j].text;
            if (joined != want) continue;
            for (size_t k = i; k <= j; k++) status.insert(status.end(), lines[k].glyphs.begin(), lines[k].glyphs.end());
          }
          if (status.empty()) return "FAIL no line reads \"" + std::string(want) + "\" among " + all;
          const Px colour = {241, 245, 249};
          std::vector<u32> shown(status.size(), 0);
          u32 stray = 0;
          for (u32 y = (u32)panel.box.y; y < (u32)frame.box.y && y < H; y++)
            for (u32 x = (u32)panel.box.x; x < (u32)(panel.box.x + panel.box.width) && x < W; x++) {
              const u8* q = &img[((u64)y * W + x) * 4];
              if (distance(Px{q[0], q[1], q[2]}, colour) > 4) continue;
              bool on = false;
              for (size_t g = 0; g < status.size(); g++) {
                const UIGlyphInstance& b = status[g];
                if (x + 1.0f >= b.x && x <= b.x + b.width + 1.0f && y + 1.0f >= b.y && y <= b.y + b.height + 1.0f)
                  shown[g]++, on = true;
              }
              stray += !on;
            }
          if (stray) return "FAIL " + std::to_string(stray) + " status-coloured pixels off the glyphs of " + all;
          for (size_t g = 0; g < shown.size(); g++)
            if (!shown[g]) return "FAIL glyph " + std::to_string(g) + " of \"" + std::string(want) + "\" shows no pixel";
          return all;
        };
        auto found = [&](const char* id) {
          lay_set_current_context(ui->layout);
          return lay_get_element_data(ui_id(id)).found;
        };

        std::vector<u8> img = draw();
        CK(img.size() == (size_t)W * H * 4);
        if (img.size() != (size_t)W * H * 4) return;
        const Line before = status_line(img);
        const std::string read_before = status_reads(img, "White to move \xC2\xB7 Mate in one");
        fprintf(stderr, "panel lines before: %s\n", read_before.c_str());
        CK(read_before.compare(0, 4, "FAIL") != 0);
        CK(read_before.find("Checkmate") == std::string::npos);
        CK(found("PuzzleHint") && !found("PuzzleNext"));
        {  // the panel's background inside its top-left padding
          lay_set_current_context(ui->layout);
          const UIElementData panel = lay_get_element_data(ui_id("PuzzlePanel"));
          const u8* q = &img[((u64)(panel.box.y + 4) * W + (u32)(panel.box.x + 4)) * 4];
          CK(distance(Px{q[0], q[1], q[2]}, Px{23, 32, 40}) <= 3);
        }

        // Qxg7: the queen on g4 picked up and released over g7's centre.
        const u32 g4 = 4 * 8 + 6, g7 = 1 * 8 + 6;
        const u64 queen = tt_chess_piece_at(w, &pieces, (i32)g4, 0);
        CK(queen != 0);
        CK(tt_chess_practice_check(w, &pieces, queen, tt_chess_square_centre(g4), tt_chess_square_centre(g7)) ==
           TT_CHESS_MATE);
        CK(tt_table_turns(w)->puzzle_solved != 0);
        img = draw();
        CK(img.size() == (size_t)W * H * 4);
        if (img.size() != (size_t)W * H * 4) return;
        const Line after = status_line(img);
        const std::string read_after = status_reads(img, "Checkmate!");
        fprintf(stderr, "panel lines after: %s\n", read_after.c_str());
        CK(read_after.compare(0, 4, "FAIL") != 0);
        CK(read_after.find("White to move") == std::string::npos);
        CK(found("PuzzleNext"));  // "Play again" (the layout keeps older frames' boxes, so no absence check)
        fprintf(stderr, "status line: before %u pixels over %d..%d, after %u over %d..%d\n", before.count, before.left,
                before.right, after.count, after.left, after.right);
        CK(before.count > 0 && after.count > 0);
        CK(after.right - after.left > 0 && (after.right - after.left) * 2 < before.right - before.left);
        CK(after.count * 2 < before.count);

        // The letters: each status line is the same picture as a reference panel's line of the words
        // it should read, and unlike the other candidates' lines.
        const char* const candidates[] = {"White to move \xC2\xB7 Mate in one", "Checkmate!", "Checkmate", "Stalemate!",
                                          "Check!"};
        f32 score[2][5];
        for (u32 c = 0; c < 5; ++c) {
          img = draw(candidates[c]);
          CK(img.size() == (size_t)W * H * 4);
          if (img.size() != (size_t)W * H * 4) return;
          const Line ref = status_line(img, true);
          score[0][c] = mismatch(before, ref);
          score[1][c] = mismatch(after, ref);
          fprintf(stderr, "\"%s\": %u pixels; differs from the line before by %.3f, after by %.3f\n", candidates[c],
                  ref.count, score[0][c], score[1][c]);
        }
        // (The same words are drawn to the same pixels; "Checkmate" lacks only the "!": 6 % of the pixels.)
        for (u32 c = 0; c < 5; ++c) {
          CK(score[0][c] < 0.01f ? c == 0 : score[0][c] > 0.04f);
          CK(score[1][c] < 0.01f ? c == 1 : score[1][c] > 0.04f);
        }
        CK(score[0][0] < 0.01f && score[1][1] < 0.01f);

        ui_gpu_release(ui);
        delete access;
        ecs_rigidbody_destroy(w);
        ecs_world_destroy(w);
        arena_destroy(meshes.arena);
      },
      320, 320);
  EXPECT_EQ(fails, 0);
}
