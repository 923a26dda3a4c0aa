// The fragmented MP4 writer: boxes are written depth first (size 0, children, then the size is
// patched with the distance to the end). Each writer reserves its whole need first, so the
// appends inside cannot fail half-way.
#include "engine/video/video_mp4.h"

#include "lib/base/base_arena.h"

namespace {

// These ids tie a track together: the same number goes into its tkhd, its trex and the tfhd of
// each of its fragments. mvhd's next_track_ID is one past the highest in use, so a new track needs
// a change there too.
constexpr u32 MP4_TRACK_VIDEO = 1;
constexpr u32 MP4_TRACK_AUDIO = 2;
// The unity matrix of mvhd and tkhd.
constexpr u32 MP4_MATRIX[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
// trun flags: data-offset, sample-duration, sample-size and sample-flags present.
constexpr u32 MP4_TRUN_FLAGS = 0x000701;
// tfhd flags: default-base-is-moof.
constexpr u32 MP4_TFHD_FLAGS = 0x020000;
// In the sample flags layout, 2 in bits 24-25 says the sample depends on no other.
constexpr u32 MP4_SAMPLE_FLAGS_SYNC = 0x02000000;
// Here bits 24-25 hold 1 (the sample depends on others) and bit 16 marks it as a non-sync sample,
// so players do not seek to it.
constexpr u32 MP4_SAMPLE_FLAGS_NON_SYNC = 0x01010000;
// sbgp's index of the first entry of the fragment's own sgpd.
constexpr u32 MP4_ROLL_GROUP_INDEX = 0x00010001;
// Room for every fixed box of the header (about 1.3 KB are used).
constexpr u32 MP4_HEADER_FIXED_NEED = 2048;

// Packs four characters so that a big-endian append writes them in reading order: "moov" becomes
// 0x6D6F6F76. The u8 casts keep a negative char from sign-extending over the other bytes. The
// string needs at least four characters.
inline u32 fourcc(const char* s) {
  return ((u32)(u8)s[0] << 24) | ((u32)(u8)s[1] << 16) | ((u32)(u8)s[2] << 8) | (u32)(u8)s[3];
}

// Appends a size of 0 and the type, and returns the box's start for mp4_patch_box_size. The start
// is an offset and not a pointer, because a later append may move the buffer's data. Append
// results are ignored here and in the writers below, which relies on the room reserved by
// mp4_write_header or mp4_write_fragment.
u32 begin_box(Mp4Buffer* b, const char* type) {
  u32 position = b->size;
  mp4_append_u32(b, 0);
  mp4_append_u32(b, fourcc(type));
  return position;
}

// A full box adds one word after the type: the version in the top byte and 24 bits of flags below,
// so version 1 with flags 0 is 0x01000000.
u32 begin_full_box(Mp4Buffer* b, const char* type, u8 version, u32 flags) {
  u32 position = begin_box(b, type);
  mp4_append_u32(b, ((u32)version << 24) | (flags & 0xFFFFFF));
  return position;
}

void write_matrix(Mp4Buffer* b) {
  for (u32 value : MP4_MATRIX) mp4_append_u32(b, value);
}

void write_ftyp(Mp4Buffer* b, bool opus) {
  u32 box = begin_box(b, "ftyp");
  mp4_append_u32(b, fourcc("isom"));
  mp4_append_u32(b, 0x00000200);
  mp4_append_u32(b, fourcc("isom"));
  mp4_append_u32(b, fourcc("iso6"));
  if (opus) mp4_append_u32(b, fourcc("iso2"));
  mp4_append_u32(b, fourcc("avc1"));
  mp4_append_u32(b, fourcc("mp41"));
  mp4_patch_box_size(b, box);
}

void write_mvhd(Mp4Buffer* b, bool audio) {
  u32 box = begin_full_box(b, "mvhd", 0, 0);
  mp4_append_u32(b, 0);     // creation_time
  mp4_append_u32(b, 0);     // modification_time
  mp4_append_u32(b, 1000);  // timescale
  // Zero because the moov itself holds no samples; they all arrive in fragments.
  mp4_append_u32(b, 0);     // duration
  // Playback rate 1.0 in 16.16 fixed point, followed by volume 1.0 in 8.8.
  mp4_append_u32(b, 0x00010000);
  mp4_append_u16(b, 0x0100);
  mp4_append_zeros(b, 2 + 8);
  write_matrix(b);
  mp4_append_zeros(b, 24);
  mp4_append_u32(b, audio ? 3 : 2);  // next_track_ID
  mp4_patch_box_size(b, box);
}

// Flags 3 mark the track as enabled and used in the presentation. The video track passes volume 0
// and its picture size; the audio track passes 0x0100 (1.0 in 8.8) and a size of 0 by 0.
void write_tkhd(Mp4Buffer* b, u32 track, u16 volume, u32 width, u32 height) {
  u32 box = begin_full_box(b, "tkhd", 0, 0x000003);
  mp4_append_u32(b, 0);
  mp4_append_u32(b, 0);
  mp4_append_u32(b, track);
  mp4_append_u32(b, 0);  // reserved
  mp4_append_u32(b, 0);  // duration
  mp4_append_zeros(b, 8);
  mp4_append_u16(b, 0);  // layer
  mp4_append_u16(b, 0);  // alternate_group
  mp4_append_u16(b, volume);
  mp4_append_u16(b, 0);
  write_matrix(b);
  // Width and height are 16.16 fixed point, so 1920 is stored as 0x07800000; a value above 65535
  // would lose its high bits.
  mp4_append_u32(b, width << 16);
  mp4_append_u32(b, height << 16);
  mp4_patch_box_size(b, box);
}

void write_mdhd(Mp4Buffer* b, u32 timescale) {
  u32 box = begin_full_box(b, "mdhd", 0, 0);
  mp4_append_u32(b, 0);
  mp4_append_u32(b, 0);
  mp4_append_u32(b, timescale);
  mp4_append_u32(b, 0);
  // The language is three letters of five bits, each less 0x60: u=21, n=14, d=4 gives 10101 01110
  // 00100, which is 0x55C4.
  mp4_append_u8(b, 0x55);  // "und"
  mp4_append_u8(b, 0xC4);
  mp4_append_u16(b, 0);
  mp4_patch_box_size(b, box);
}

void write_hdlr(Mp4Buffer* b, const char* handler, const char* name) {
  u32 box = begin_full_box(b, "hdlr", 0, 0);
  mp4_append_u32(b, 0);
  mp4_append_u32(b, fourcc(handler));
  mp4_append_zeros(b, 12);
  u32 length = 0;
  while (name[length]) length++;
  // The extra byte is the terminating zero, which the box's name field needs.
  mp4_append_bytes(b, name, length + 1);
  mp4_patch_box_size(b, box);
}

void write_dinf(Mp4Buffer* b) {
  u32 dinf = begin_box(b, "dinf");
  u32 dref = begin_full_box(b, "dref", 0, 0);
  mp4_append_u32(b, 1);
  // Flag 1 says the media is in this same file, so the entry carries no location string.
  u32 url = begin_full_box(b, "url ", 0, 1);
  mp4_patch_box_size(b, url);
  mp4_patch_box_size(b, dref);
  mp4_patch_box_size(b, dinf);
}

// The sample tables must be present in stbl even though they list nothing, since each fragment's
// trun describes its own samples. stsz is written apart from the count-only boxes because it has a
// sample_size field before its count.
void write_empty_tables(Mp4Buffer* b) {
  static const char* const kCountOnly[2] = {"stts", "stsc"};
  for (const char* type : kCountOnly) {
    u32 box = begin_full_box(b, type, 0, 0);
    mp4_append_u32(b, 0);
    mp4_patch_box_size(b, box);
  }
  u32 stsz = begin_full_box(b, "stsz", 0, 0);
  mp4_append_u32(b, 0);  // sample_size
  mp4_append_u32(b, 0);  // sample_count
  mp4_patch_box_size(b, stsz);
  u32 stco = begin_full_box(b, "stco", 0, 0);
  mp4_append_u32(b, 0);
  mp4_patch_box_size(b, stco);
}

// The avcC record has four more bytes for these profile numbers; for others, such as 66 or 77, it
// ends after the PPS.
bool profile_has_chroma_fields(u8 profile) { return profile == 100 || profile == 110 || profile == 122 || profile == 144; }

// Writes the video sample entry with avcC and colr nested inside, so both are patched before the
// entry's own size. The decoder gets its parameter sets from here, as whole NAL units without
// start codes.
void write_avc1(Mp4Buffer* b, const Mp4TrackInfo* info) {
  u32 entry = begin_box(b, "avc1");
  mp4_append_zeros(b, 6);
  mp4_append_u16(b, 1);  // data_reference_index
  mp4_append_u16(b, 0);
  mp4_append_u16(b, 0);
  mp4_append_zeros(b, 12);
  mp4_append_u16(b, (u16)info->width);
  mp4_append_u16(b, (u16)info->height);
  mp4_append_u32(b, 0x00480000);  // 72 dpi
  mp4_append_u32(b, 0x00480000);
  mp4_append_u32(b, 0);
  mp4_append_u16(b, 1);  // frame_count
  mp4_append_zeros(b, 32);
  mp4_append_u16(b, 0x0018);
  mp4_append_u16(b, 0xFFFF);

  u32 avcc = begin_box(b, "avcC");
  mp4_append_u8(b, 1);
  // Byte 0 of the SPS is the NAL header; bytes 1 to 3 are the profile, the constraint flags and
  // the level, repeated here. mp4_write_header refuses an SPS under 4 bytes, which keeps these
  // reads in bounds.
  mp4_append_u8(b, info->sps[1]);
  mp4_append_u8(b, info->sps[2]);
  mp4_append_u8(b, info->sps[3]);
  // The low two bits hold the length size less one, so 3 means four bytes. It must match the
  // prefixes h264_annexb_to_avcc writes.
  mp4_append_u8(b, 0xFF);  // four-byte NAL lengths
  mp4_append_u8(b, 0xE1);  // one SPS
  // The length field has 16 bits, which is why mp4_write_header refuses parameter sets longer than
  // 65535 bytes.
  mp4_append_u16(b, (u16)info->sps_length);
  mp4_append_bytes(b, info->sps, info->sps_length);
  mp4_append_u8(b, 1);
  mp4_append_u16(b, (u16)info->pps_length);
  mp4_append_bytes(b, info->pps, info->pps_length);
  if (profile_has_chroma_fields(info->sps[1])) {
    mp4_append_u8(b, 0xFD);  // chroma_format 1 (4:2:0)
    mp4_append_u8(b, 0xF8);  // bit_depth_luma_minus8 0
    mp4_append_u8(b, 0xF8);  // bit_depth_chroma_minus8 0
    mp4_append_u8(b, 0x00);  // no SPS extensions
  }
  mp4_patch_box_size(b, avcc);

  u32 colr = begin_box(b, "colr");
  mp4_append_u32(b, fourcc("nclx"));
  mp4_append_u16(b, 1);  // BT.709 primaries
  mp4_append_u16(b, 1);  // BT.709 transfer
  mp4_append_u16(b, 1);  // BT.709 matrix
  mp4_append_u8(b, 0);   // limited range
  mp4_patch_box_size(b, colr);
  mp4_patch_box_size(b, entry);
}

// One descriptor header: tag, then the size in four bytes of seven bits each.
void write_descriptor_header(Mp4Buffer* b, u8 tag, u32 size) {
  // The top bit of a size byte means another follows. Using four bytes whatever the value makes
  // each header exactly 5 bytes, which write_esds counts on. A size of 34 is written as 80 80 80
  // 22 in hex.
  mp4_append_u8(b, tag);
  mp4_append_u8(b, (u8)(0x80 | ((size >> 21) & 0x7F)));
  mp4_append_u8(b, (u8)(0x80 | ((size >> 14) & 0x7F)));
  mp4_append_u8(b, (u8)(0x80 | ((size >> 7) & 0x7F)));
  mp4_append_u8(b, (u8)(size & 0x7F));
}

// Descriptors state their size ahead of their content, so the sizes are worked out from the
// innermost outwards instead of being patched. With a 2-byte config, decoder_specific is 5 + 2 =
// 7, decoder_config is 5 + 13 + 7 = 25, sl_config is 6, and the outer descriptor holds 3 + 25 + 6
// = 34 bytes. Adding a field means changing these sums as well.
void write_esds(Mp4Buffer* b, const Mp4TrackInfo* info) {
  u32 box = begin_full_box(b, "esds", 0, 0);
  u32 asc = info->audio_specific_config_length;
  u32 decoder_specific = 5 + asc;
  u32 decoder_config = 5 + 13 + decoder_specific;
  u32 sl_config = 5 + 1;
  write_descriptor_header(b, 0x03, 3 + decoder_config + sl_config);
  mp4_append_u16(b, 2);  // ES_ID
  mp4_append_u8(b, 0);
  write_descriptor_header(b, 0x04, 13 + decoder_specific);
  mp4_append_u8(b, 0x40);  // MPEG-4 audio
  mp4_append_u8(b, 0x15);  // audio stream
  mp4_append_zeros(b, 3);  // bufferSizeDB
  mp4_append_u32(b, info->bitrate);
  mp4_append_u32(b, info->bitrate);
  write_descriptor_header(b, 0x05, asc);
  if (asc) mp4_append_bytes(b, info->audio_specific_config, asc);
  write_descriptor_header(b, 0x06, 1);
  mp4_append_u8(b, 2);
  mp4_patch_box_size(b, box);
}

void write_audio_entry(Mp4Buffer* b, const Mp4TrackInfo* info) {
  bool opus = info->audio_codec == MP4_AUDIO_OPUS;
  u32 entry = begin_box(b, opus ? "Opus" : "mp4a");
  mp4_append_zeros(b, 6);
  mp4_append_u16(b, 1);
  mp4_append_zeros(b, 8);
  mp4_append_u16(b, (u16)info->channels);
  mp4_append_u16(b, 16);
  mp4_append_u16(b, 0);
  mp4_append_u16(b, 0);
  // 16.16 fixed point: 48000 becomes 0xBB800000. The rate must stay below 65536 to fit.
  mp4_append_u32(b, info->sample_rate << 16);
  if (opus) {
    u32 dops = begin_box(b, "dOps");
    mp4_append_u8(b, 0);
    mp4_append_u8(b, (u8)info->channels);
    mp4_append_u16(b, (u16)info->audio_delay);  // PreSkip
    mp4_append_u32(b, info->sample_rate);
    mp4_append_u16(b, 0);  // OutputGain
    // Family 0 covers mono and stereo and has no channel mapping table after it.
    mp4_append_u8(b, 0);   // ChannelMappingFamily
    mp4_patch_box_size(b, dops);
  } else {
    write_esds(b, info);
  }
  mp4_patch_box_size(b, entry);
}

void write_video_trak(Mp4Buffer* b, const Mp4TrackInfo* info) {
  u32 trak = begin_box(b, "trak");
  write_tkhd(b, MP4_TRACK_VIDEO, 0, info->width, info->height);
  u32 mdia = begin_box(b, "mdia");
  write_mdhd(b, info->video_timescale);
  write_hdlr(b, "vide", "VideoHandler");
  u32 minf = begin_box(b, "minf");
  u32 vmhd = begin_full_box(b, "vmhd", 0, 1);
  mp4_append_zeros(b, 8);
  mp4_patch_box_size(b, vmhd);
  write_dinf(b);
  u32 stbl = begin_box(b, "stbl");
  u32 stsd = begin_full_box(b, "stsd", 0, 0);
  mp4_append_u32(b, 1);
  write_avc1(b, info);
  mp4_patch_box_size(b, stsd);
  write_empty_tables(b);
  mp4_patch_box_size(b, stbl);
  mp4_patch_box_size(b, minf);
  mp4_patch_box_size(b, mdia);
  mp4_patch_box_size(b, trak);
}

void write_audio_trak(Mp4Buffer* b, const Mp4TrackInfo* info) {
  u32 trak = begin_box(b, "trak");
  write_tkhd(b, MP4_TRACK_AUDIO, 0x0100, 0, 0);
  u32 edts = begin_box(b, "edts");
  u32 elst = begin_full_box(b, "elst", 0, 0);
  mp4_append_u32(b, 1);
  mp4_append_u32(b, 0);                  // segment_duration
  // Presentation starts this many samples into the media, which skips the encoder's priming. The
  // unit is the track's timescale, and that works because write_mdhd below is given the sample
  // rate.
  mp4_append_u32(b, info->audio_delay);  // media_time
  // The media rate is 1.0, as an integer part of 1 and a fraction of 0.
  mp4_append_u16(b, 1);
  mp4_append_u16(b, 0);
  mp4_patch_box_size(b, elst);
  mp4_patch_box_size(b, edts);
  u32 mdia = begin_box(b, "mdia");
  write_mdhd(b, info->sample_rate);
  write_hdlr(b, "soun", "SoundHandler");
  u32 minf = begin_box(b, "minf");
  u32 smhd = begin_full_box(b, "smhd", 0, 0);
  mp4_append_u16(b, 0);
  mp4_append_u16(b, 0);
  mp4_patch_box_size(b, smhd);
  write_dinf(b);
  u32 stbl = begin_box(b, "stbl");
  u32 stsd = begin_full_box(b, "stsd", 0, 0);
  mp4_append_u32(b, 1);
  write_audio_entry(b, info);
  mp4_patch_box_size(b, stsd);
  write_empty_tables(b);
  mp4_patch_box_size(b, stbl);
  mp4_patch_box_size(b, minf);
  mp4_patch_box_size(b, mdia);
  mp4_patch_box_size(b, trak);
}

// Each track in moov needs its trex before fragments can refer to it. The 1 selects the track's
// only sample entry; the 12 zero bytes are the default duration, size and flags, which every trun
// overrides sample by sample.
void write_trex(Mp4Buffer* b, u32 track) {
  u32 box = begin_full_box(b, "trex", 0, 0);
  mp4_append_u32(b, track);
  mp4_append_u32(b, 1);
  mp4_append_zeros(b, 12);
  mp4_patch_box_size(b, box);
}

// Accepts null, so callers can treat a missing track and an empty one alike.
bool track_has_samples(const Mp4FragmentTrack* track) { return track && track->sample_count > 0; }

// Summed in 64 bits because the total may pass 4 GB. The result goes into the mdat size and the
// audio offset, so the sample sizes must equal the bytes the caller writes afterwards.
u64 track_payload(const Mp4FragmentTrack* track) {
  u64 bytes = 0;
  if (!track_has_samples(track)) return 0;
  for (u32 i = 0; i < track->sample_count; i++) bytes += track->samples[i].size;
  return bytes;
}

// Upper bound for write_traf, in its order: traf 8, tfhd 16, tfdt 20, trun 20 plus 12 per sample,
// sgpd 26 and sbgp 28. The last two are counted even when no roll group is written. Keep it in
// step with write_traf, whose appends go unchecked.
u64 traf_need(const Mp4FragmentTrack* track) {
  if (!track_has_samples(track)) return 0;
  return 8 + 16 + 20 + 20 + 12ull * track->sample_count + 26 + 28;
}

// Writes one traf; returns the position of its trun's data_offset field.
u32 write_traf(Mp4Buffer* b, u32 track_id, const Mp4FragmentTrack* track) {
  u32 traf = begin_box(b, "traf");
  u32 tfhd = begin_full_box(b, "tfhd", 0, MP4_TFHD_FLAGS);
  mp4_append_u32(b, track_id);
  mp4_patch_box_size(b, tfhd);
  // Version 1 makes the decode time 64 bits wide, so long recordings do not wrap it.
  u32 tfdt = begin_full_box(b, "tfdt", 1, 0);
  mp4_append_u64(b, track->base_media_decode_time);
  mp4_patch_box_size(b, tfdt);
  u32 trun = begin_full_box(b, "trun", 0, MP4_TRUN_FLAGS);
  mp4_append_u32(b, track->sample_count);
  u32 offset_position = b->size;
  mp4_append_u32(b, 0);  // data_offset, patched once moof is complete
  for (u32 i = 0; i < track->sample_count; i++) {
    const Mp4Sample* s = &track->samples[i];
    // The order of duration, size and flags is fixed by the format, and MP4_TRUN_FLAGS announces
    // exactly these three. Changing one without the other makes the table unreadable.
    mp4_append_u32(b, s->duration);
    mp4_append_u32(b, s->size);
    mp4_append_u32(b, s->sync ? MP4_SAMPLE_FLAGS_SYNC : MP4_SAMPLE_FLAGS_NON_SYNC);
  }
  mp4_patch_box_size(b, trun);
  if (track->roll_distance < 0) {
    u32 sgpd = begin_full_box(b, "sgpd", 1, 0);
    mp4_append_u32(b, fourcc("roll"));
    mp4_append_u32(b, 2);  // default_length
    mp4_append_u32(b, 1);  // entry_count
    // Stored as two's complement: a distance of -4 is written as 0xFFFC.
    mp4_append_u16(b, (u16)track->roll_distance);
    mp4_patch_box_size(b, sgpd);
    u32 sbgp = begin_full_box(b, "sbgp", 0, 0);
    mp4_append_u32(b, fourcc("roll"));
    mp4_append_u32(b, 1);
    // A single run puts every sample of the fragment in the one roll group above.
    mp4_append_u32(b, track->sample_count);
    mp4_append_u32(b, MP4_ROLL_GROUP_INDEX);
    mp4_patch_box_size(b, sbgp);
  }
  mp4_patch_box_size(b, traf);
  return offset_position;
}

inline void store_be32(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

}  // namespace

// Overwrites every field, so a buffer that already owns data must be released first. A failed
// first reservation is not reported: the buffer stays empty and the next append tries again.
void mp4_buffer_init(Mp4Buffer* buffer, u32 capacity, u32 max_capacity, Allocator* allocator) {
  *buffer = {};
  buffer->max_capacity = max_capacity;
  buffer->allocator = allocator;
  if (capacity) mp4_buffer_reserve(buffer, capacity);
}

// Keeps the allocator and the cap, so the buffer can be filled again afterwards. Releasing twice
// is harmless because data is null the second time.
void mp4_buffer_release(Mp4Buffer* buffer) {
  if (buffer->data && buffer->allocator) allocator_free(buffer->allocator, buffer->data);
  buffer->data = nullptr;
  buffer->size = buffer->capacity = 0;
}

// Sums and doubles in 64 bits so neither can wrap. With 6 of 8 bytes used and 12 more wanted, need
// is 18 and the capacity goes 8, 16, 32; a cap of 20 would cut that to 20, which still fits.
// Growth can move the data, so pointers into it do not survive this call.
bool mp4_buffer_reserve(Mp4Buffer* buffer, u32 extra) {
  u64 need = (u64)buffer->size + extra;
  if (need <= buffer->capacity) return true;
  u64 limit = buffer->max_capacity ? buffer->max_capacity : 0xFFFFFFFFull;
  if (need > limit || !buffer->allocator) return false;
  u64 capacity = buffer->capacity ? buffer->capacity : 8;
  while (capacity < need) capacity *= 2;
  if (capacity > limit) capacity = limit;
  void* data = buffer->allocator->realloc(buffer->allocator->ctx, buffer->data, capacity, 0);
  // The fields are still untouched here, so a failed growth leaves the old data and sizes in
  // place.
  if (!data) return false;
  buffer->data = (u8*)data;
  buffer->capacity = (u32)capacity;
  return true;
}

bool mp4_append_bytes(Mp4Buffer* buffer, const void* bytes, u32 size) {
  if (!mp4_buffer_reserve(buffer, size)) return false;
  if (size) __builtin_memcpy(buffer->data + buffer->size, bytes, size);
  buffer->size += size;
  return true;
}

bool mp4_append_zeros(Mp4Buffer* buffer, u32 count) {
  if (!mp4_buffer_reserve(buffer, count)) return false;
  if (count) __builtin_memset(buffer->data + buffer->size, 0, count);
  buffer->size += count;
  return true;
}

bool mp4_append_u8(Mp4Buffer* buffer, u8 value) { return mp4_append_bytes(buffer, &value, 1); }

bool mp4_append_u16(Mp4Buffer* buffer, u16 value) {
  u8 bytes[2] = {(u8)(value >> 8), (u8)value};
  return mp4_append_bytes(buffer, bytes, 2);
}

bool mp4_append_u32(Mp4Buffer* buffer, u32 value) {
  u8 bytes[4];
  store_be32(bytes, value);
  return mp4_append_bytes(buffer, bytes, 4);
}

bool mp4_append_u64(Mp4Buffer* buffer, u64 value) {
  return mp4_append_u32(buffer, (u32)(value >> 32)) && mp4_append_u32(buffer, (u32)value);
}

// Right only while the box's last byte is the last byte of the buffer, so a box is patched
// straight after its last child and before any sibling begins. A box begun at 100 with the buffer
// ending at 120 gets size 20.
void mp4_patch_box_size(Mp4Buffer* buffer, u32 position) {
  if (position + 4 > buffer->size) return;
  store_be32(buffer->data + position, buffer->size - position);
}

bool mp4_write_header(Mp4Buffer* buffer, const Mp4TrackInfo* info) {
  if (!info || !info->sps || !info->pps || info->sps_length < 4 || info->sps_length > 0xFFFF ||
      info->pps_length > 0xFFFF)
    return false;
  bool audio = info->has_audio != 0;
  // The variable-length parts are added to the fixed allowance, so one reservation covers the
  // whole header. It comes before the first append, and a refusal therefore leaves the buffer as
  // it was.
  u64 need = MP4_HEADER_FIXED_NEED + (u64)info->sps_length + info->pps_length +
             (audio ? (u64)info->audio_specific_config_length : 0);
  if (need > 0xFFFFFFFFull || !mp4_buffer_reserve(buffer, (u32)need)) return false;
  write_ftyp(buffer, audio && info->audio_codec == MP4_AUDIO_OPUS);
  u32 moov = begin_box(buffer, "moov");
  write_mvhd(buffer, audio);
  write_video_trak(buffer, info);
  if (audio) write_audio_trak(buffer, info);
  u32 mvex = begin_box(buffer, "mvex");
  write_trex(buffer, MP4_TRACK_VIDEO);
  if (audio) write_trex(buffer, MP4_TRACK_AUDIO);
  mp4_patch_box_size(buffer, mvex);
  mp4_patch_box_size(buffer, moov);
  return true;
}

// Builds moof first with blank data offsets, then picks the mdat header, then fills the offsets
// in, since they depend on the sizes of both. The sequence number is written as given; the caller
// keeps it increasing.
bool mp4_write_fragment(Mp4Buffer* buffer, u32 sequence_number, const Mp4FragmentTrack* video,
                        const Mp4FragmentTrack* audio) {
  static const Mp4FragmentTrack empty = {};
  // A missing video track still gets a traf with zero samples, while an audio track without
  // samples gets none.
  if (!video) video = &empty;
  bool with_audio = track_has_samples(audio);
  // The video part is spelled out because traf_need returns 0 for an empty track, yet the video
  // traf is written regardless. The final 16 is the larger of the two mdat headers.
  u64 need = 8 + 16 + 8 + 16 + 20 + 20 + 12ull * video->sample_count + 26 + 28 + (with_audio ? traf_need(audio) : 0) + 16;
  if (need > 0xFFFFFFFFull || !mp4_buffer_reserve(buffer, (u32)need)) return false;

  u32 moof = begin_box(buffer, "moof");
  u32 mfhd = begin_full_box(buffer, "mfhd", 0, 0);
  mp4_append_u32(buffer, sequence_number);
  mp4_patch_box_size(buffer, mfhd);
  u32 video_offset = write_traf(buffer, MP4_TRACK_VIDEO, video);
  u32 audio_offset = with_audio ? write_traf(buffer, MP4_TRACK_AUDIO, audio) : 0;
  mp4_patch_box_size(buffer, moof);
  u32 moof_size = buffer->size - moof;

  u64 video_bytes = track_payload(video);
  u64 payload = video_bytes + (with_audio ? track_payload(audio) : 0);
  u32 mdat_header = 8;
  // A box size has 32 bits. A larger payload uses size 1 as a marker, with the real size in 64
  // bits after the type, making the header 16 bytes instead of 8.
  if (payload + 8 > 0xFFFFFFFFull) {
    mdat_header = 16;
    mp4_append_u32(buffer, 1);
    mp4_append_u32(buffer, fourcc("mdat"));
    mp4_append_u64(buffer, payload + 16);
  } else {
    mp4_append_u32(buffer, (u32)(payload + 8));
    mp4_append_u32(buffer, fourcc("mdat"));
  }
  // Offsets count from the start of moof, as MP4_TFHD_FLAGS declares. One video sample of 5000
  // bytes and two audio samples with a roll group make a moof of 8 + 16 + 76 + 142 = 242 bytes, so
  // video starts at 250 and audio at 5250. This holds only if the caller writes all video bytes
  // before the audio.
  store_be32(buffer->data + video_offset, moof_size + mdat_header);
  if (with_audio) store_be32(buffer->data + audio_offset, (u32)(moof_size + mdat_header + video_bytes));
  return true;
}
