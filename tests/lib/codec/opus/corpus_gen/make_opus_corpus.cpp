// Writes the seed corpus of the Opus decoder's fuzz target from small libopus-made packets:
//   make_opus_corpus OUT_FOLDER
// Each file is the target's record format: a setup byte, then packets and loss requests.
#include <stdio.h>

#include <string>
#include <vector>

#include "../opus_test_util.h"

// Encodes a fixed table of short test streams with libopus, joins the packets of some of them, and
// writes each stream as one record file into the folder given as the first argument. Packets flow
// from peer_encode, through peer_repacketize when a seed asks for groups, into add_packet, which
// appends a tag byte 0, a 16-bit little-endian length and the payload. A lone tag byte 1 stands
// for a loss. The folder must exist beforehand, because fopen does not create it and a failed open
// ends the run with 1.
static void add_packet(std::vector<u8>* f, const std::vector<u8>& p) {
  f->push_back(0);
  f->push_back((u8)(p.size() & 255));
  f->push_back((u8)(p.size() >> 8));
  f->insert(f->end(), p.begin(), p.end());
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct Seed {
    const char* name;
    int frame_size, channels, bw, rate, vbr, signal, count, group, pad, setup;
  } seeds[] = {
      {"mono_20ms_fb", 960, 1, PEER_BW_FB, 24000, 2, SIG_CHORD, 4, 1, 0, (3 << 1) | 0},
      {"stereo_10ms_swb", 480, 2, PEER_BW_SWB, 32000, 1, SIG_SWEEP, 4, 1, 0, (3 << 1) | 1},
      {"mono_5ms_wb_cbr", 240, 1, PEER_BW_WB, 16000, 0, SIG_PINK, 6, 1, 0, (2 << 1) | 0},
      {"stereo_2ms5_nb", 120, 2, PEER_BW_NB, 12000, 1, SIG_CLICKS, 8, 1, 0, (0 << 1) | 1},
      {"code1_stereo", 960, 2, PEER_BW_FB, 16000, 0, SIG_CHORD, 4, 2, 0, (4 << 1) | 1},
      {"code2_mono", 480, 1, PEER_BW_FB, 24000, 1, SIG_WHITE, 4, 2, 0, (3 << 1) | 0},
      {"code3_padded", 240, 1, PEER_BW_FB, 16000, 0, SIG_SWEEP, 6, 3, 9, (6 << 1) | 0},
      {"silence_loss", 960, 1, PEER_BW_FB, 16000, 2, SIG_SILENCE, 3, 1, 0, (3 << 1) | 0},
  };
  for (const Seed& s : seeds) {
    OpusTestStreamDesc d = {s.frame_size, s.channels, s.bw, s.rate, s.vbr, s.signal, s.count, PEER_APP_LOWDELAY, 5};
    std::vector<OpusTestPacket> packets = peer_encode(d, 11);
    // Joining shortens the stream: 4 packets in groups of 2 leave 2, and the 6 of code3_padded in
    // groups of 3 leave 2, each padded by 9 bytes.
    if (s.group > 1) packets = peer_repacketize(packets, s.group, s.pad);
    std::vector<u8> f = {(u8)s.setup};
    for (size_t i = 0; i < packets.size(); i++) {
      add_packet(&f, packets[i].bytes);
      // With 4 packets the loss falls between the second and the third; a seed joined down to 2
      // packets ends with it.
      if (i == 1) f.push_back(1);  // a loss between packets
    }
    std::string path = std::string(argv[1]) + "/" + s.name;
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return 1;
    fwrite(f.data(), 1, f.size(), out);
    fclose(out);
  }
  // A SILK packet and a hybrid packet (refused).
  for (int hybrid = 0; hybrid < 2; hybrid++) {
    OpusTestStreamDesc d = {960, 1, hybrid ? PEER_BW_SWB : PEER_BW_WB, hybrid ? 24000 : 12000, 1, SIG_CHORD, 2,
                            PEER_APP_VOIP, 5};
    std::vector<OpusTestPacket> packets = peer_encode(d, 3);
    // Bit 0 is clear for mono, as in the table above.
    std::vector<u8> f = {(u8)(3 << 1)};
    for (const OpusTestPacket& p : packets) add_packet(&f, p.bytes);
    std::string path = std::string(argv[1]) + (hybrid ? "/refused_hybrid" : "/refused_silk");
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return 1;
    fwrite(f.data(), 1, f.size(), out);
    fclose(out);
  }
  return 0;
}
