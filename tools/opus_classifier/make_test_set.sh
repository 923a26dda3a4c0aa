#!/bin/sh
# The classifier's fixed held-out test set (tests/data/opus/classifier_speech.opus and
# classifier_music.opus): make_corpus.py's held-out material (languages and voices the training does
# not use, other MIDI seeds), two speech streams and two music streams of about ten seconds, each pair
# joined and coded by ffmpeg's own (CELT-only) Opus encoder at 24 kbit/s.
#   make_test_set.sh OUT_DIR
set -e
out=${1:?usage: make_test_set.sh OUT_DIR}
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 "$here/make_corpus.py" "$tmp" --held-out --streams 4 --seconds 8 --seed 99
cat "$tmp/stream000.f32" "$tmp/stream002.f32" > "$tmp/speech.f32"
cat "$tmp/stream001.f32" "$tmp/stream003.f32" > "$tmp/music.f32"
for kind in speech music; do
  ffmpeg -nostdin -v error -y -f f32le -ar 48000 -ac 1 -i "$tmp/$kind.f32" -c:a opus -strict -2 -b:a 24k \
    -map_metadata -1 -fflags +bitexact -flags:a +bitexact "$out/classifier_$kind.opus"
done
