// The fragmented MP4 writer: box layouts checked byte for byte, then whole files (real H.264 and
// AAC streams made by ffmpeg) read back by ffprobe and decoded by ffmpeg.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/video/video_h264.h"
#include "engine/video/video_mp4.h"
#include "lib/base/base_arena.h"
#include "video_test_util.h"

namespace {

// Checks the MP4 writer at two levels. The fixture owns an arena and the buffer the writer fills;
// a small box parser walks that buffer again on each lookup and returns boxes by path, so tests
// compare their bytes with literal expectations. The file tests join a header, fragment headers
// and sample bytes as a caller of the writer would, save the result to a temporary directory and
// let ffprobe and ffmpeg judge it. Header tests walk the whole buffer, while fragment tests must
// first set a limit, since the writer leaves the sample payload to its caller.
struct Box {
  std::string type;
  u32 offset;  // of the size field
  u32 size;
};

// MP4 fields are big-endian. The cast comes before the shift because a byte of 0x80 or more moved
// up 24 bits would not fit in a signed int.
u32 be32(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }
u16 be16(const u8* p) { return (u16)((p[0] << 8) | p[1]); }

// Bytes before the first child of a box that holds children.
u32 child_start(const std::string& type) {
  // These hold nothing but children, so the first child follows the 8-byte size and type.
  static const char* plain[] = {"moov", "trak", "mdia", "minf", "stbl", "dinf", "edts", "mvex", "moof", "traf"};
  for (const char* p : plain)
    if (type == p) return 8;
  // 8 bytes of header, 4 of version and flags and 4 of entry count come before the first entry.
  if (type == "stsd" || type == "dref") return 16;
  // A visual sample entry has 78 bytes of fixed fields after its header, an audio one 28, hence 86
  // here and 36 below.
  if (type == "avc1") return 86;
  if (type == "mp4a" || type == "Opus") return 36;
  // Zero marks a leaf, which walk does not enter. A new container type must be added above or its
  // children are never found.
  return 0;
}

// Every box in [begin, end), depth first, with its full path ("moov/trak/tkhd").
void walk(const u8* data, u32 begin, u32 end, const std::string& prefix, std::vector<std::pair<std::string, Box>>* out) {
  u32 at = begin;
  while (at + 8 <= end) {
    u32 size = be32(data + at);
    std::string type((const char*)data + at + 4, 4);
    // A size below 8 would stall the loop or move it into the same header again. This also rejects
    // the special size 1 of a box with a 64-bit size, so such an mdat must stay outside the walked
    // range.
    if (size < 8 || at + size > end) {
      ADD_FAILURE() << "bad box " << type << " at " << at;
      return;
    }
    std::string path = prefix.empty() ? type : prefix + "/" + type;
    out->push_back({path, Box{type, at, size}});
    u32 children = child_start(type);
    if (children) walk(data, at + children, at + size, path, out);
    at += size;
  }
  // Catches 1 to 7 stray bytes at the end, which are too few for the loop to read as a header.
  EXPECT_EQ(at, end) << "boxes do not fill " << prefix;
}

struct Mp4Fixture : ::testing::Test {
  Arena* arena = nullptr;
  Allocator allocator{};
  Mp4Buffer buffer{};
  void SetUp() override {
    arena = ARENA_CREATE(1ull << 33, 0);
    arena_allocator(&allocator, arena);
    // The third argument is the size cap. 0 means no cap here, while the refusal test passes 64.
    mp4_buffer_init(&buffer, 0, 0, &allocator);
  }
  void TearDown() override { arena_destroy(arena); }

  // 0 walks the whole buffer. After each mp4_write_fragment it has to be set again from the moof
  // size in the first four bytes, or walk reports the mdat as running past the end.
  u32 limit = 0;  // walk only this many bytes (a fragment's mdat header has no payload here)
  // Parses afresh on each call, so a Box found earlier is stale once the buffer has been
  // rewritten.
  std::vector<std::pair<std::string, Box>> boxes() {
    std::vector<std::pair<std::string, Box>> out;
    walk(buffer.data, 0, limit ? limit : buffer.size, "", &out);
    return out;
  }
  // Returns matches in file order, which is why index 0 is the video track and index 1 the audio
  // track below. An absent path gives an empty vector, so check the size before indexing.
  std::vector<Box> find(const std::string& path) {
    std::vector<Box> found;
    for (auto& [p, b] : boxes())
      if (p == path) found.push_back(b);
    return found;
  }
  std::vector<u8> bytes(const Box& b) { return std::vector<u8>(buffer.data + b.offset, buffer.data + b.offset + b.size); }
};

// An SPS of the given profile (bytes 1-3 are what avcC copies) and a PPS.
const u8 kSpsHigh[] = {0x67, 100, 0x00, 0x0A, 0xAC, 0xB2, 0x08};
// Profile 66 against 100 above: the avcC test relies on this difference to get the short and the
// long tail.
const u8 kSpsBaseline[] = {0x67, 66, 0xC0, 0x0A, 0xAC, 0xB2};
const u8 kPps[] = {0x68, 0xEB, 0xC3, 0xCB, 0x22, 0xC0};
// Goes with the 44100 Hz stereo settings of the tests that use it; ffprobe reports those values
// from the finished file.
const u8 kAsc[] = {0x12, 0x10};

// Describes a video-only file, since has_audio stays zero. It stores the SPS pointer without
// copying, so the caller's bytes must live until the header is written.
Mp4TrackInfo video_info(const u8* sps, u32 sps_length) {
  Mp4TrackInfo info{};
  info.width = 64;
  info.height = 48;
  info.video_timescale = 30000;
  info.sps = sps;
  info.sps_length = sps_length;
  info.pps = kPps;
  info.pps_length = sizeof(kPps);
  return info;
}

// Spells out 32-bit words as big-endian bytes, so 32 becomes 0, 0, 0, 32 and 0x66747970 becomes
// "ftyp". It suits only boxes whose fields line up on four bytes; others are listed byte by byte.
std::vector<u8> hex(std::initializer_list<u32> words) {
  std::vector<u8> out;
  for (u32 w : words) {
    out.push_back((u8)(w >> 24));
    out.push_back((u8)(w >> 16));
    out.push_back((u8)(w >> 8));
    out.push_back((u8)w);
  }
  return out;
}

TEST_F(Mp4Fixture, VideoOnlyHeaderHasOneTrackAndNoIso2) {
  Mp4TrackInfo info = video_info(kSpsHigh, sizeof(kSpsHigh));
  ASSERT_TRUE(mp4_write_header(&buffer, &info));
  auto ftyp = find("ftyp");
  ASSERT_EQ(ftyp.size(), 1u);
  std::vector<u8> expected_ftyp = hex({32, 0x66747970, 0x69736F6D, 0x200, 0x69736F6D, 0x69736F36, 0x61766331, 0x6D703431});
  EXPECT_EQ(bytes(ftyp[0]), expected_ftyp);
  auto mvhd = find("moov/mvhd");
  ASSERT_EQ(mvhd.size(), 1u);
  EXPECT_EQ(mvhd[0].size, 108u);
  EXPECT_EQ(be32(buffer.data + mvhd[0].offset + 20), 1000u);  // timescale
  // One above the highest track ID in use, so 2 with a single track and 3 once audio is added.
  EXPECT_EQ(be32(buffer.data + mvhd[0].offset + 104), 2u);    // next_track_ID
  EXPECT_EQ(find("moov/trak").size(), 1u);
  auto trex = find("moov/mvex/trex");
  ASSERT_EQ(trex.size(), 1u);
  // Track 1 with sample description 1 and zero defaults: duration, size and flags come from each
  // fragment's trun instead.
  EXPECT_EQ(bytes(trex[0]), hex({32, 0x74726578, 0, 1, 1, 0, 0, 0}));

  auto tkhd = find("moov/trak/tkhd");
  ASSERT_EQ(tkhd.size(), 1u);
  EXPECT_EQ(tkhd[0].size, 92u);
  EXPECT_EQ(be32(buffer.data + tkhd[0].offset + 8), 3u);  // version 0, flags 3
  // Width and height are 16.16 fixed point, so 64 pixels are stored as 64 << 16.
  EXPECT_EQ(be32(buffer.data + tkhd[0].offset + 84), 64u << 16);
  EXPECT_EQ(be32(buffer.data + tkhd[0].offset + 88), 48u << 16);
  auto mdhd = find("moov/trak/mdia/mdhd");
  ASSERT_EQ(mdhd.size(), 1u);
  // 0x7530 is the 30000 timescale. 0x55C4 is the language "und", three letters of five bits each:
  // 21 << 10 | 14 << 5 | 4.
  EXPECT_EQ(bytes(mdhd[0]), (std::vector<u8>{0, 0, 0, 32, 'm', 'd', 'h', 'd', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0x75, 0x30, 0, 0, 0, 0, 0x55, 0xC4, 0, 0}));
  EXPECT_EQ(find("moov/trak/mdia/minf/vmhd")[0].size, 20u);
  // The sizes nest: 12 for the url entry, 16 + 12 = 28 for dref, 8 + 28 = 36 for dinf. Flag 1 on
  // the entry says the media is in this same file.
  EXPECT_EQ(bytes(find("moov/trak/mdia/minf/dinf")[0]),
            hex({36, 0x64696E66, 28, 0x64726566, 0, 1, 12, 0x75726C20, 1}));
  auto colr = find("moov/trak/mdia/minf/stbl/stsd/avc1/colr");
  ASSERT_EQ(colr.size(), 1u);
  // Primaries, transfer and matrix are each 1, BT.709, and the last byte 0 means limited range.
  // ffprobe shows the same as bt709 and tv in the file test.
  EXPECT_EQ(bytes(colr[0]), (std::vector<u8>{0, 0, 0, 19, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'x', 0, 1, 0, 1, 0, 1, 0}));
  // The sample tables must be present but have no entries, because the samples are described in
  // the fragments. stsz is 4 bytes longer for its common sample size field.
  for (const char* t : {"stts", "stsc", "stco"})
    EXPECT_EQ(bytes(find(std::string("moov/trak/mdia/minf/stbl/") + t)[0]), hex({16, be32((const u8*)t), 0, 0}));
  EXPECT_EQ(bytes(find("moov/trak/mdia/minf/stbl/stsz")[0]), hex({20, 0x7374737A, 0, 0, 0}));
  auto hdlr = find("moov/trak/mdia/hdlr");
  ASSERT_EQ(hdlr.size(), 1u);
  // 32 bytes of fixed fields, then the 12 letters of the name and its terminating zero.
  EXPECT_EQ(hdlr[0].size, 32u + 13u);
  EXPECT_EQ(memcmp(buffer.data + hdlr[0].offset + 16, "vide", 4), 0);
  EXPECT_EQ(memcmp(buffer.data + hdlr[0].offset + 32, "VideoHandler", 13), 0);
}

TEST_F(Mp4Fixture, AvcCTailDependsOnProfile) {
  // Both tails begin with one PPS, its 16-bit length 6 and its bytes. High profile adds four more:
  // chroma format 1 (0xFC | 1), luma and chroma depth 8 (0xF8 | 0 twice) and no SPS extensions.
  struct Case {
    const u8* sps;
    u32 length;
    std::vector<u8> tail;  // after the SPS
  } cases[] = {
      {kSpsBaseline, sizeof(kSpsBaseline), {1, 0, 6, 0x68, 0xEB, 0xC3, 0xCB, 0x22, 0xC0}},
      {kSpsHigh, sizeof(kSpsHigh), {1, 0, 6, 0x68, 0xEB, 0xC3, 0xCB, 0x22, 0xC0, 0xFD, 0xF8, 0xF8, 0x00}},
  };
  for (const Case& c : cases) {
    // Rewinds the buffer so the second header starts at offset 0; otherwise find would return
    // boxes of both headers.
    buffer.size = 0;
    Mp4TrackInfo info = video_info(c.sps, c.length);
    ASSERT_TRUE(mp4_write_header(&buffer, &info));
    auto avcc = find("moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    ASSERT_EQ(avcc.size(), 1u);
    std::vector<u8> box = bytes(avcc[0]);
    // Version 1, the three SPS bytes, then 0xFF for 4-byte NAL lengths (the field holds length
    // minus one) and 0xE1 for one SPS. The 4-byte lengths must agree with the prefixes that
    // h264_annexb_to_avcc writes.
    std::vector<u8> head = {1, c.sps[1], c.sps[2], c.sps[3], 0xFF, 0xE1, 0, (u8)c.length};
    EXPECT_EQ(std::vector<u8>(box.begin() + 8, box.begin() + 16), head);
    EXPECT_EQ(std::vector<u8>(box.begin() + 16, box.begin() + 16 + c.length), std::vector<u8>(c.sps, c.sps + c.length));
    EXPECT_EQ(std::vector<u8>(box.begin() + 16 + c.length, box.end()), c.tail);
    // The sample entry itself: 72 dpi, one frame, depth 24, pre_defined -1.
    auto avc1 = find("moov/trak/mdia/minf/stbl/stsd/avc1")[0];
    // Offsets from here count from the start of the box, so its 8-byte header is included.
    const u8* e = buffer.data + avc1.offset;
    EXPECT_EQ(be16(e + 14), 1u);
    EXPECT_EQ(be16(e + 32), 64u);
    EXPECT_EQ(be16(e + 34), 48u);
    EXPECT_EQ(be32(e + 36), 0x00480000u);
    EXPECT_EQ(be16(e + 48), 1u);
    EXPECT_EQ(be16(e + 82), 0x18u);
    EXPECT_EQ(be16(e + 84), 0xFFFFu);
  }
}

TEST_F(Mp4Fixture, OpusHeaderHasTwoTracksIso2AndDOps) {
  Mp4TrackInfo info = video_info(kSpsHigh, sizeof(kSpsHigh));
  info.has_audio = 1;
  info.audio_codec = MP4_AUDIO_OPUS;
  info.sample_rate = 48000;
  info.channels = 2;
  info.bitrate = 192000;
  // The delay has to appear in two places, as the edit list's media time and as the pre-skip in
  // dOps.
  info.audio_delay = 120;
  ASSERT_TRUE(mp4_write_header(&buffer, &info));
  EXPECT_EQ(bytes(find("ftyp")[0]),
            hex({36, 0x66747970, 0x69736F6D, 0x200, 0x69736F6D, 0x69736F36, 0x69736F32, 0x61766331, 0x6D703431}));
  EXPECT_EQ(be32(buffer.data + find("moov/mvhd")[0].offset + 104), 3u);
  auto trex = find("moov/mvex/trex");
  ASSERT_EQ(trex.size(), 2u);
  EXPECT_EQ(be32(buffer.data + trex[1].offset + 12), 2u);
  ASSERT_EQ(find("moov/trak").size(), 2u);
  auto elst = find("moov/trak/edts/elst");
  // Two tracks but one edit list: only the audio track gets one.
  ASSERT_EQ(elst.size(), 1u);
  EXPECT_EQ(bytes(elst[0]), hex({28, 0x656C7374, 0, 1, 0, 120, 0x00010000}));
  auto entry = find("moov/trak/mdia/minf/stbl/stsd/Opus");
  ASSERT_EQ(entry.size(), 1u);
  const u8* e = buffer.data + entry[0].offset;
  EXPECT_EQ(be16(e + 24), 2u);                 // channelcount
  EXPECT_EQ(be16(e + 26), 16u);                // samplesize
  EXPECT_EQ(be32(e + 32), 48000u << 16);       // samplerate
  auto dops = find("moov/trak/mdia/minf/stbl/stsd/Opus/dOps");
  ASSERT_EQ(dops.size(), 1u);
  // After the version come 2 channels, pre-skip 120, rate 0xBB80 = 48000, zero gain and mapping
  // family 0. The numbers are big-endian here, unlike those in an OpusHead.
  EXPECT_EQ(bytes(dops[0]), (std::vector<u8>{0, 0, 0, 19, 'd', 'O', 'p', 's', 0, 2, 0, 120, 0, 0, 0xBB, 0x80, 0, 0, 0}));
  EXPECT_EQ(bytes(find("moov/trak/mdia/minf/smhd")[0]), hex({16, 0x736D6864, 0, 0}));
  auto tkhd = find("moov/trak/tkhd");
  ASSERT_EQ(tkhd.size(), 2u);
  EXPECT_EQ(be32(buffer.data + tkhd[1].offset + 20), 2u);      // track_ID
  // 8.8 fixed point, so this is full volume.
  EXPECT_EQ(be16(buffer.data + tkhd[1].offset + 44), 0x0100u);  // volume
}

TEST_F(Mp4Fixture, AacHeaderCarriesEsdsWithFourByteSizes) {
  Mp4TrackInfo info = video_info(kSpsHigh, sizeof(kSpsHigh));
  info.has_audio = 1;
  info.audio_codec = MP4_AUDIO_AAC;
  info.sample_rate = 44100;
  info.channels = 2;
  info.bitrate = 192000;
  info.audio_specific_config = kAsc;
  info.audio_specific_config_length = sizeof(kAsc);
  ASSERT_TRUE(mp4_write_header(&buffer, &info));
  EXPECT_EQ(find("ftyp")[0].size, 32u);  // no iso2
  auto esds = find("moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
  ASSERT_EQ(esds.size(), 1u);
  // Each descriptor size takes four bytes, 0x80 0x80 0x80 and then the value. From the inside out:
  // the decoder config is 13 + 5 + 2 = 20, and the outer one is 3 + (5 + 20) + (5 + 1) = 34.
  // 0x0002EE00 is the bitrate 192000, given as both maximum and average.
  std::vector<u8> expected = {0,    0,    0,    0,    'e',  's',  'd',  's',  0,    0,    0,    0,
                              0x03, 0x80, 0x80, 0x80, 34,   0,    2,    0,    0x04, 0x80, 0x80, 0x80,
                              20,   0x40, 0x15, 0,    0,    0,    0,    2,    0xEE, 0,    0,    2,
                              0xEE, 0,    0x05, 0x80, 0x80, 0x80, 2,    0x12, 0x10, 0x06, 0x80, 0x80,
                              0x80, 1,    2};
  // The box size is filled in from the list itself, 12 + 5 + 34 = 51.
  expected[3] = (u8)expected.size();
  EXPECT_EQ(bytes(esds[0]), expected);
  // The edit list is written even with no delay, then with media time 0.
  EXPECT_EQ(bytes(find("moov/trak/edts/elst")[0]), hex({28, 0x656C7374, 0, 1, 0, 0, 0x00010000}));
}

TEST_F(Mp4Fixture, HeaderRefusesShortSpsAndFullBuffer) {
  // Three bytes are one too few, as avcC copies SPS bytes 1 to 3.
  Mp4TrackInfo info = video_info(kSpsHigh, 3);
  EXPECT_FALSE(mp4_write_header(&buffer, &info));
  EXPECT_EQ(buffer.size, 0u);
  Mp4Buffer capped;
  mp4_buffer_init(&capped, 0, 64, &allocator);
  info = video_info(kSpsHigh, sizeof(kSpsHigh));
  EXPECT_FALSE(mp4_write_header(&capped, &info));
  // The 32-byte ftyp alone would fit under the cap, so size 0 shows that no partial header is left
  // behind.
  EXPECT_EQ(capped.size, 0u);
  EXPECT_TRUE(mp4_append_bytes(&capped, kSpsHigh, 7));
  EXPECT_EQ(capped.capacity, 8u);  // doubling from 8
  // 7 + 57 lands exactly on the cap of 64, which is still allowed. The next byte is refused and
  // the size stays as it was.
  EXPECT_TRUE(mp4_append_zeros(&capped, 57));
  EXPECT_EQ(capped.capacity, 64u);
  EXPECT_FALSE(mp4_append_u8(&capped, 1));
  EXPECT_EQ(capped.size, 64u);
}

TEST_F(Mp4Fixture, FragmentTrafsOffsetsAndRollGroups) {
  // Each sample is size, duration, keyframe flag. The trun stores duration before size, so the
  // expected words below swap them.
  Mp4Sample video[3] = {{100, 1000, 1}, {40, 1000, 0}, {30, 2000, 0}};
  Mp4Sample audio[2] = {{7, 1024, 1}, {9, 1024, 1}};
  // Base decode time, samples, sample count and roll distance.
  Mp4FragmentTrack v = {60000, video, 3, 0};
  Mp4FragmentTrack a = {44100, audio, 2, -4};
  Mp4FragmentTrack empty_audio = {0, audio, 0, -4};

  // Audio with no samples: one traf.
  ASSERT_TRUE(mp4_write_fragment(&buffer, 5, &v, &empty_audio));
  limit = be32(buffer.data);
  EXPECT_EQ(find("moof/traf").size(), 1u);
  EXPECT_EQ(find("moof/traf/sgpd").size(), 0u);
  auto mfhd = find("moof/mfhd");
  EXPECT_EQ(bytes(mfhd[0]), hex({16, 0x6D666864, 0, 5}));
  auto moof = find("moof")[0];
  auto trun = find("moof/traf/trun")[0];
  // Counted from the start of the moof, as the tfhd flag 0x020000 requests; the 8 steps over the
  // mdat header to the first video byte.
  EXPECT_EQ(be32(buffer.data + trun.offset + 16), moof.size + 8);  // data_offset
  // The size covers the payload, 100 + 40 + 30 = 170, although only the mdat header is in the
  // buffer. The caller must append exactly that many bytes.
  EXPECT_EQ(be32(buffer.data + moof.size), 170u + 8u);            // mdat size
  EXPECT_EQ(memcmp(buffer.data + moof.size + 4, "mdat", 4), 0);
  EXPECT_EQ(buffer.size, moof.size + 8);
  EXPECT_EQ(bytes(find("moof/traf/tfhd")[0]), hex({16, 0x74666864, 0x020000, 1}));
  // Version 1 of the box, so the decode time takes two words, high one first.
  EXPECT_EQ(bytes(find("moof/traf/tfdt")[0]), hex({20, 0x74666474, 0x01000000, 0, 60000}));
  // 20 fixed bytes and three samples of 12. Flags 0x701 announce a data offset plus duration, size
  // and flags for each sample. 0x02000000 marks the keyframe and 0x01010000 a sample that depends
  // on others and is not a sync point.
  EXPECT_EQ(bytes(trun), hex({20 + 36, 0x7472756E, 0x000701, 3, moof.size + 8, 1000, 100, 0x02000000, 1000, 40,
                              0x01010000, 2000, 30, 0x01010000}));

  // Audio with roll -4: a second traf with sgpd and sbgp; its data follows the video bytes.
  buffer.size = 0;
  ASSERT_TRUE(mp4_write_fragment(&buffer, 6, &v, &a));
  limit = be32(buffer.data);
  auto trafs = find("moof/traf");
  ASSERT_EQ(trafs.size(), 2u);
  // Found again because the second traf made the moof larger, and the offsets below depend on its
  // new size.
  moof = find("moof")[0];
  auto sgpd = find("moof/traf/sgpd");
  auto sbgp = find("moof/traf/sbgp");
  ASSERT_EQ(sgpd.size(), 1u);
  ASSERT_EQ(sbgp.size(), 1u);
  EXPECT_GT(sgpd[0].offset, trafs[1].offset);  // in the audio traf
  // One description of 2 bytes: 0xFFFC is -4 as a signed 16-bit number.
  EXPECT_EQ(bytes(sgpd[0]), (std::vector<u8>{0, 0, 0, 26, 's', 'g', 'p', 'd', 1, 0, 0, 0, 'r', 'o', 'l', 'l', 0, 0, 0, 2,
                                             0, 0, 0, 1, 0xFF, 0xFC}));
  // One run covering both audio samples. 65537 is 0x10000 + 1: the added 0x10000 points to the
  // first description in this fragment rather than one in the moov.
  EXPECT_EQ(bytes(sbgp[0]), hex({28, 0x73626770, 0, 0x726F6C6C, 1, 2, 65537}));
  auto truns = find("moof/traf/trun");
  ASSERT_EQ(truns.size(), 2u);
  EXPECT_EQ(be32(buffer.data + truns[0].offset + 16), moof.size + 8);
  EXPECT_EQ(be32(buffer.data + truns[1].offset + 16), moof.size + 8 + 170);
  // Video 170 and audio 7 + 9 = 16, plus the 8-byte header.
  EXPECT_EQ(be32(buffer.data + moof.size), 170u + 16u + 8u);
  EXPECT_EQ(be32(buffer.data + find("moof/traf/tfhd")[1].offset + 12), 2u);

  // Roll 0 carries no group.
  a.roll_distance = 0;
  buffer.size = 0;
  ASSERT_TRUE(mp4_write_fragment(&buffer, 7, &v, &a));
  limit = be32(buffer.data);
  EXPECT_EQ(find("moof/traf").size(), 2u);
  EXPECT_EQ(find("moof/traf/sgpd").size(), 0u);
  EXPECT_EQ(find("moof/traf/sbgp").size(), 0u);
}

TEST_F(Mp4Fixture, PayloadOver32BitsUsesLargeMdatHeader) {
  // The video adds up to 0xFFFFFFF8, which still fits in 32 bits; the 16 audio bytes take the
  // payload to 0x100000008. The sizes are only declared, so no such memory is needed.
  Mp4Sample video[2] = {{0x80000000u, 1000, 1}, {0x7FFFFFF8u, 1000, 0}};
  Mp4Sample audio[1] = {{16, 1024, 1}};
  Mp4FragmentTrack v = {0, video, 2, 0};
  Mp4FragmentTrack a = {0, audio, 1, 0};
  ASSERT_TRUE(mp4_write_fragment(&buffer, 1, &v, &a));
  // Walk moof only: the mdat header claims bytes the buffer does not hold.
  u32 moof_size = be32(buffer.data);
  ASSERT_EQ(buffer.size, moof_size + 16);
  const u8* mdat = buffer.data + moof_size;
  // Size 1 means the real size follows the type as a 64-bit number, which makes this header 16
  // bytes long.
  EXPECT_EQ(be32(mdat), 1u);
  EXPECT_EQ(memcmp(mdat + 4, "mdat", 4), 0);
  u64 payload = 0x80000000ull + 0x7FFFFFF8ull + 16;
  EXPECT_EQ(((u64)be32(mdat + 8) << 32) | be32(mdat + 12), payload + 16);
  std::vector<std::pair<std::string, Box>> out;
  walk(buffer.data, 0, moof_size, "", &out);
  std::vector<Box> truns;
  for (auto& [p, b] : out)
    if (p == "moof/traf/trun") truns.push_back(b);
  ASSERT_EQ(truns.size(), 2u);
  EXPECT_EQ(be32(buffer.data + truns[0].offset + 16), moof_size + 16);
  EXPECT_EQ(be32(buffer.data + truns[1].offset + 16), (u32)(moof_size + 16 + 0xFFFFFFF8ull));
}

// A whole file from ffmpeg's own streams: two GOPs of H.264 and an AAC track.
struct Mp4FileFixture : Mp4Fixture {
  std::string dir;
  void SetUp() override {
    Mp4Fixture::SetUp();
    dir = video_test_temp_dir();
  }
  void TearDown() override {
    // The directory goes first, then the base fixture releases the arena, the reverse of SetUp.
    video_test_run("rm -rf '" + dir + "'");
    Mp4Fixture::TearDown();
  }
};

TEST_F(Mp4FileFixture, FfprobeReadsAndFfmpegDecodesTheFile) {
  std::string data = std::string(QX_SOURCE_DIR) + "/tests/data/video/";
  VideoTestStream h264;
  ASSERT_TRUE(video_test_load_h264(data + "high_64x48.h264", &h264));
  std::vector<std::vector<u8>>& samples = h264.samples;
  std::vector<u32>& idr = h264.idr;
  std::vector<u8>& sps = h264.sps;
  std::vector<u8>& pps = h264.pps;
  std::vector<std::vector<u8>> aac = video_test_split_adts(video_test_read_file(data + "tone_44100_stereo.aac"));
  // Two GOPs of 12 frames; the loop below indexes samples and idr by that layout.
  ASSERT_EQ(samples.size(), 24u);
  ASSERT_GT(aac.size(), 30u);
  ASSERT_EQ(idr[0], 1u);
  ASSERT_EQ(idr[12], 1u);
  ASSERT_EQ(idr[5], 0u);

  Mp4TrackInfo info = video_info(sps.data(), (u32)sps.size());
  info.pps = pps.data();
  info.pps_length = (u32)pps.size();
  info.has_audio = 1;
  info.audio_codec = MP4_AUDIO_AAC;
  info.sample_rate = 44100;
  info.channels = 2;
  info.bitrate = 128000;
  info.audio_specific_config = kAsc;
  info.audio_specific_config_length = sizeof(kAsc);
  ASSERT_TRUE(mp4_write_header(&buffer, &info));
  std::vector<u8> file(buffer.data, buffer.data + buffer.size);
  // Rounds down, so with an odd number of AAC packets the last one is left out of the file.
  u32 audio_per_gop = (u32)aac.size() / 2;
  for (u32 g = 0; g < 2; g++) {
    std::vector<Mp4Sample> vs, as;
    for (u32 i = 0; i < 12; i++) vs.push_back({(u32)samples[g * 12 + i].size(), 1000, idr[g * 12 + i]});
    for (u32 i = 0; i < audio_per_gop; i++) as.push_back({(u32)aac[g * audio_per_gop + i].size(), 1024, 1});
    // Decode times run on in each track's own timescale: the second fragment starts at 12 * 1000 =
    // 12000 video ticks, and its audio at audio_per_gop * 1024 samples.
    Mp4FragmentTrack v = {(u64)g * 12 * 1000, vs.data(), 12, 0};
    Mp4FragmentTrack a = {(u64)g * audio_per_gop * 1024, as.data(), audio_per_gop, 0};
    // The header is already copied into file, so the buffer can be reused for each fragment.
    buffer.size = 0;
    ASSERT_TRUE(mp4_write_fragment(&buffer, g + 1, &v, &a));
    file.insert(file.end(), buffer.data, buffer.data + buffer.size);
    // All video bytes go before the audio bytes, because the audio trun's data offset counts from
    // the end of the video.
    for (u32 i = 0; i < 12; i++) file.insert(file.end(), samples[g * 12 + i].begin(), samples[g * 12 + i].end());
    for (u32 i = 0; i < audio_per_gop; i++) file.insert(file.end(), aac[g * audio_per_gop + i].begin(), aac[g * audio_per_gop + i].end());
  }
  std::string path = dir + "/t.mp4";
  ASSERT_TRUE(video_test_write_file(path, file));

  std::string streams = video_test_run(
      "ffprobe -v error -show_entries stream=codec_name,profile,width,height,color_space,color_range,"
      "time_base,sample_rate,channels,extradata -show_data -of compact '" + path + "' 2>&1");
  EXPECT_NE(streams.find("codec_name=h264|profile=High|width=64|height=48"), std::string::npos) << streams;
  EXPECT_NE(streams.find("color_range=tv|color_space=bt709"), std::string::npos) << streams;
  EXPECT_NE(streams.find("time_base=1/30000"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=aac|profile=LC|sample_rate=44100|channels=2"), std::string::npos) << streams;
  EXPECT_NE(streams.find("time_base=1/44100"), std::string::npos) << streams;
  EXPECT_NE(streams.find("00000000: 1210"), std::string::npos) << streams;  // AudioSpecificConfig

  std::string packets = video_test_run("ffprobe -v error -select_streams v -show_entries packet=pts,duration,flags "
                                       "-of csv=p=0 '" + path + "' 2>&1");
  std::string expected;
  // With 1000 ticks a frame this gives "0,1000,K_" first, and the next keyframe is frame 12 at
  // 12000.
  for (u32 i = 0; i < 24; i++) expected += std::to_string(i * 1000) + ",1000," + (i % 12 == 0 ? "K_" : "__") + "\n";
  EXPECT_EQ(packets, expected);

  int status = 0;
  std::string errors = video_test_run("ffmpeg -v error -i '" + path + "' -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
  // The decoded picture equals ffmpeg's decoding of the original byte stream.
  std::string ours = video_test_run("ffmpeg -v error -i '" + path + "' -map 0:v -f rawvideo -pix_fmt yuv420p - | md5sum");
  std::string theirs = video_test_run("ffmpeg -v error -i '" + data + "high_64x48.h264' -f rawvideo -pix_fmt yuv420p - | md5sum");
  EXPECT_EQ(ours, theirs);
  // A copy cut after the first fragment still plays its 12 frames.
  u32 first_fragment_end = 0;
  {
    std::vector<std::pair<std::string, Box>> out;
    // Here the whole file can be walked, since each mdat now has its payload behind it.
    walk(file.data(), 0, (u32)file.size(), "", &out);
    for (auto& [p, b] : out)
      if (p == "mdat") {
        // The end of the first mdat is the end of the first fragment: everything before it is
        // complete and needs nothing that comes later.
        first_fragment_end = b.offset + b.size;
        break;
      }
  }
  ASSERT_GT(first_fragment_end, 0u);
  std::vector<u8> cut(file.begin(), file.begin() + first_fragment_end);
  ASSERT_TRUE(video_test_write_file(dir + "/cut.mp4", cut));
  std::string frames = video_test_run("ffprobe -v error -count_frames -select_streams v -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 '" + dir + "/cut.mp4' 2>&1");
  EXPECT_EQ(frames, "12\n");
}

TEST_F(Mp4FileFixture, FfprobeReadsTheOpusEntry) {
  Mp4TrackInfo info = video_info(kSpsHigh, sizeof(kSpsHigh));
  info.has_audio = 1;
  info.audio_codec = MP4_AUDIO_OPUS;
  info.sample_rate = 48000;
  info.channels = 2;
  info.bitrate = 192000;
  info.audio_delay = 120;
  ASSERT_TRUE(mp4_write_header(&buffer, &info));
  std::string path = dir + "/o.mp4";
  // Only the header is saved. The stream's codec, rate and channels are read from it without a
  // single fragment.
  ASSERT_TRUE(video_test_write_file(path, std::vector<u8>(buffer.data, buffer.data + buffer.size)));
  std::string streams = video_test_run("ffprobe -v error -select_streams a -show_entries "
                                       "stream=codec_name,sample_rate,channels -of compact '" + path + "' 2>/dev/null");
  // mov hands dOps on as an OpusHead: version 1, two channels, pre-skip 120 (little-endian).
  std::string head = video_test_run("ffprobe -v error -select_streams a -show_entries stream=extradata -show_data "
                                    "-of compact '" + path + "' 2>/dev/null");
  // 7800 is 120 and 80bb 0000 is 48000, low byte first, so the big-endian dOps values were read
  // correctly.
  EXPECT_NE(head.find("4f70 7573 4865 6164 0102 7800 80bb 0000"), std::string::npos) << head;
  EXPECT_NE(streams.find("codec_name=opus|sample_rate=48000|channels=2"), std::string::npos) << streams;
}

}  // namespace
