// The ACME client's response handling over arbitrary answers: byte 0 picks the state, bytes 1-2
// the status; the rest splits at the first two NUL bytes into Location, Retry-After and the body.
// Requests are never sent: an inert starter stands in for the HTTP client.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/base/base_arena.h"
#include "lib/net/cert/net_cert.h"

static HttpRequest* inert_start(const HttpRequestDesc*) { return nullptr; }

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static NetCert* cert = nullptr;
  static Allocator alloc;
  if (!cert) {
    arena_allocator(&alloc, ARENA_CREATE(MB(64), KB(64)));
    char folder[] = "/tmp/qx_fuzz_acme_XXXXXX";
    if (!mkdtemp(folder)) return 0;
    NetCertConfig c = {};
    c.mode = NET_CERT_ACME;
    c.name = "fuzz.example";
    c.acme_directory = "https://127.0.0.1:9/dir";
    c.acme_store = folder;
    c.http01_address = "127.0.0.1";
    c.http01_port = 9;
    cert = net_cert_init(&c, &alloc, 1000000, 1800000000);
    if (!cert) abort();
    ((NetAcme*)cert->acme)->request_start = inert_start;
  }
  if (size < 3) return 0;
  NetAcme* a = (NetAcme*)cert->acme;
  arena_reset(a->tick_arena);  // what each tick does before its response
  arena_reset(a->order_arena);
  a->last_url = a->last_payload = nullptr;
  a->order_url = a->finalize_url = a->certificate_url = a->challenge_url = a->challenge_token = nullptr;
  a->key_authorization = nullptr;
  a->authorization_count = a->current_authorization = 0;
  a->state = data[0] % 11;
  a->poll_count = data[0] >> 4;
  i32 status = 100 + (data[1] | data[2] << 8) % 500;
  const char* rest = (const char*)data + 3;
  size_t left = size - 3;
  const char* nul1 = (const char*)memchr(rest, 0, left);
  const char* location = nullptr;
  const char* retry = nullptr;
  if (nul1) {
    location = rest;
    const char* after = nul1 + 1;
    size_t left2 = left - (size_t)(after - rest);
    const char* nul2 = (const char*)memchr(after, 0, left2);
    if (nul2) {
      retry = after;
      rest = nul2 + 1;
      left = left2 - (size_t)(rest - after);
    } else {
      rest = after;
      left = left2;
    }
  }
  net_acme_step(cert, status, location, retry, String{rest, (u32)left});
  return 0;
}
