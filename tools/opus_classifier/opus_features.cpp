// Runs the Opus encoder's signal analysis over a raw mono float file at 48000 samples per second and
// writes, for every analysed 20 ms step, its index (in 960-sample slices of the input) and the 25
// classifier features, as 26 little-endian floats. Digitally silent steps (which the analysis skips)
// write nothing. With --probs the step's music and activity probabilities under the built-in
// weights follow the features (28 floats a step).
//   opus_features [--probs] IN.f32 OUT.f32
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lib/base/base_arena.h"
#include "lib/codec/opus/celt_mode.h"
#include "lib/codec/opus/opus_analysis.h"

int main(int argc, char** argv) {
  int probs = argc == 4 && !strcmp(argv[1], "--probs");
  if (argc != 3 + probs) {
    fprintf(stderr, "usage: opus_features [--probs] IN.f32 OUT.f32\n");
    return 2;
  }
  FILE* in = fopen(argv[1 + probs], "rb");
  FILE* out = fopen(argv[2 + probs], "wb");
  if (!in || !out) {
    fprintf(stderr, "opus_features: cannot open %s or %s\n", argv[1 + probs], argv[2 + probs]);
    return 1;
  }
  OpusAnalysisState* st = (OpusAnalysisState*)calloc(1, sizeof(OpusAnalysisState));
  st->rate = 48000;
  Arena* scratch = ARENA_CREATE(1 << 22, 1 << 20);
  const CeltConfig* mode = celt_mode_get();
  f32 pcm[960];
  for (i32 slice = 0; fread(pcm, sizeof(f32), 960, in) == 960; slice++) {
    i32 write_index = st->write_index;
    arena_reset(scratch);
    // Only a step that reaches the classifier writes the features over this mark.
    st->features[0] = 1e30f;
    opus_analysis_step(scratch, st, mode, pcm, 960, 0, 0, -1, 1, 24);
    if (st->features[0] == 1e30f) continue;
    f32 row[28];
    row[0] = (f32)slice;
    memcpy(row + 1, st->features, sizeof(st->features));
    const OpusAnalysisResult* r = &st->results[write_index];
    row[26] = r->music_prob;
    row[27] = r->active_probability;
    fwrite(row, sizeof(f32), probs ? 28 : 26, out);
  }
  arena_destroy(scratch);
  free(st);
  fclose(in);
  return fclose(out) == 0 ? 0 : 1;
}
