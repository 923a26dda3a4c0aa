// ice_candidate_parse and ice_candidate_is_mdns over outside signalling lines: a read candidate
// writes back to a line that reads to the same candidate.
#include <stdlib.h>
#include <string.h>

#include "lib/net/ice/ice_candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 1024) return 0;
  char line[1025];
  memcpy(line, data, size);
  line[size] = 0;
  int mdns = ice_candidate_is_mdns(line);
  IceCandidate c;
  if (!ice_candidate_parse(line, &c)) return 0;
  if (mdns) abort();
  char out[ICE_LINE_CAPACITY];
  if (!ice_candidate_format(&c, out, sizeof(out))) abort();
  IceCandidate back;
  if (!ice_candidate_parse(out, &back)) abort();
  if (back.type != c.type || back.priority != c.priority || strcmp(back.foundation, c.foundation) != 0) abort();
  if (!os_addr_equal(&back.address, &c.address)) abort();
  if (c.type != ICE_CANDIDATE_HOST && !os_addr_equal(&back.related_address, &c.related_address)) abort();
  return 0;
}
