// Cooks the GPU tier text table into a GpuTierTableBlob. Each line is
//   name | model | fps_1080p | desktop or mobile
// ('#' starts a comment; blank lines are skipped). Every row is checked: the name normalized
// (lower-case letters, digits, single spaces; 1 to 63 characters), the model key 1 to 10 characters
// and whole tokens of the name, the rate a finite number from 0 to 100000, no name twice in a class.
// Rows are written desktop first, then mobile, each sorted by model and then name (byte order).
//   qx_gpu_tier_cook <table.txt> <output blob>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/rendering/rendering.h"
#include "lib/formats/formats_types.h"

namespace {

// Reads the table into Row values, stops at the first fault it finds, and builds the blob in one
// zeroed buffer: header, then entries, then text. A row is stored only after its cells have passed
// their checks, so the sorting and layout code can rely on them. The output file is opened last,
// so a refused table leaves an earlier blob untouched.
struct Row {
  std::string name, model;
  f32 fps;
  u32 mobile;
  // Kept through sorting so that the duplicate check can still name the source line.
  u32 line;
};

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

bool normalized(const std::string& s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // Index i - 1 is in range here: a leading space was refused above, so i is at least 1 when c
    // is a space.
    if (c == ' ' && s[i - 1] == ' ') return false;
    if (c != ' ' && !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool whole_tokens(const std::string& name, const std::string& key) {
  // The search resumes one character on, since an early hit may sit inside a longer token: key
  // "70" in "4070 70" is rejected at 2 and accepted at 5.
  for (size_t at = name.find(key); at != std::string::npos; at = name.find(key, at + 1)) {
    bool start = at == 0 || name[at - 1] == ' ';
    bool end = at + key.size() == name.size() || name[at + key.size()] == ' ';
    if (start && end) return true;
  }
  return false;
}

int fail(const char* path, u32 line, const char* what) {
  fprintf(stderr, "%s:%u: %s\n", path, line, what);
  return 1;
}

void put32(std::vector<u8>& b, size_t at, u32 v) { memcpy(b.data() + at, &v, 4); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: qx_gpu_tier_cook <table.txt> <output blob>\n");
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (!in) return fail(argv[1], 0, "cannot open the table");
  std::vector<Row> rows;
  char buf[1024];
  u32 line_no = 0;
  while (fgets(buf, sizeof buf, in)) {
    line_no++;
    std::string line(buf);
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    std::vector<std::string> cols;
    size_t start = 0;
    for (;;) {
      size_t bar = line.find('|', start);
      cols.push_back(trim(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    if (cols.size() != 4) return fail(argv[1], line_no, "expected four columns: name | model | fps_1080p | desktop or mobile");
    Row r;
    r.name = cols[0], r.model = cols[1], r.line = line_no;
    if (!normalized(r.name) || r.name.size() > 63) return fail(argv[1], line_no, "the name is not a normalized name of 1 to 63 characters");
    if (r.model.empty() || r.model.size() > 10 || !normalized(r.model) || !whole_tokens(r.name, r.model))
      return fail(argv[1], line_no, "the model key is not 1 to 10 characters of whole tokens of the name");
    char* end = nullptr;
    double fps = strtod(cols[2].c_str(), &end);
    // An empty cell needs its own test because strtod then leaves end on the terminator, just as
    // after a full parse. "60fps" fails on *end; isfinite stops nan, which would pass both range
    // comparisons.
    if (cols[2].empty() || *end || !isfinite(fps) || fps < 0.0 || fps > 100000.0)
      return fail(argv[1], line_no, "the frame rate is not a number from 0 to 100000");
    r.fps = (f32)fps;
    if (cols[3] == "desktop") r.mobile = 0;
    else if (cols[3] == "mobile") r.mobile = 1;
    else return fail(argv[1], line_no, "the class is neither desktop nor mobile");
    rows.push_back(r);
  }
  fclose(in);
  if (rows.empty()) return fail(argv[1], line_no, "the table has no rows");
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.mobile != b.mobile) return a.mobile < b.mobile;
    if (a.model != b.model) return a.model < b.model;
    return a.name < b.name;
  });
  std::vector<Row> by_name = rows;
  // The output order puts model before name, so equal names with different models may lie apart;
  // this order makes them neighbours.
  std::sort(by_name.begin(), by_name.end(), [](const Row& a, const Row& b) {
    return a.mobile != b.mobile ? a.mobile < b.mobile : a.name < b.name;
  });
  for (size_t i = 1; i < by_name.size(); i++)
    if (by_name[i].mobile == by_name[i - 1].mobile && by_name[i].name == by_name[i - 1].name)
      return fail(argv[1], by_name[i].line, "the name is listed twice in its class");

  const size_t entries_at = sizeof(GpuTierTableBlob);
  size_t text_at = entries_at + rows.size() * sizeof(GpuTierEntryBlob);
  size_t size = text_at;
  // One extra byte per string holds its terminator; the total has to match how text_at advances
  // below.
  for (const Row& r : rows) size += r.name.size() + 1 + r.model.size() + 1;
  // Round up to a multiple of 16, e.g. 100 becomes 112; the padding stays zero.
  size = (size + 15) & ~(size_t)15;
  std::vector<u8> blob(size, 0);
  GpuTierTableBlob* root = (GpuTierTableBlob*)blob.data();
  blob_header_fill(&root->header, "GpuTierTableBlob", size);
  const size_t ptr_at = offsetof(GpuTierTableBlob, entries);
  // Offsets count from the pointer field itself, not from the start of the blob.
  put32(blob, ptr_at + 0, (u32)(entries_at - ptr_at));
  put32(blob, ptr_at + 4, (u32)(rows.size() * sizeof(GpuTierEntryBlob)));
  put32(blob, ptr_at + 8, sizeof(GpuTierEntryBlob));
  put32(blob, ptr_at + 12, reflect_typehash("GpuTierEntryBlob"));
  for (size_t i = 0; i < rows.size(); i++) {
    size_t rec = entries_at + i * sizeof(GpuTierEntryBlob);
    const std::string* texts[2] = {&rows[i].name, &rows[i].model};
    for (u32 k = 0; k < 2; k++) {
      // Takes the name and model StringBlobs to be the first two fields of the entry, in that
      // order.
      size_t field = rec + k * sizeof(StringBlob);
      put32(blob, field, (u32)(i32)(text_at - field));
      put32(blob, field + 4, (u32)texts[k]->size());
      memcpy(blob.data() + text_at, texts[k]->data(), texts[k]->size());
      // Only the characters are copied; the skipped byte is already zero and ends the string, and
      // the stored length leaves it out.
      text_at += texts[k]->size() + 1;
    }
    memcpy(blob.data() + rec + offsetof(GpuTierEntryBlob, fps_1080p), &rows[i].fps, 4);
    put32(blob, rec + offsetof(GpuTierEntryBlob, mobile), rows[i].mobile);
  }
  FILE* out = fopen(argv[2], "wb");
  // fclose is part of the check because buffered bytes may fail to reach the file only then.
  if (!out || fwrite(blob.data(), 1, blob.size(), out) != blob.size() || fclose(out) != 0) {
    fprintf(stderr, "qx_gpu_tier_cook: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
