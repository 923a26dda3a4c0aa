// The store's PEM loading over outside text (split into a chain text and a key text at the
// first NUL byte), read through environment variables; a failed load keeps the current identity.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/net/cert/net_cert.h"
#include "os/core/os_log.h"

namespace {

void* heap_alloc(void*, u64 size, u64, i32 zero) { return zero ? calloc(1, size) : malloc(size); }
void* heap_realloc(void*, void* p, u64 size, i32) { return realloc(p, size); }
void heap_free(void*, void* p) { free(p); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static Allocator allocator = {heap_alloc, heap_realloc, nullptr, nullptr, heap_free, nullptr, nullptr, nullptr, nullptr};
  static NetCert* cert = [] {
    // Start from a self-signed identity: the fuzzed texts replace it only when they hold one.
    NetCertConfig config{};
    config.mode = NET_CERT_SELF_SIGNED;
    config.retire_ms = 1;
    NetCert* c = net_cert_init(&config, &allocator, 1, 1800000000);
    c->config.mode = NET_CERT_FILES;
    c->config.cert_env = "QX_FUZZ_CERT";
    c->config.key_env = "QX_FUZZ_KEY";
    return c;
  }();
  static u64 now_us = 1;
  std::string input((const char*)data, size);
  size_t cut = input.find('\0');
  std::string chain = input.substr(0, cut), key = cut == std::string::npos ? "" : input.substr(cut + 1);
  key = key.substr(0, key.find('\0'));
  setenv("QX_FUZZ_CERT", chain.c_str(), 1);
  setenv("QX_FUZZ_KEY", key.c_str(), 1);
  u32 generation = cert->generation;
  int ok = net_cert_load_files(cert);
  if (!ok && cert->generation != generation) abort();
  if (!cert->current) abort();
  now_us += 10000;
  net_cert_tick(cert, now_us, 1800000000);
  return 0;
}
