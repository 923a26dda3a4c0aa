// stun_parse over outside datagrams: a parsed message keeps its pointers inside the input, is a
// STUN message by the quick test, and its integrity check and XOR addresses run on it.
#include <stdlib.h>

#include "lib/net/ice/ice_stun.h"

static void inside(const u8* p, u32 n, const u8* data, size_t size) {
  if (n && (p < data || p + n > data + size)) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65535 + 20) return 0;
  StunMessage m;
  if (!stun_parse(data, (u32)size, &m)) return 0;
  if (!stun_is_message(data, (u32)size) || m.length != size) abort();
  inside(m.username, m.username_length, data, size);
  inside(m.realm, m.realm_length, data, size);
  inside(m.nonce, m.nonce_length, data, size);
  inside(m.data, m.data_length, data, size);
  inside(m.software, m.software_length, data, size);
  inside(m.error_reason, m.error_reason_length, data, size);
  if (m.unknown_count > STUN_MAX_UNKNOWN) abort();
  if (m.present & STUN_HAS_MESSAGE_INTEGRITY) {
    if (m.integrity_offset + 24 > size) abort();
    stun_check_integrity(&m, "VOkJxbRl1RmTxUk/WvJxBt", 22);
  }
  // Writing the parsed XOR-MAPPED-ADDRESS back under the same transaction id reads back equal.
  if (m.present & STUN_HAS_XOR_MAPPED_ADDRESS) {
    u8 out[128];
    StunWriter w;
    stun_writer_begin(&w, out, sizeof(out), 0x0101, m.transaction_id);
    stun_add_xor_address(&w, STUN_ATTR_XOR_MAPPED_ADDRESS, &m.xor_mapped_address);
    StunMessage back;
    if (!stun_parse(out, stun_writer_finish(&w), &back)) abort();
    if (!os_addr_equal(&back.xor_mapped_address, &m.xor_mapped_address)) abort();
  }
  return 0;
}
