// The codecs of the core library in one include: bit streams, checksums and digests, canonical
// Huffman codes, base64, ANS coding of 16-bit values and ID-token verification.
#pragma once

#include "lib/codec/codec_ans.h"
#include "lib/codec/codec_base64.h"
#include "lib/codec/codec_bits.h"
#include "lib/codec/codec_checksum.h"
#include "lib/codec/codec_huffman.h"
#include "lib/codec/codec_idtoken.h"
