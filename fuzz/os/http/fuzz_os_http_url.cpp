// URLs and Location values from outside text: the splits stay NUL-terminated within their
// buffers, and a resolved Location never yields an empty host.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "os/http/os_http.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  std::string text((const char*)data, size);
  std::string z = text.c_str();  // up to the first NUL, as callers pass it
  bool tls = false;
  u16 port = 0;
  char host[64], path[128];
  if (os_url_parse(z.c_str(), &tls, host, sizeof(host), &port, path, sizeof(path))) {
    if (!host[0] || strlen(host) >= sizeof(host) || strlen(path) >= sizeof(path)) abort();
  }
  char h2[256], p2[2048];
  if (http_resolve_location(text.data(), (u32)text.size(), true, "example.test", 8443, "/a/b?c", &tls, h2, sizeof(h2),
                            &port, p2, sizeof(p2))) {
    if (!h2[0] || strlen(h2) >= sizeof(h2) || strlen(p2) >= sizeof(p2)) abort();
  }
  http_url_text_ok(z.c_str());
  return 0;
}
