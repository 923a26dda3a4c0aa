// libnice's STUN agent validating one message (its own translation unit: libnice's StunMessage
// and ours share a name).
#include <stun/stunagent.h>
#include <string.h>

#include "bench_ice_libnice.h"

namespace {

// Runs one STUN message through libnice's validator a given number of times and counts the
// successes; the password travels as a Key behind the validator's user-data pointer to
// short_term_key, which hands it back whatever the username.
struct Key {
  const uint8_t* password;
  size_t length;
};

bool short_term_key(StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t** password, size_t* length, void* data) {
  Key* key = (Key*)data;
  *password = (uint8_t*)key->password;
  *length = key->length;
  return true;
}

}  // namespace

int libnice_stun_validate(const unsigned char* bytes, unsigned length, const char* password, int rounds) {
  // The trailing 0 ends the list, so new attributes go before it.
  static const uint16_t known[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                   STUN_ATTRIBUTE_FINGERPRINT, STUN_ATTRIBUTE_PRIORITY,
                                   STUN_ATTRIBUTE_ICE_CONTROLLED, STUN_ATTRIBUTE_ICE_CONTROLLING,
                                   STUN_ATTRIBUTE_USE_CANDIDATE, STUN_ATTRIBUTE_SOFTWARE, 0};
  StunAgent agent;
  stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389,
                  (StunAgentUsageFlags)(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
  Key key = {(const uint8_t*)password, strlen(password)};
  int good = 0;
  for (int i = 0; i < rounds; ++i) {
    StunMessage message;
    // The comparison adds 1 for a success and 0 for any other status, so a message that passes
    // each time returns rounds.
    good += stun_agent_validate(&agent, &message, bytes, length, short_term_key, &key) == STUN_VALIDATION_SUCCESS;
  }
  return good;
}
