// libopus (Debian libopus-dev) as the voice codec's reference peer, behind plain functions so its
// type names stay out of the files that use the engine's codec.
#pragma once

#include "lib/base/base_types.h"

// RESTRICTED_LOWDELAY (CELT only), mono, 48000 samples per second, VBR at the given rate.
void* voice_peer_encoder_new(i32 bitrate, i32 complexity);
i32 voice_peer_encode(void* encoder, const f32* pcm, i32 frame, u8* out, i32 capacity);
void voice_peer_encoder_free(void* encoder);
void* voice_peer_decoder_new(void);
// A null packet conceals a lost frame.
i32 voice_peer_decode(void* decoder, const u8* packet, i32 length, f32* pcm, i32 capacity);
void voice_peer_decoder_free(void* decoder);
