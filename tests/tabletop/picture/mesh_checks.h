// Checks of triangle meshes for the table picture tests: closedness over welded positions and the
// enclosed volume.
#pragma once

#include <math.h>

#include <map>
#include <tuple>
#include <vector>

#include "lib/math/math_base.h"

namespace tt_picture {

struct TriMesh {
  std::vector<v3> positions;
  std::vector<u32> indices;
};

// Every directed edge between welded positions (1e-5 grid) is matched by as many in the opposite
// direction: a closed, consistently wound surface.
inline bool closed(const TriMesh& m) {
  std::map<std::tuple<long, long, long>, u32> weld;
  std::vector<u32> id(m.positions.size());
  for (size_t i = 0; i < m.positions.size(); ++i) {
    v3 p = m.positions[i];
    auto key = std::make_tuple(lround(p.x * 1e5), lround(p.y * 1e5), lround(p.z * 1e5));
    auto it = weld.find(key);
    id[i] = it == weld.end() ? (weld[key] = (u32)weld.size()) : it->second;
  }
  std::map<std::pair<u32, u32>, i32> edges;
  for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    u32 a = id[m.indices[t]], b = id[m.indices[t + 1]], c = id[m.indices[t + 2]];
    if (a == b || b == c || a == c) continue;  // degenerate after welding
    const u32 e[3][2] = {{a, b}, {b, c}, {c, a}};
    for (auto& x : e) {
      if (x[0] < x[1]) edges[{x[0], x[1]}]++;
      else edges[{x[1], x[0]}]--;
    }
  }
  for (auto& kv : edges)
    if (kv.second != 0) return false;
  return !m.indices.empty();
}

// Signed volume by the divergence theorem (positive for outward-wound triangles).
inline f64 volume(const TriMesh& m) {
  f64 v = 0;
  for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    v3 a = m.positions[m.indices[t]], b = m.positions[m.indices[t + 1]], c = m.positions[m.indices[t + 2]];
    v += ((f64)a.x * ((f64)b.y * c.z - (f64)b.z * c.y) - (f64)a.y * ((f64)b.x * c.z - (f64)b.z * c.x) +
          (f64)a.z * ((f64)b.x * c.y - (f64)b.y * c.x)) / 6.0;
  }
  return v;
}

}  // namespace tt_picture
