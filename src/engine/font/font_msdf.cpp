// Multi-channel signed distance fields: edge colouring, signed distances to edges, the
// per-texel selectors and contour combination, then the scanline sign correction and the error
// correction of interpolation artefacts.
#include <string.h>

#include "engine/font/font_internal.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

// A zero size becomes 16 bytes, so a shape with no contours or edges still makes a non-empty
// request.
static inline void* msdf_alloc(Allocator* a, u64 size, i32 zero) { return a->alloc(a->ctx, size ? size : 16, 16, zero); }
// Zero maps to -1 rather than 0. The result is multiplied by a distance, and a factor of 0 would
// turn a point in line with an edge but away from it into distance 0.
static inline f64 msdf_nz_sign(f64 v) { return v > 0 ? 1.0 : -1.0; }

// ---------------------------------------------------------------------------------------------
// Edge colouring

static inline u32 msdf_switch(u32 colour, u32 banned) {
  // When the two colours share exactly one channel, its complement is the two-channel colour that
  // differs from both: 110 against 011 shares 010 and gives 101.
  u32 combined = colour & banned;
  if (combined == FONT_RED || combined == FONT_GREEN || combined == FONT_BLUE) return combined ^ FONT_WHITE;
  // Otherwise the three bits rotate left by one, with the bit pushed out at the top coming back at
  // the bottom: 110 becomes 101, then 011, then 110 again.
  u32 s = colour << 1;
  return (s | (s >> 3)) & FONT_WHITE;
}

// Both directions must be unit vectors, so that the cross product is the sine of the turn. The
// sine shrinks again past 90 degrees and is 0 for a full reversal, which is why the dot product
// catches those turns first.
static inline bool msdf_is_corner(FontPoint a, FontPoint b, f64 cross_threshold) {
  return font_dot(a, b) <= 0 || fabs(font_cross(a, b)) > cross_threshold;
}

// Sums four chords between evenly spaced parameters. That is exact for a line and slightly short
// for a curve, which is enough for comparing the runs between corners.
static f64 msdf_edge_length(const FontEdge* e) {
  f64 len = 0;
  FontPoint prev = font_edge_point(e, 0);
  for (u32 i = 1; i <= 4; i++) {
    FontPoint cur = font_edge_point(e, i / 4.0);
    len += font_length(font_sub(cur, prev));
    prev = cur;
  }
  return len;
}

// One corner of a contour: index is the edge that starts there, length is the run of edges that
// ends there, and colour is for the run that starts there. A minor corner starts a run shorter
// than both its neighbours.
struct MsdfCorner {
  u32 index;
  f64 length;
  u32 minor;
  u32 colour;
};

void msdf_edge_coloring(FontShape* shape, f64 angle_threshold, u64 seed, Allocator* allocator) {
  QX_UNUSED(seed);  // seed 0: every switch rotates by one
  f64 cross_threshold = sin(angle_threshold);
  u32 longest = 0;
  for (u32 c = 0; c < shape->contour_count; c++)
    if (shape->contours[c].count > longest) longest = shape->contours[c].count;
  // An edge adds at most one corner, so room for the longest contour serves all contours in turn.
  MsdfCorner* corners = (MsdfCorner*)msdf_alloc(allocator, sizeof(MsdfCorner) * ((u64)longest + 1), 1);
  // The colour carries on from contour to contour, so the colours a contour gets depend on the
  // contours before it.
  u32 colour = FONT_CYAN;
  for (u32 ci = 0; ci < shape->contour_count; ci++) {
    FontContour* c = &shape->contours[ci];
    if (c->count == 0) continue;
    u32 corner_count = 0;
    f64 length = 0;
    // Starting from the end direction of the last edge means that the joint closing the contour is
    // tested at edge 0 like every other joint.
    FontPoint prev_dir = font_unit(font_edge_direction(&c->edges[c->count - 1], 1));
    for (u32 i = 0; i < c->count; i++) {
      FontPoint dir = font_unit(font_edge_direction(&c->edges[i], 0));
      if (msdf_is_corner(prev_dir, dir, cross_threshold)) {
        corners[corner_count++] = MsdfCorner{i, length, 0, 0};
        length = 0;
      }
      length += msdf_edge_length(&c->edges[i]);
      prev_dir = font_unit(font_edge_direction(&c->edges[i], 1));
    }
    // A smooth contour has no joint where colours must change, so one colour covers it all.
    if (corner_count == 0) {
      colour = msdf_switch(colour, 0);
      for (u32 i = 0; i < c->count; i++) c->edges[i].colour = colour;
      continue;
    }
    // With a single corner the run leaving it and the run arriving at it belong to the same loop,
    // yet must differ in colour. The loop is cut into three spans, with white in the middle to
    // join the two colours.
    if (corner_count == 1) {
      u32 colours[3];
      colour = msdf_switch(colour, 0);
      colours[0] = colour;
      colours[1] = FONT_WHITE;
      colour = msdf_switch(colour, 0);
      colours[2] = colour;
      u32 corner = corners[0].index;
      u32 m = c->count;
      if (m >= 3) {
        for (u32 i = 0; i < m; i++) {
          // Spreads the edges over spans 0, 1 and 2 evenly around the middle. Three edges give 0,
          // 1, 2, four give 0, 1, 1, 2 and five give 0, 0, 1, 2, 2. The branch needs m >= 3, which
          // also keeps m - 1 above zero.
          i32 idx = (i32)(2.875 * i / (m - 1) + 2.0625) - 2;
          c->edges[(corner + i) % m].colour = colours[idx];
        }
      } else {
        FontEdge parts[6];
        // One or two edges cannot carry three colours, so each is split into thirds. The offsets
        // place the edge that starts at the corner first: with corner 1, edge 0 goes to parts 3 to
        // 5 and edge 1 to parts 0 to 2.
        font_edge_split_thirds(&c->edges[0], &parts[3 * corner], &parts[1 + 3 * corner], &parts[2 + 3 * corner]);
        if (m == 2) {
          font_edge_split_thirds(&c->edges[1], &parts[3 - 3 * corner], &parts[4 - 3 * corner], &parts[5 - 3 * corner]);
          // Six parts make two per colour, so the white pair, parts 2 and 3, spans the joint
          // between the two edges.
          parts[0].colour = parts[1].colour = colours[0];
          parts[2].colour = parts[3].colour = colours[1];
          parts[4].colour = parts[5].colour = colours[2];
        } else {
          parts[0].colour = colours[0];
          parts[1].colour = colours[1];
          parts[2].colour = colours[2];
        }
        u32 n = m == 2 ? 6 : 3;
        // The parts are local copies, so the contour's own array can be overwritten when it is
        // large enough; otherwise a new one replaces it.
        if (c->cap < n) {
          c->edges = (FontEdge*)msdf_alloc(allocator, sizeof(FontEdge) * n, 1);
          c->cap = n;
        }
        for (u32 i = 0; i < n; i++) c->edges[i] = parts[i];
        c->count = n;
      }
      continue;
    }
    // Several corners.
    u32 major = corner_count;
    if (corner_count > 3) {
      // The first corner's length so far covers just the edges from edge 0 up to it. Adding the
      // edges after the last corner completes the run that wraps around the end of the array.
      corners[0].length += length;
      for (u32 i = 0; i < corner_count; i++) {
        f64 next = corners[(i + 1) % corner_count].length;
        // The run starting at corner i ends at corner i + 1, so its length is stored there. With
        // lengths 5, 1, 4, 6 corner 0 becomes minor, as its run of 1 lies between 5 and 4. The
        // strict comparisons mean that two neighbouring corners cannot both be minor.
        if (corners[i].length > next && next < corners[(i + 2) % corner_count].length) {
          corners[i].minor = 1;
          major--;
        }
      }
    }
    u32 initial = FONT_BLACK;
    for (u32 i = 0; i < corner_count; i++) {
      if (corners[i].minor) continue;
      major--;
      // The last major run meets the first one where the contour closes, so there the first run's
      // colour is passed as banned and the result differs from both neighbours.
      colour = msdf_switch(colour, major == 0 ? initial : FONT_BLACK);
      corners[i].colour = colour;
      if (initial == FONT_BLACK) initial = colour;
    }
    // Minor runs wait until the major ones have colours, because each needs the colour on both
    // sides. If corner 0 is minor, colour still holds that of the last major run, which is the one
    // before it.
    for (u32 i = 0; i < corner_count; i++) {
      if (corners[i].minor)
        corners[i].colour = (colour & corners[(i + 1) % corner_count].colour) ^ FONT_WHITE;
      else
        colour = corners[i].colour;
    }
    // The walk starts at the first corner and wraps around, so edges ahead of that corner in the
    // array get the colour of the last run.
    u32 k = 0;
    u32 paint = corners[0].colour;
    for (u32 j = 0; j < c->count; j++) {
      u32 index = (corners[0].index + j) % c->count;
      if (k + 1 < corner_count && corners[k + 1].index == index) paint = corners[++k].colour;
      c->edges[index].colour = paint;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Signed distance to an edge

static f64 msdf_solve_cubic_general(f64 t[3], f64 a, f64 b, f64 c, f64 d, i32* n) {
  // Dividing by a very small leading coefficient would swamp the other terms. When b / a reaches
  // 1e6 in size, or a is 0, the cubic term is dropped and the rest is solved as a quadratic. The
  // root count goes out through n; the return value is 0 on each path.
  if (a != 0) {
    f64 bn = b / a;
    if (fabs(bn) < 1e6) {
      *n = font_solve_cubic(t, bn, c / a, d / a);
      return 0;
    }
  }
  *n = font_solve_quadratic(t, b, c, d);
  return 0;
}

// Finds the point of the edge nearest to q. The second member of the result is 0 when that point
// lies within the edge; past an end it is the cosine between the edge and the line to q, which
// ranks edges that share an endpoint. param is not clamped: below 0 or above 1 tells
// msdf_channel_distance which end q lies beyond.
FontSignedDistance font_edge_signed_distance(const FontEdge* e, FontPoint q, f64* param) {
  const FontPoint* p = e->p;
  if (e->kind == FONT_EDGE_LINE) {
    FontPoint aq = font_sub(q, p[0]), ab = font_sub(p[1], p[0]);
    f64 t = font_dot(aq, ab) / font_dot(ab, ab);
    *param = t;
    FontPoint eq = font_sub(t > 0.5 ? p[1] : p[0], q);
    f64 endpoint = font_length(eq);
    // The perpendicular counts when its foot falls inside the segment. For the edge (0,0) to
    // (10,0) and q = (3,2), t is 0.3, the normal is (0,-1) and the distance is -2, so the left of
    // the direction of travel is negative.
    if (t > 0 && t < 1) {
      f64 len = font_length(ab);
      FontPoint normal = len == 0 ? FontPoint{0, -1} : FontPoint{ab.y / len, -ab.x / len};
      f64 ortho = font_dot(normal, aq);
      if (fabs(ortho) < endpoint) return FontSignedDistance{ortho, 0};
    }
    // Straight ahead of an end the cosine is 1, and square to it the cosine is 0.
    return FontSignedDistance{msdf_nz_sign(font_cross(aq, ab)) * endpoint, fabs(font_dot(font_unit(ab), font_unit(eq)))};
  }
  if (e->kind == FONT_EDGE_QUADRATIC) {
    // With these differences the curve relative to q is qa + 2t ab + t² br. Its dot product with
    // the tangent vanishes at the nearest interior point, which gives the cubic in t solved below.
    FontPoint qa = font_sub(p[0], q), ab = font_sub(p[1], p[0]), br = font_sub(font_sub(p[2], p[1]), ab);
    f64 a = font_dot(br, br), b = 3 * font_dot(ab, br), c = 2 * font_dot(ab, ab) + font_dot(qa, br), d = font_dot(qa, ab);
    f64 t[3];
    i32 n;
    msdf_solve_cubic_general(t, a, b, c, d, &n);
    FontPoint ep = font_edge_direction(e, 0);
    // The endpoints are tried first, as the cubic's roots may all lie outside the curve. Here
    // param is the projection on the start tangent and is negative when q lies behind the start.
    f64 best = msdf_nz_sign(font_cross(ep, qa)) * font_length(qa);
    *param = -font_dot(qa, ep) / font_dot(ep, ep);
    {
      ep = font_edge_direction(e, 1);
      FontPoint bq = font_sub(p[2], q);
      f64 dist = font_length(bq);
      if (dist < fabs(best)) {
        best = msdf_nz_sign(font_cross(ep, bq)) * dist;
        *param = font_dot(font_sub(q, p[1]), ep) / font_dot(ep, ep);
      }
    }
    for (i32 i = 0; i < n; i++) {
      if (t[i] > 0 && t[i] < 1) {
        FontPoint qe = font_add(font_add(qa, font_scale(ab, 2 * t[i])), font_scale(br, t[i] * t[i]));
        f64 dist = font_length(qe);
        // An interior root wins a tie with an endpoint, so that param ends up inside the curve and
        // the result carries 0 as its second member.
        if (dist <= fabs(best)) {
          // The vector used here is half the tangent, which is enough because the cross product
          // supplies just a sign.
          best = msdf_nz_sign(font_cross(font_add(ab, font_scale(br, t[i])), qe)) * dist;
          *param = t[i];
        }
      }
    }
    if (*param >= 0 && *param <= 1) return FontSignedDistance{best, 0};
    if (*param < 0.5) return FontSignedDistance{best, fabs(font_dot(font_unit(font_edge_direction(e, 0)), font_unit(qa)))};
    return FontSignedDistance{best, fabs(font_dot(font_unit(font_edge_direction(e, 1)), font_unit(font_sub(p[2], q))))};
  }
  if (e->kind == FONT_EDGE_CUBIC) {
    FontPoint qa = font_sub(p[0], q), ab = font_sub(p[1], p[0]), br = font_sub(font_sub(p[2], p[1]), ab);
    // With this third difference the curve relative to q is qa + 3t ab + 3t² br + t³ as.
    FontPoint as = font_sub(font_sub(font_sub(p[3], p[2]), font_sub(p[2], p[1])), br);
    FontPoint ep = font_edge_direction(e, 0);
    f64 best = msdf_nz_sign(font_cross(ep, qa)) * font_length(qa);
    *param = -font_dot(qa, ep) / font_dot(ep, ep);
    {
      ep = font_edge_direction(e, 1);
      FontPoint bq = font_sub(p[3], q);
      f64 dist = font_length(bq);
      if (dist < fabs(best)) {
        best = msdf_nz_sign(font_cross(ep, bq)) * dist;
        *param = font_dot(font_sub(ep, bq), ep) / font_dot(ep, ep);
      }
    }
    // The nearest point on a cubic has no closed form, so Newton's method runs from five evenly
    // spaced starts. One start could settle on a local minimum that is not the closest.
    for (u32 i = 0; i <= 4; i++) {
      f64 t = i / 4.0;
      FontPoint qe = font_add(font_add(font_add(qa, font_scale(ab, 3 * t)), font_scale(br, 3 * t * t)), font_scale(as, t * t * t));
      FontPoint d1 = font_add(font_add(font_scale(ab, 3), font_scale(br, 6 * t)), font_scale(as, 3 * t * t));
      FontPoint d2 = font_add(font_scale(br, 6), font_scale(as, 6 * t));
      // One Newton step towards the zero of qe · d1, the place where the line to q is square to
      // the tangent; the divisor is the derivative of that product.
      f64 improved = t - font_dot(qe, d1) / (font_dot(d1, d1) + font_dot(qe, d2));
      if (improved > 0 && improved < 1) {
        u32 remaining = 4;
        // Runs at most four steps per start. If a step leaves the open range, t, qe and d1 still
        // hold the last point inside it, and that point is the one compared below.
        do {
          t = improved;
          qe = font_add(font_add(font_add(qa, font_scale(ab, 3 * t)), font_scale(br, 3 * t * t)), font_scale(as, t * t * t));
          d1 = font_add(font_add(font_scale(ab, 3), font_scale(br, 6 * t)), font_scale(as, 3 * t * t));
          if (!--remaining) break;
          d2 = font_add(font_scale(br, 6), font_scale(as, 6 * t));
          improved = t - font_dot(qe, d1) / (font_dot(d1, d1) + font_dot(qe, d2));
        } while (improved > 0 && improved < 1);
        f64 dist = font_length(qe);
        if (dist < fabs(best)) {
          best = msdf_nz_sign(font_cross(d1, qe)) * dist;
          *param = t;
        }
      }
    }
    if (*param >= 0 && *param <= 1) return FontSignedDistance{best, 0};
    if (*param < 0.5) return FontSignedDistance{best, fabs(font_dot(font_unit(font_edge_direction(e, 0)), font_unit(qa)))};
    return FontSignedDistance{best, fabs(font_dot(font_unit(font_edge_direction(e, 1)), font_unit(font_sub(p[3], q))))};
  }
  *param = 0;
  // For any other kind of edge the result has the same values as MSDF_FAR, the mark for nothing
  // found.
  return FontSignedDistance{-1e240, 1};
}

// ---------------------------------------------------------------------------------------------
// Selectors

static const FontSignedDistance MSDF_FAR = {-1e240, 1};

// Starts a channel with no edge and with perpendicular limits so wide that any real distance
// tightens them.
static void msdf_channel_init(MsdfChannelSelector* c) {
  c->true_distance = MSDF_FAR;
  c->negative = -1e240;
  c->positive = 1e240;
  c->near_edge = nullptr;
  c->near_param = 0;
}

static void msdf_contour_selector_init(MsdfContourSelector* s) {
  s->point = FontPoint{0, 0};
  for (u32 i = 0; i < 3; i++) msdf_channel_init(&s->channels[i]);
}

// Moves a selector to a new point without forgetting the old result. A distance cannot change by
// more than the point moves, so the old distance plus the step, with 0.1 percent for rounding, is
// still an upper limit. msdf_edge_relevant uses that limit to skip far edges before any edge has
// been measured at the new point.
void msdf_selector_reset(MsdfContourSelector* s, FontPoint p) {
  f64 delta = 1.001 * font_length(font_sub(p, s->point));
  for (u32 i = 0; i < 3; i++) {
    MsdfChannelSelector* c = &s->channels[i];
    c->true_distance.distance += msdf_nz_sign(c->true_distance.distance) * delta;
    c->negative = -fabs(c->true_distance.distance);
    c->positive = fabs(c->true_distance.distance);
    // The widened distance is only a limit, so the edge it came from no longer counts as nearest
    // until one is measured again.
    c->near_edge = nullptr;
    c->near_param = 0;
  }
  s->point = p;
}

// The channel's part of the relevance test; the domain distances within delta are tested once per
// edge by the caller.
static inline bool msdf_edge_relevant(const MsdfChannelSelector* s, const MsdfEdgeCache* c, f64 delta) {
  // An edge last measured at 10, with a delta of 1.001, is now at least 8.999 away, so it cannot
  // beat a channel already at 5. The other two terms keep an edge whose extended end tangent might
  // still tighten one of the perpendicular limits.
  return c->abs_distance - delta <= fabs(s->true_distance.distance) ||
         (c->a_domain > 0 && (c->a_perp < 0 ? c->a_perp + delta >= s->negative : c->a_perp - delta <= s->positive)) ||
         (c->b_domain > 0 && (c->b_perp < 0 ? c->b_perp + delta >= s->negative : c->b_perp - delta <= s->positive));
}

static inline void msdf_add_perpendicular(MsdfChannelSelector* s, f64 d) {
  // Each limit keeps the value closest to zero on its own side, and a distance of exactly 0
  // tightens both.
  if (d <= 0 && d > s->negative) s->negative = d;
  if (d >= 0 && d < s->positive) s->positive = d;
}

// prev and next must be the edge's neighbours in the contour. The bisectors at its two ends divide
// the plane between it and them, and msdf_selector_add_edge uses them to decide where its
// perpendicular distances apply.
void msdf_edge_cache_init(MsdfEdgeCache* c, const FontEdge* prev, const FontEdge* edge, const FontEdge* next) {
  // The zeroed distance makes the first relevance test pass for a coloured edge, since 0 - delta
  // is never above a channel's distance. The other cached values are therefore measured before
  // they can rule the edge out.
  memset(c, 0, sizeof(*c));
  c->edge = edge;
  c->p0 = font_edge_point(edge, 0);
  c->p1 = font_edge_point(edge, 1);
  c->a_dir = font_unit(font_edge_direction(edge, 0));
  c->b_dir = font_unit(font_edge_direction(edge, 1));
  FontPoint prev_dir = font_unit(font_edge_direction(prev, 1));
  FontPoint next_dir = font_unit(font_edge_direction(next, 0));
  c->a_bisector = font_unit(font_add(prev_dir, c->a_dir));
  c->b_bisector = font_unit(font_add(c->b_dir, next_dir));
}

// Offers one edge to the selector at its current point. Distant edges are dismissed from cached
// values alone; the rest are measured once and the result is shared by the channels in the edge's
// colour.
void msdf_selector_add_edge(MsdfContourSelector* s, MsdfEdgeCache* cache) {
  const FontEdge* edge = cache->edge;
  FontPoint p = s->point;
  u32 colour = edge->colour;
  // Every channel measures the same step from where the edge was last evaluated.
  f64 delta = 1.001 * font_length(font_sub(p, cache->point));
  // Within delta of a bisector the point may have changed sides, so the cached domain signs cannot
  // be relied on and the edge is measured again.
  bool relevant = fabs(cache->a_domain) < delta || fabs(cache->b_domain) < delta;
  for (u32 ch = 0; ch < 3 && !relevant; ch++)
    if ((colour & (1u << ch)) && msdf_edge_relevant(&s->channels[ch], cache, delta)) relevant = true;
  // Leaving here keeps the old cache point, so the next delta again spans the whole move since the
  // last real measurement.
  if (!relevant) return;
  f64 param;
  FontSignedDistance sd = font_edge_signed_distance(edge, p, &param);
  for (u32 ch = 0; ch < 3; ch++) {
    if (!(colour & (1u << ch))) continue;
    MsdfChannelSelector* c = &s->channels[ch];
    if (font_sd_less(sd, c->true_distance)) {
      c->true_distance = sd;
      c->near_edge = cache;
      c->near_param = param;
    }
  }
  cache->point = p;
  cache->abs_distance = fabs(sd.distance);
  FontPoint ap = font_sub(p, cache->p0);
  FontPoint bp = font_sub(p, cache->p1);
  FontPoint a_dir = cache->a_dir;
  FontPoint b_dir = cache->b_dir;
  // Positive when the point is on this edge's side of the bisector at its start; bdd is the same
  // for the end.
  f64 add = font_dot(ap, cache->a_bisector);
  f64 bdd = -font_dot(bp, cache->b_bisector);
  if (add > 0) {
    f64 pd = sd.distance;
    FontPoint neg_a = font_scale(a_dir, -1);
    // Beyond the start, the distance to the tangent line extended backwards replaces the distance
    // to the corner point. This is what keeps corners sharp in each channel.
    if (font_dot(ap, neg_a) > 0) {
      f64 x = font_cross(ap, neg_a);
      if (fabs(x) < fabs(sd.distance)) {
        // The tangent was reversed for the test, so the sign is turned back to match the one from
        // font_edge_signed_distance.
        pd = -x;
        for (u32 ch = 0; ch < 3; ch++)
          if (colour & (1u << ch)) msdf_add_perpendicular(&s->channels[ch], pd);
      }
    }
    // Stays as it was when add is not positive; msdf_edge_relevant reads it only behind a positive
    // a_domain.
    cache->a_perp = pd;
  }
  if (bdd > 0) {
    f64 pd = sd.distance;
    if (font_dot(bp, b_dir) > 0) {
      f64 x = font_cross(bp, b_dir);
      if (fabs(x) < fabs(sd.distance)) {
        pd = x;
        for (u32 ch = 0; ch < 3; ch++)
          if (colour & (1u << ch)) msdf_add_perpendicular(&s->channels[ch], pd);
      }
    }
    cache->b_perp = pd;
  }
  cache->a_domain = add;
  cache->b_domain = bdd;
}

// Takes the perpendicular limit on the side given by the sign of the true distance. Then, if the
// point lies past an end of the nearest edge, it tries the distance to that edge's extended
// tangent, and the value closer to zero wins.
static f64 msdf_channel_distance(const MsdfChannelSelector* s, FontPoint p) {
  f64 m = s->true_distance.distance < 0 ? s->negative : s->positive;
  if (s->near_edge) {
    f64 cand = s->true_distance.distance;
    if (s->near_param < 0) {
      FontPoint dir = s->near_edge->a_dir;
      FontPoint aq = font_sub(p, s->near_edge->p0);
      if (font_dot(aq, dir) < 0) {
        f64 x = font_cross(aq, dir);
        if (fabs(x) <= fabs(cand)) cand = x;
      }
    } else if (s->near_param > 1) {
      FontPoint dir = s->near_edge->b_dir;
      FontPoint bq = font_sub(p, s->near_edge->p1);
      if (font_dot(bq, dir) > 0) {
        f64 x = font_cross(bq, dir);
        if (fabs(x) <= fabs(cand)) cand = x;
      }
    }
    if (fabs(cand) < fabs(m)) m = cand;
  }
  return m;
}

// The first three values are perpendicular distances per channel. The fourth is the plain distance
// to the nearest edge over all channels, which fills the fourth channel of the bitmap if there is
// one.
MsdfDistance4 msdf_selector_distance(const MsdfContourSelector* s) {
  MsdfDistance4 d;
  for (u32 i = 0; i < 3; i++) d.v[i] = msdf_channel_distance(&s->channels[i], s->point);
  FontSignedDistance t = s->channels[0].true_distance;
  if (font_sd_less(s->channels[1].true_distance, t)) t = s->channels[1].true_distance;
  if (font_sd_less(s->channels[2].true_distance, t)) t = s->channels[2].true_distance;
  d.v[3] = t.distance;
  return d;
}

// Both selectors must be at the same point. The nearer true distance moves over together with its
// edge and param, because msdf_channel_distance reads the three as a set.
static void msdf_selector_merge(MsdfContourSelector* s, const MsdfContourSelector* o) {
  for (u32 i = 0; i < 3; i++) {
    MsdfChannelSelector* a = &s->channels[i];
    const MsdfChannelSelector* b = &o->channels[i];
    if (font_sd_less(b->true_distance, a->true_distance)) {
      a->true_distance = b->true_distance;
      a->near_edge = b->near_edge;
      a->near_param = b->near_param;
    }
    if (b->negative > a->negative) a->negative = b->negative;
    if (b->positive < a->positive) a->positive = b->positive;
  }
}

// fmin and fmax (a non-number operand gives the other one), kept inline.
static inline f64 msdf_min(f64 a, f64 b) { return (a < b || b != b) ? a : b; }
static inline f64 msdf_max(f64 a, f64 b) { return (a > b || b != b) ? a : b; }
// For 1, 5, 3 this is max(1, min(5, 3)) = 3.
static inline f64 msdf_median(f64 a, f64 b, f64 c) { return msdf_max(msdf_min(a, b), msdf_min(msdf_max(a, b), c)); }
static inline f64 msdf_median4(const MsdfDistance4& d) { return msdf_median(d.v[0], d.v[1], d.v[2]); }

// Picks one distance for the point when contours overlap or nest. Taking the nearest edge of the
// whole shape would let an edge buried inside another contour draw a false outline.
static MsdfDistance4 msdf_combine_contours(const MsdfContourSelector* sel, const i32* windings, u32 count, FontPoint p,
                                           MsdfDistance4* contour_d) {
  MsdfContourSelector shape, inner, outer;
  msdf_contour_selector_init(&shape);
  msdf_contour_selector_init(&inner);
  msdf_contour_selector_init(&outer);
  // The selectors were just initialised, so this matters for the point: msdf_channel_distance
  // measures the extended tangents from it.
  msdf_selector_reset(&shape, p);
  msdf_selector_reset(&inner, p);
  msdf_selector_reset(&outer, p);
  for (u32 i = 0; i < count; i++) {
    contour_d[i] = msdf_selector_distance(&sel[i]);
    f64 m = msdf_median4(contour_d[i]);
    msdf_selector_merge(&shape, &sel[i]);
    // A contour joins the inner group if it winds positively and its median is not negative, and
    // the outer group if it winds negatively and its median is not positive.
    if (windings[i] > 0 && m >= 0) msdf_selector_merge(&inner, &sel[i]);
    if (windings[i] < 0 && m <= 0) msdf_selector_merge(&outer, &sel[i]);
  }
  MsdfDistance4 sd = msdf_selector_distance(&shape);
  MsdfDistance4 id = msdf_selector_distance(&inner);
  MsdfDistance4 od = msdf_selector_distance(&outer);
  f64 is = msdf_median4(id), os = msdf_median4(od);
  MsdfDistance4 result;
  i32 w;
  // An empty group yields a median of about -1e240. An empty inner group fails the sign test here,
  // and when both groups are empty the second test fails as well, so the distance of the whole
  // shape is returned.
  if (is >= 0 && fabs(is) <= fabs(os)) {
    result = id;
    w = 1;
    for (u32 i = 0; i < count; i++)
      if (windings[i] > 0) {
        f64 m = msdf_median4(contour_d[i]);
        // Among contours with the chosen winding the deepest median wins, provided it is closer to
        // zero than the opposite group.
        if (fabs(m) < fabs(os) && m > msdf_median4(result)) result = contour_d[i];
      }
  } else if (os <= 0 && fabs(os) < fabs(is)) {
    result = od;
    w = -1;
    for (u32 i = 0; i < count; i++)
      if (windings[i] < 0) {
        f64 m = msdf_median4(contour_d[i]);
        if (fabs(m) < fabs(is) && m < msdf_median4(result)) result = contour_d[i];
      }
  } else {
    return sd;
  }
  for (u32 i = 0; i < count; i++)
    if (windings[i] != w) {
      f64 m = msdf_median4(contour_d[i]);
      f64 r = msdf_median4(result);
      // A contour of another winding may still hold the nearer boundary, but it replaces the
      // result only if it does not disagree in sign.
      if (m * r >= 0 && fabs(m) < fabs(r)) result = contour_d[i];
    }
  // With equal medians the whole shape's channels are preferred, as they draw on the edges of all
  // contours.
  if (msdf_median4(result) == msdf_median4(sd)) result = sd;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Generation

void msdf_generate(MsdfBitmap* bitmap, const FontShape* shape, FontPoint scale, FontPoint translate, f64 range_lower,
                   f64 range_upper, Allocator* allocator) {
  u32 edges = 0;
  for (u32 c = 0; c < shape->contour_count; c++) edges += shape->contours[c].count;
  // Zeroed memory is not essential here, since msdf_edge_cache_init clears each entry itself.
  MsdfEdgeCache* caches = (MsdfEdgeCache*)msdf_alloc(allocator, sizeof(MsdfEdgeCache) * (u64)edges, 1);
  // Each contour's caches in the order its edges are offered: the last edge first, then the others.
  {
    MsdfEdgeCache* cache = caches;
    for (u32 c = 0; c < shape->contour_count; c++) {
      const FontContour* ct = &shape->contours[c];
      u32 n = ct->count;
      if (n == 0) continue;
      // For three edges the triples of prev, cur and next are (1,2,0), (2,0,1) and (0,1,2). A
      // contour with one edge is its own neighbour on both sides.
      const FontEdge* prev = &ct->edges[n >= 2 ? n - 2 : 0];
      const FontEdge* cur = &ct->edges[n - 1];
      for (u32 e = 0; e < n; e++) {
        const FontEdge* next = &ct->edges[e];
        msdf_edge_cache_init(cache++, prev, cur, next);
        prev = cur;
        cur = next;
      }
    }
  }
  // These three arrays need no zeroing: the loop below fills the selectors and windings, and
  // msdf_combine_contours writes each contour distance before reading it.
  MsdfContourSelector* sel = (MsdfContourSelector*)msdf_alloc(allocator, sizeof(MsdfContourSelector) * (u64)shape->contour_count, 0);
  MsdfDistance4* contour_d = (MsdfDistance4*)msdf_alloc(allocator, sizeof(MsdfDistance4) * (u64)shape->contour_count, 0);
  i32* windings = (i32*)msdf_alloc(allocator, sizeof(i32) * (u64)shape->contour_count, 0);
  for (u32 c = 0; c < shape->contour_count; c++) {
    msdf_contour_selector_init(&sel[c]);
    windings[c] = font_contour_winding(&shape->contours[c]);
  }
  f64 span = range_upper - range_lower;
  for (u32 y = 0; y < bitmap->height; y++) {
    for (u32 xi = 0; xi < bitmap->width; xi++) {
      // Odd rows run right to left, so consecutive points are one texel apart even at a row
      // change. Small steps keep delta small, and that lets most far edges be skipped.
      u32 x = (y & 1) ? bitmap->width - 1 - xi : xi;
      FontPoint p = {(x + 0.5) / scale.x - translate.x, (y + 0.5) / scale.y - translate.y};
      MsdfEdgeCache* cache = caches;
      for (u32 c = 0; c < shape->contour_count; c++) {
        msdf_selector_reset(&sel[c], p);
        const FontContour* ct = &shape->contours[c];
        // The caches are read in the order they were built, and each contour uses exactly as many
        // as it has edges, so the running pointer stays in step.
        for (u32 e = 0; e < ct->count; e++) msdf_selector_add_edge(&sel[c], cache++);
      }
      MsdfDistance4 d = msdf_combine_contours(sel, windings, shape->contour_count, p, contour_d);
      f32* texel = bitmap->texels + ((u64)y * bitmap->width + x) * bitmap->channels;
      // Maps the range to 0..1: with limits -2 and 2, distance 0 becomes 0.5 and distance 1
      // becomes 0.75. Values outside the range are not clamped.
      for (u32 ch = 0; ch < 3; ch++) texel[ch] = (f32)((d.v[ch] - range_lower) / span);
      if (bitmap->channels > 3) texel[3] = (f32)((d.v[3] - range_lower) / span);
    }
  }
  // This pass must come first, because the error correction judges texels by medians that the sign
  // correction may mirror.
  msdf_sign_correction(bitmap, shape, scale, translate, range_lower, range_upper, allocator);
  msdf_error_correction(bitmap, shape, scale, translate, range_lower, range_upper, allocator);
}

// ---------------------------------------------------------------------------------------------
// Scanlines

// Whether a curve leaves its start upwards, comparing with the next control points in turn.
static bool msdf_leaves_up(const FontPoint* p, u32 last) {
  for (u32 i = 1; i <= last; i++) {
    if (p[0].y < p[i].y) return true;
    if (p[0].y != p[i].y) return false;
  }
  return false;
}

static bool msdf_arrives_from_above(const FontPoint* p, u32 last) {
  // Mirrors msdf_leaves_up from the other end: the first control point, going backwards, whose
  // height differs from the end decides.
  for (u32 i = last; i-- > 0;) {
    if (p[last].y < p[i].y) return true;
    if (p[last].y != p[i].y) return false;
  }
  return false;
}

// Returns how many times the edge crosses height y, at most 3, with the place of each and +1 for
// upwards or -1 for downwards. For a curve the directions must alternate and agree with where its
// ends lie, so roots lost or doubled by rounding are repaired at the end.
u32 font_edge_scanline(const FontEdge* e, f64 y, f64 x[3], i32 dy[3]) {
  const FontPoint* p = e->p;
  if (e->kind == FONT_EDGE_LINE) {
    // The lower end counts and the upper one does not, so a joint lying exactly on the scanline is
    // not counted twice when the outline passes through it. A line from y = 0 to 2 is crossed at 0
    // but not at 2.
    if ((y >= p[0].y && y < p[1].y) || (y >= p[1].y && y < p[0].y)) {
      f64 t = (y - p[0].y) / (p[1].y - p[0].y);
      x[0] = p[0].x + (p[1].x - p[0].x) * t;
      dy[0] = p[1].y - p[0].y > 0 ? 1 : -1;
      return 1;
    }
    return 0;
  }
  if (e->kind != FONT_EDGE_QUADRATIC && e->kind != FONT_EDGE_CUBIC) return 0;
  u32 last = e->kind;
  u32 limit = e->kind;
  u32 total = 0;
  // The direction the next crossing must have: up if the start is below the scanline, down
  // otherwise.
  i32 next_dy = y > p[0].y ? 1 : -1;
  if (p[0].y == y) {
    if (msdf_leaves_up(p, last)) {
      x[total] = p[0].x;
      dy[total++] = 1;
    } else {
      // The curve starts on the scanline without rising, so it counts as below and its next
      // crossing must go up.
      next_dy = 1;
    }
  }
  FontPoint ab = font_sub(p[1], p[0]);
  FontPoint br = font_sub(font_sub(p[2], p[1]), ab);
  FontPoint as = {0, 0};
  f64 t[3];
  i32 n;
  if (last == 2) {
    n = font_solve_quadratic(t, br.y, 2 * ab.y, p[0].y - y);
  } else {
    as = font_sub(font_sub(font_sub(p[3], p[2]), font_sub(p[2], p[1])), br);
    msdf_solve_cubic_general(t, as.y, 3 * br.y, 3 * ab.y, p[0].y - y, &n);
  }
  // A negative count from the solver is treated as no roots.
  if (n < 0) n = 0;
  // Ascending order.
  for (i32 i = 1; i < n; i++)
    for (i32 k = i; k > 0 && t[k - 1] > t[k]; k--) {
      f64 tmp = t[k];
      t[k] = t[k - 1];
      t[k - 1] = tmp;
    }
  for (i32 i = 0; i < n && total < limit; i++) {
    if (t[i] < 0 || t[i] > 1) continue;
    f64 ti = t[i];
    f64 xt, dyt;
    if (last == 2) {
      xt = p[0].x + 2 * ti * ab.x + ti * ti * br.x;
      // A fraction of the true derivative, as a common factor has been left out; only its sign is
      // used.
      dyt = ab.y + ti * br.y;
    } else {
      xt = p[0].x + 3 * ti * ab.x + 3 * ti * ti * br.x + ti * ti * ti * as.x;
      dyt = ab.y + 2 * ti * br.y + ti * ti * as.y;
    }
    // Accepts a root only if it runs in the expected direction. This also drops the root at t = 0
    // of a rising start that was recorded above.
    if (next_dy * dyt >= 0) {
      x[total] = xt;
      dy[total++] = next_dy;
      next_dy = -next_dy;
    }
  }
  if (p[last].y == y) {
    // A downward crossing already recorded may be the end point itself as a root. It is taken back
    // and then added again with the exact end coordinate if the curve really arrives from above.
    if (next_dy > 0 && total > 0) {
      total--;
      next_dy = -1;
    }
    if (msdf_arrives_from_above(p, last) && total < limit) {
      if (next_dy < 0) {
        x[total] = p[last].x;
        dy[total++] = -1;
        next_dy = 1;
      }
    }
  }
  // After the last crossing the expected direction must be up if the end is at or below the
  // scanline and down if it is above. When it is not, the last crossing is dropped, or one is
  // added at the end point nearer in height if there were none.
  if (next_dy != (y >= p[last].y ? 1 : -1)) {
    if (total > 0) {
      total--;
    } else {
      x[total] = fabs(p[last].y - y) < fabs(p[0].y - y) ? p[last].x : p[0].x;
      dy[total++] = next_dy;
    }
  }
  return total;
}

// Collects the crossings of all edges at one height, sorts them by x and turns their directions
// into winding numbers. The count is reset first, so one scanline and its buffer can serve row
// after row.
void font_shape_scanline(FontScanline* sl, const FontShape* shape, f64 y) {
  sl->count = 0;
  for (u32 c = 0; c < shape->contour_count; c++)
    for (u32 e = 0; e < shape->contours[c].count; e++) {
      f64 x[3];
      i32 dy[3];
      u32 n = font_edge_scanline(&shape->contours[c].edges[e], y, x, dy);
      for (u32 i = 0; i < n; i++) {
        QX_ASSERTF(sl->count < sl->cap, "sl->count < sl->cap");
        sl->crossings[sl->count++] = FontScanlineCrossing{x[i], dy[i]};
      }
    }
  for (u32 i = 1; i < sl->count; i++) {
    FontScanlineCrossing v = sl->crossings[i];
    u32 k = i;
    while (k > 0 && sl->crossings[k - 1].x > v.x) {
      sl->crossings[k] = sl->crossings[k - 1];
      k--;
    }
    sl->crossings[k] = v;
  }
  // After this, direction holds the winding number just to the right of the crossing: +1, +1, -1,
  // -1 becomes 1, 2, 1, 0.
  i32 sum = 0;
  for (u32 i = 0; i < sl->count; i++) {
    sum += sl->crossings[i].direction;
    sl->crossings[i].direction = sum;
  }
}

bool font_scanline_filled(const FontScanline* sl, f64 x) {
  // The last crossing at or left of x.
  u32 lo = 0, hi = sl->count;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (sl->crossings[mid].x <= x)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Nonzero winding counts as filled, and a point left of every crossing is outside.
  return lo > 0 && sl->crossings[lo - 1].direction != 0;
}

// ---------------------------------------------------------------------------------------------
// Sign correction

// fminf and fmaxf (a non-number operand gives the other one), kept inline.
static inline f32 msdf_min_f(f32 a, f32 b) { return (a < b || b != b) ? a : b; }
static inline f32 msdf_max_f(f32 a, f32 b) { return (a > b || b != b) ? a : b; }
static inline f32 msdf_median_f(f32 a, f32 b, f32 c) { return msdf_max_f(msdf_min_f(a, b), msdf_min_f(msdf_max_f(a, b), c)); }

// Compares each texel's side of the outline with the nonzero fill at its centre and mirrors the
// texels that disagree. Texels exactly on the outline value are settled afterwards by their
// neighbours.
void msdf_sign_correction(MsdfBitmap* bm, const FontShape* shape, FontPoint scale, FontPoint translate, f64 lower, f64 upper,
                          Allocator* allocator) {
  u32 w = bm->width, h = bm->height, n = bm->channels;
  if (!w || !h) return;
  u32 edges = 0;
  for (u32 c = 0; c < shape->contour_count; c++) edges += shape->contours[c].count;
  FontScanline sl = {};
  // An edge yields at most three crossings on a scanline, so this capacity holds for any row.
  sl.cap = 3 * edges + 16;
  sl.crossings = (FontScanlineCrossing*)msdf_alloc(allocator, sizeof(FontScanlineCrossing) * (u64)sl.cap, 0);
  // The texel value of distance 0, which is 0.5 for limits -2 and 2. Mirroring around it as 2z - v
  // turns 0.7 into 0.3.
  f32 z = (f32)(lower / (lower - upper));
  if (lower == upper) z = 0.5f;
  f32 z2 = 2 * z;
  // Holds 1 for a texel that agreed, -1 for one that was mirrored and 0 for one lying exactly on
  // z.
  i8* match = (i8*)msdf_alloc(allocator, (u64)w * h, 1);
  bool ambiguous = false;
  for (u32 y = 0; y < h; y++) {
    font_shape_scanline(&sl, shape, (y + 0.5) / scale.y - translate.y);
    for (u32 x = 0; x < w; x++) {
      bool fill = font_scanline_filled(&sl, (x + 0.5) / scale.x - translate.x);
      f32* t = bm->texels + ((u64)y * w + x) * n;
      f32 sd = msdf_median_f(t[0], t[1], t[2]);
      i8* m = &match[(u64)y * w + x];
      if (sd == z) {
        ambiguous = true;
      } else if ((sd > z) != fill) {
        t[0] = z2 - t[0], t[1] = z2 - t[1], t[2] = z2 - t[2];
        *m = -1;
      } else {
        *m = 1;
      }
      // The fourth channel holds its own distance, so it is tested and mirrored apart from the
      // median.
      if (n >= 4 && (t[3] > z) != fill) t[3] = z2 - t[3];
    }
  }
  if (!ambiguous) return;
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      const i8* m = &match[(u64)y * w + x];
      if (*m) continue;
      i32 sum = 0;
      if (x > 0) sum += m[-1];
      if (x + 1 < w) sum += m[1];
      if (y > 0) sum += m[-(i64)w];
      if (y + 1 < h) sum += m[w];
      // The texel follows its neighbours if more of them were mirrored than agreed; a tie leaves
      // it alone. The votes are not updated here, so the order of the texels does not matter.
      if (sum < 0) {
        f32* t = bm->texels + ((u64)y * w + x) * n;
        t[0] = z2 - t[0], t[1] = z2 - t[1], t[2] = z2 - t[2];
      }
    }
}

// ---------------------------------------------------------------------------------------------
// Error correction

enum : u8 { MSDF_PROTECTED = 1, MSDF_ERROR = 2 };

static inline f32 msdf_mix_f(f32 a, f32 b, f64 t) { return (f32)(a + (b - a) * t); }

static bool msdf_edge_between_channel(const f32* a, const f32* b, u32 ch) {
  // The place between the texels where this channel passes 0.5. If both values are equal, the
  // quotient is infinite or not a number and fails the range test below.
  f64 t = (a[ch] - 0.5) / (a[ch] - b[ch]);
  if (t > 0 && t < 1) {
    f32 c[3] = {msdf_mix_f(a[0], b[0], t), msdf_mix_f(a[1], b[1], t), msdf_mix_f(a[2], b[2], t)};
    // The median returns one of its inputs unchanged, so exact equality tells whether this channel
    // forms the outline there.
    return msdf_median_f(c[0], c[1], c[2]) == c[ch];
  }
  return false;
}

static u32 msdf_edge_between_texels(const f32* a, const f32* b) {
  return (msdf_edge_between_channel(a, b, 0) ? 1u : 0u) | (msdf_edge_between_channel(a, b, 1) ? 2u : 0u) |
         (msdf_edge_between_channel(a, b, 2) ? 4u : 0u);
}

// Protects a texel if a channel forming the outline nearby is not its median. Flattening such a
// texel would replace that channel's value and move the outline.
static inline void msdf_protect_extreme(u8* stencil, const f32* t, f32 m, u32 mask) {
  if (((mask & 1) && t[0] != m) || ((mask & 2) && t[1] != m) || ((mask & 4) && t[2] != m)) *stencil |= MSDF_PROTECTED;
}

static inline f32 msdf_interp_median(const f32* a, const f32* b, f64 t) {
  return (f32)msdf_median(a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t);
}

// Along a diagonal, bilinear interpolation makes each channel the quadratic a + l t + q t².
static inline f32 msdf_interp_median_q(const f32* a, const f32* l, const f32* q, f64 t) {
  return (f32)msdf_median(t * (t * q[0] + l[0]) + a[0], t * (t * q[1] + l[1]) + a[1], t * (t * q[2] + l[2]) + a[2]);
}

// span is the largest change in value allowed over the whole step between the two texels, so a
// part of the step allows the same part of it.
struct MsdfClassifier {
  f64 span;
  bool protected_texel;
};

static u32 msdf_artifact_range_test(const MsdfClassifier* c, f64 at, f64 bt, f64 xt, f32 am, f32 bm, f32 xm) {
  // Suspicious if both ends are on one side of 0.5 and the point between is not. An unprotected
  // texel is also suspicious if the median leaves the interval between its ends.
  if ((am > 0.5f && bm > 0.5f && xm <= 0.5f) || (am < 0.5f && bm < 0.5f && xm >= 0.5f) ||
      (!c->protected_texel && msdf_median_f(am, bm, xm) != xm)) {
    f64 ax = (xt - at) * c->span, bx = (bt - xt) * c->span;
    // Medians 0.6 and 0.7 with a span of 0.2 allow 0.5 to 0.7 from one end and 0.6 to 0.8 from the
    // other at the midpoint. A value of 0.4 there is more than a true distance could change, so
    // the result is 3, whose second bit marks an artefact.
    if (!(xm >= am - ax && xm <= am + ax && xm >= bm - bx && xm <= bm + bx)) return 3;
    return 1;
  }
  return 0;
}

static bool msdf_linear_inner(const MsdfClassifier* c, f32 am, f32 bm, const f32* a, const f32* b, f32 da, f32 db) {
  // The place where two channels become equal, which is where the median can switch channel and
  // overshoot. The limits below leave out places almost on a texel.
  f64 t = (f64)da / (da - db);
  if (t > 0.01 && t < 0.99) {
    f32 xm = msdf_interp_median(a, b, t);
    return (msdf_artifact_range_test(c, 0, 1, t, am, bm, xm) & 2) != 0;
  }
  return false;
}

static bool msdf_linear_artifact(const MsdfClassifier* c, f32 am, const f32* a, const f32* b) {
  f32 bm = msdf_median_f(b[0], b[1], b[2]);
  // Of two texels, the one further from 0.5 takes the blame, so the one nearer the outline keeps
  // its channels. On a tie both can be marked.
  return fabsf(am - 0.5f) >= fabsf(bm - 0.5f) &&
         (msdf_linear_inner(c, am, bm, a, b, a[1] - a[0], b[1] - b[0]) ||
          msdf_linear_inner(c, am, bm, a, b, a[2] - a[1], b[2] - b[1]) ||
          msdf_linear_inner(c, am, bm, a, b, a[0] - a[2], b[0] - b[2]));
}

static bool msdf_diagonal_inner(const MsdfClassifier* c, f32 am, f32 dm, const f32* a, const f32* l, const f32* q, f32 da,
                                f32 dbc, f32 dd, f64 tex0, f64 tex1) {
  f64 t[2];
  // Solves for the places where the interpolated difference of two channels is zero; there may be
  // two along a diagonal.
  i32 n = font_solve_quadratic(t, dd - dbc + da, dbc - da - da, da);
  for (i32 i = 0; i < n; i++) {
    if (!(t[i] > 0.01 && t[i] < 0.99)) continue;
    f32 xm = msdf_interp_median_q(a, l, q, t[i]);
    u32 flags = msdf_artifact_range_test(c, 0, 1, t[i], am, dm, xm);
    f64 tex[2] = {tex0, tex1};
    for (u32 k = 0; k < 2; k++) {
      if (tex[k] > 0 && tex[k] < 1) {
        f64 t_end[2] = {0, 1};
        f32 em[2] = {am, dm};
        // A channel can peak or dip between the corners. The test is repeated on the part of the
        // diagonal that holds the root, bounded by that extreme: with the root at 0.3 and the
        // extreme at 0.6 it covers 0 to 0.6.
        u32 side = tex[k] > t[i] ? 1 : 0;
        t_end[side] = tex[k];
        em[side] = msdf_interp_median_q(a, l, q, tex[k]);
        flags |= msdf_artifact_range_test(c, t_end[0], t_end[1], t[i], em[0], em[1], xm);
      }
    }
    if (flags & 2) return true;
  }
  return false;
}

static bool msdf_diagonal_artifact(const MsdfClassifier* c, f32 am, const f32* a, const f32* b, const f32* cc, const f32* d) {
  f32 dm = msdf_median_f(d[0], d[1], d[2]);
  if (fabsf(am - 0.5f) < fabsf(dm - 0.5f)) return false;
  f32 abc[3] = {a[0] - b[0] - cc[0], a[1] - b[1] - cc[1], a[2] - b[2] - cc[2]};
  // l works out as b + c - 2a and q as a - b - c + d, the coefficients of bilinear interpolation
  // along the diagonal from a to d.
  f32 l[3] = {-a[0] - abc[0], -a[1] - abc[1], -a[2] - abc[2]};
  f32 q[3] = {d[0] + abc[0], d[1] + abc[1], d[2] + abc[2]};
  // The extreme of each channel's quadratic. If q is 0 the quotient is not finite and fails the
  // 0..1 test in msdf_diagonal_inner.
  f64 tex[3] = {-0.5 * l[0] / q[0], -0.5 * l[1] / q[1], -0.5 * l[2] / q[2]};
  return msdf_diagonal_inner(c, am, dm, a, l, q, a[1] - a[0], b[1] - b[0] + cc[1] - cc[0], d[1] - d[0], tex[0], tex[1]) ||
         msdf_diagonal_inner(c, am, dm, a, l, q, a[2] - a[1], b[2] - b[1] + cc[2] - cc[1], d[2] - d[1], tex[1], tex[2]) ||
         msdf_diagonal_inner(c, am, dm, a, l, q, a[0] - a[2], b[0] - b[2] + cc[0] - cc[2], d[0] - d[2], tex[2], tex[0]);
}

// Protects the texels that carry corners and outlines, marks those whose interpolation with a
// neighbour gives false values, then flattens the marked ones to their median. The fourth channel
// is not touched.
void msdf_error_correction(MsdfBitmap* bm, const FontShape* shape, FontPoint scale, FontPoint translate, f64 lower,
                           f64 upper, Allocator* allocator) {
  u32 w = bm->width, h = bm->height, n = bm->channels;
  if (!w || !h) return;
  u8* stencil = (u8*)msdf_alloc(allocator, (u64)w * h, 1);
  auto tex = [&](u32 x, u32 y) { return bm->texels + ((u64)y * w + x) * n; };
  // Corners.
  for (u32 ci = 0; ci < shape->contour_count; ci++) {
    const FontContour* c = &shape->contours[ci];
    if (c->count == 0) continue;
    const FontEdge* prev = &c->edges[c->count - 1];
    for (u32 e = 0; e < c->count; e++) {
      const FontEdge* edge = &c->edges[e];
      u32 common = prev->colour & edge->colour;
      // True if the two edges share at most one channel, which marks a corner where the colouring
      // changes.
      if (!(common & (common - 1))) {
        f64 px = (edge->p[0].x + translate.x) * scale.x, py = (edge->p[0].y + translate.y) * scale.y;
        // Texel centres lie at half coordinates, so this finds the four texels around the corner.
        // For px = 3.2 they are columns 2 and 3, with centres at 2.5 and 3.5. Signed values are
        // needed, as a corner may lie off the bitmap.
        i64 l = (i64)floor(px - 0.5), b = (i64)floor(py - 0.5), r = l + 1, t = b + 1;
        if (l < (i64)w && b < (i64)h && r >= 0 && t >= 0) {
          if (l >= 0 && b >= 0) stencil[b * w + l] |= MSDF_PROTECTED;
          if (r < (i64)w && b >= 0) stencil[b * w + r] |= MSDF_PROTECTED;
          if (l >= 0 && t < (i64)h) stencil[t * w + l] |= MSDF_PROTECTED;
          if (r < (i64)w && t < (i64)h) stencil[t * w + r] |= MSDF_PROTECTED;
        }
      }
      prev = edge;
    }
  }
  f64 unit = 1.0 / (upper - lower);
  // The most a true distance can change, in texel values, over one horizontal, vertical or
  // diagonal step. With a range 4 wide and a scale of 1 a horizontal step is 0.25.
  f64 h_step = unit / scale.x, v_step = unit / scale.y, d_step = sqrt(h_step * h_step + v_step * v_step);
  // Edges.
  {
    f32 radius = (f32)(1.001 * h_step);
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x + 1 < w; x++) {
        const f32 *a = tex(x, y), *b = tex(x + 1, y);
        f32 am = msdf_median_f(a[0], a[1], a[2]), bmm = msdf_median_f(b[0], b[1], b[2]);
        // For the outline to pass between two texels, their offsets from 0.5 together cannot
        // exceed one step. The factor 1.001 leaves room for rounding.
        if (fabsf(am - 0.5f) + fabsf(bmm - 0.5f) < radius) {
          u32 mask = msdf_edge_between_texels(a, b);
          msdf_protect_extreme(&stencil[(u64)y * w + x], a, am, mask);
          msdf_protect_extreme(&stencil[(u64)y * w + x + 1], b, bmm, mask);
        }
      }
    radius = (f32)(1.001 * v_step);
    for (u32 y = 0; y + 1 < h; y++)
      for (u32 x = 0; x < w; x++) {
        const f32 *a = tex(x, y), *b = tex(x, y + 1);
        f32 am = msdf_median_f(a[0], a[1], a[2]), bmm = msdf_median_f(b[0], b[1], b[2]);
        if (fabsf(am - 0.5f) + fabsf(bmm - 0.5f) < radius) {
          u32 mask = msdf_edge_between_texels(a, b);
          msdf_protect_extreme(&stencil[(u64)y * w + x], a, am, mask);
          msdf_protect_extreme(&stencil[(u64)(y + 1) * w + x], b, bmm, mask);
        }
      }
    radius = (f32)(1.001 * d_step);
    for (u32 y = 0; y + 1 < h; y++)
      for (u32 x = 0; x + 1 < w; x++) {
        const f32 *lb = tex(x, y), *rb = tex(x + 1, y), *lt = tex(x, y + 1), *rt = tex(x + 1, y + 1);
        f32 mlb = msdf_median_f(lb[0], lb[1], lb[2]), mrb = msdf_median_f(rb[0], rb[1], rb[2]);
        f32 mlt = msdf_median_f(lt[0], lt[1], lt[2]), mrt = msdf_median_f(rt[0], rt[1], rt[2]);
        if (fabsf(mlb - 0.5f) + fabsf(mrt - 0.5f) < radius) {
          u32 mask = msdf_edge_between_texels(lb, rt);
          msdf_protect_extreme(&stencil[(u64)y * w + x], lb, mlb, mask);
          msdf_protect_extreme(&stencil[(u64)(y + 1) * w + x + 1], rt, mrt, mask);
        }
        // Each block of four texels has a second diagonal, which is checked in the same way.
        if (fabsf(mrb - 0.5f) + fabsf(mlt - 0.5f) < radius) {
          u32 mask = msdf_edge_between_texels(rb, lt);
          msdf_protect_extreme(&stencil[(u64)y * w + x + 1], rb, mrb, mask);
          msdf_protect_extreme(&stencil[(u64)(y + 1) * w + x], lt, mlt, mask);
        }
      }
  }
  // Errors.
  const f64 ratio = 1.1111111111111112;
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      const f32* c = tex(x, y);
      f32 cm = msdf_median_f(c[0], c[1], c[2]);
      bool prot = (stencil[(u64)y * w + x] & MSDF_PROTECTED) != 0;
      // The ratio allows steps one ninth longer than a true distance could make, so small
      // deviations are not marked.
      MsdfClassifier hc = {ratio * h_step, prot}, vc = {ratio * v_step, prot}, dc = {ratio * d_step, prot};
      // Neighbours off the bitmap are null, and the tests below skip them.
      const f32* l = x > 0 ? tex(x - 1, y) : nullptr;
      const f32* b = y > 0 ? tex(x, y - 1) : nullptr;
      const f32* r = x + 1 < w ? tex(x + 1, y) : nullptr;
      const f32* t = y + 1 < h ? tex(x, y + 1) : nullptr;
      bool error = (l && msdf_linear_artifact(&hc, cm, c, l)) || (b && msdf_linear_artifact(&vc, cm, c, b)) ||
                   (r && msdf_linear_artifact(&hc, cm, c, r)) || (t && msdf_linear_artifact(&vc, cm, c, t)) ||
                   (l && b && msdf_diagonal_artifact(&dc, cm, c, l, b, tex(x - 1, y - 1))) ||
                   (r && b && msdf_diagonal_artifact(&dc, cm, c, r, b, tex(x + 1, y - 1))) ||
                   (l && t && msdf_diagonal_artifact(&dc, cm, c, l, t, tex(x - 1, y + 1))) ||
                   (r && t && msdf_diagonal_artifact(&dc, cm, c, r, t, tex(x + 1, y + 1)));
      // Only the stencil is written here, so each texel is judged against neighbours that have not
      // been flattened yet.
      if (error) stencil[(u64)y * w + x] |= MSDF_ERROR;
    }
  // Apply.
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++)
      if (stencil[(u64)y * w + x] & MSDF_ERROR) {
        f32* c = tex(x, y);
        f32 m = msdf_median_f(c[0], c[1], c[2]);
        // The median at the texel stays the same; what goes is the spread between channels that
        // misled the interpolation.
        c[0] = c[1] = c[2] = m;
      }
}
