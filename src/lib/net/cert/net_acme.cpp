// The ACME client (RFC 8555) of the certificate store, and its HTTP-01 responder.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/base/base_arena.h"
#include "lib/codec/codec_base64.h"
#include "lib/crypto/crypto_ecdsa.h"
#include "lib/crypto/crypto_p256.h"
#include "lib/crypto/crypto_sha256.h"
#include "lib/net/cert/net_cert.h"
#include "os/core/os_log.h"
#include "os/http/os_http.h"
#include "os/net/os_net_address.h"
#include "os/net/os_tcp.h"
#include "os/net/os_tcp_listener.h"
#include "os/system/os_files.h"

// Obtains and renews a certificate from an ACME server, one step per call of net_acme_http.
// net_acme_account_key must run first: it builds the state, loads or creates the account key,
// loads a saved certificate and sets the first due time. Each net_acme_http call serves the
// HTTP-01 port, then either starts due work or polls the one outstanding request and hands its
// answer to net_acme_step, which picks a handler by state. Handlers set the next state and send
// the next request. Failures return to ACME_IDLE with a growing delay.
static const u64 kHttp01TimeoutUs = 10000000;
// Retries allowed in a row; net_acme_step sets the count back to 0 once a response gets past its
// error check.
static const u32 kMaxBadNonce = 3;

// Null before net_acme_account_key has allocated the state and again after net_acme_free, which is
// why the entry points test the result.
static NetAcme* acme_of(NetCert* cert) { return (NetAcme*)cert->acme; }

static char* acme_strdup(Allocator* a, const char* text, u32 n) {
  char* s = (char*)a->alloc(a->ctx, (u64)n + 1, 1, 0);
  memcpy(s, text, n);
  s[n] = 0;
  return s;
}
static char* acme_strdup(Allocator* a, const char* text) { return text ? acme_strdup(a, text, (u32)strlen(text)) : nullptr; }

// The output needs room for the encoded text plus the terminator added here: 32 bytes become 43
// characters and 64 bytes become 86. The returned length leaves the terminator out.
u32 net_acme_base64url(const u8* data, u32 length, char* out) {
  u32 n = (u32)base64url_encode(data, length, out);
  out[n] = 0;
  return n;
}

// ---------------------------------------------------------------------------------------------
// HTTP-01 responder

static void http01_close_slot(Http01Slot* slot) {
  os_tcp_close(slot->conn);
  slot->conn = nullptr;
  slot->received = 0;
  slot->responded = 0;
}

// Run after a failure, after a certificate is issued and on teardown. The port is therefore bound
// only while an order is under way; net_acme_new_order opens it again.
static void acme_responder_close(NetAcme* a) {
  for (Http01Slot& slot : a->slots)
    if (slot.conn) http01_close_slot(&slot);
  if (a->http01_listener) os_tcp_listener_close(a->http01_listener);
  a->http01_listener = nullptr;
}

// Compares the raw request line with the 32-byte prefix, the token and a following space. The
// length test comes first, so request[32 + tl] is inside the buffer, and the space stops a longer
// path that merely starts with the token. Without a current token the answer is a 404. An answer
// that does not fit in capacity yields 0.
u32 net_acme_http01_answer(const char* token, const char* key_authorization, const char* request, u32 length,
                           char* out, u32 capacity) {
  static const char kPrefix[] = "GET /.well-known/acme-challenge/";
  u32 tl = token ? (u32)strlen(token) : 0;
  bool match = tl > 0 && length > 32 + tl && memcmp(request, kPrefix, 32) == 0 && memcmp(request + 32, token, tl) == 0 &&
               request[32 + tl] == ' ';
  const char* body = match && key_authorization ? key_authorization : "";
  int n = snprintf(out, capacity,
                   "HTTP/1.1 %s \r\nContent-Type: text/plain\r\nContent-Length: %u\r\nConnection: close\r\n\r\n%s",
                   match ? "200 OK" : "404 Not Found", (u32)strlen(body), body);
  return n > 0 && (u32)n < capacity ? (u32)n : 0;
}

// Takes in waiting connections first, then advances each occupied slot by one step: receive,
// answer once, and close after the answer has drained or the time limit has passed.
void net_acme_http01_respond(NetCert* cert, u64 now_us) {
  NetAcme* a = acme_of(cert);
  if (!a || !a->http01_listener) return;
  while (TcpConnection* conn = os_tcp_accept(a->http01_listener)) {
    Http01Slot* free_slot = nullptr;
    for (Http01Slot& slot : a->slots)
      if (!slot.conn) {
        free_slot = &slot;
        break;
      }
    // With all slots taken the connection is dropped at once; leaving it unaccepted would keep
    // this loop from draining the queue.
    if (!free_slot) {
      os_tcp_close(conn);
      continue;
    }
    // Allocated on a slot's first use and kept from then on, so the long-lived arena pays for each
    // slot once.
    if (!free_slot->buffer) free_slot->buffer = (char*)a->long_alloc.alloc(a->long_alloc.ctx, ACME_HTTP01_BUFFER, 16, 0);
    free_slot->conn = conn;
    free_slot->received = 0;
    free_slot->responded = 0;
    free_slot->accepted_at = now_us;
  }
  for (Http01Slot& slot : a->slots) {
    if (!slot.conn) continue;
    u32 ended = 0;
    if (!slot.responded && slot.received < ACME_HTTP01_BUFFER)
      slot.received += os_tcp_recv(slot.conn, slot.buffer + slot.received, ACME_HTTP01_BUFFER - slot.received, &ended);
    // Worked out before the answer is sent below, so a slot answered in this call is closed as
    // finished in a later call at the earliest.
    bool finished = slot.responded && os_tcp_send_pending(slot.conn) == 0;
    bool expired = now_us - slot.accepted_at > kHttp01TimeoutUs || os_tcp_state(slot.conn) == TCP_STATE_FAILED;
    const char* b = slot.buffer;
    u32 n = slot.received;
    // The request counts as complete when the bytes received so far end with the blank line that
    // closes the headers.
    if (!slot.responded && n >= 4 && memcmp(b + n - 4, "\r\n\r\n", 4) == 0) {
      char answer[2400];  // a key authorization is at most a 2048-byte token, a dot and a thumbprint
      u32 len = net_acme_http01_answer(a->challenge_token, a->key_authorization, b, n, answer, sizeof answer);
      if (len) os_tcp_send(slot.conn, answer, len);
      os_tcp_shutdown_send(slot.conn);
      slot.responded = 1;
    } else if (!slot.responded && (n >= ACME_HTTP01_BUFFER || ended)) {
      http01_close_slot(&slot);
      continue;
    }
    if (finished || expired) http01_close_slot(&slot);
  }
}

// ---------------------------------------------------------------------------------------------
// Keys and files

static bool acme_path(const NetCert* cert, const char* file, char* out, u32 capacity) {
  int n = snprintf(out, capacity, "%s/%s", cert->config.acme_store, file);
  return n > 0 && (u32)n < capacity;
}

// Only key files ask for OS_ATOMIC_PRIVATE; the certificate chain is public.
static bool net_acme_write_file(NetCert* cert, const char* file, const void* data, u32 length, bool secret) {
  char path[1024];
  if (!acme_path(cert, file, path, sizeof path)) return false;
  u32 flags = OS_ATOMIC_FLUSH | (secret ? OS_ATOMIC_PRIVATE : 0);
  return os_write_file_atomic(path, data, length, flags) == OS_ATOMIC_WRITTEN;
}

// Decodes the PEM text into DER and extracts the 32-byte scalar. text.size is enough for the DER,
// because base64 turns four characters into at most three bytes. Both buffers sit in the tick
// arena, which lives on after this call, so they are wiped here on success and on failure alike. A
// missing or empty file gives false.
static bool net_acme_read_key(NetCert* cert, const char* file, u8 key[32]) {
  char path[1024];
  if (!acme_path(cert, file, path, sizeof path)) return false;
  NetAcme* a = acme_of(cert);
  ByteBuffer text = os_read_file(path, &a->tick_alloc);
  if (!text.ok || !text.size) return false;
  u8* der = (u8*)a->tick_alloc.alloc(a->tick_alloc.ctx, text.size, 16, 0);
  u32 n = pem_decode((const char*)text.data, text.size, "EC PRIVATE KEY", 0, der, text.size);
  int ok = n ? x509_parse_ec_key(der, n, key) : 0;
  crypto_wipe(der, text.size);
  crypto_wipe(text.data, text.size);
  return ok == 1;
}

// The DER and PEM forms each hold the private key on the stack, so both are wiped whether or not
// the write succeeded.
static bool net_acme_write_key(NetCert* cert, const char* file, const u8 key[32]) {
  u8 der[160];
  char pem[512];
  u32 n = x509_write_ec_sec1(key, der, sizeof der);
  u32 m = n ? net_pem_encode("EC PRIVATE KEY", der, n, pem, sizeof pem) : 0;
  bool ok = m && net_acme_write_file(cert, file, pem, m, true);
  crypto_wipe(der, sizeof der);
  crypto_wipe(pem, sizeof pem);
  return ok;
}

// Reads cert.pem and cert.key back from the store and starts serving them. It runs at start-up and
// again after issue, so a new certificate is served from the same files a restart would read.
static bool net_acme_load_cert(NetCert* cert) {
  NetAcme* a = acme_of(cert);
  char path[1024];
  if (!acme_path(cert, "cert.pem", path, sizeof path)) return false;
  ByteBuffer pem = os_read_file(path, &a->tick_alloc);
  if (!pem.ok || !pem.size) return false;
  u8 key[32];
  if (!net_acme_read_key(cert, "cert.key", key)) return false;
  u8* buffer = (u8*)a->tick_alloc.alloc(a->tick_alloc.ctx, pem.size, 16, 0);
  const u8* certs[NET_CERT_MAX_CHAIN];
  u32 lengths[NET_CERT_MAX_CHAIN];
  u32 count = 0, used = 0;
  // Certificates are packed one after another into a single buffer, with certs[i] marking each
  // start. The first index without a CERTIFICATE block ends the chain, as does NET_CERT_MAX_CHAIN.
  for (u32 i = 0; i < NET_CERT_MAX_CHAIN; i++) {
    u32 n = pem_decode((const char*)pem.data, pem.size, "CERTIFICATE", i, buffer + used, pem.size - used);
    if (!n) break;
    certs[count] = buffer + used;
    lengths[count] = n;
    count++;
    used += n;
  }
  bool built = false;
  if (count) {
    NetCertIdentity* id = net_cert_build_identity(cert, certs, lengths, count, key, nullptr, 0);
    if (id) {
      net_cert_serve(cert, id);
      built = true;
    }
  }
  crypto_wipe(key, 32);
  return built;
}

// ---------------------------------------------------------------------------------------------
// Requests

static void net_acme_fail(NetCert* cert, const char* message);

// Starts the single outstanding request through the request_start pointer. A missing URL and a
// client that refuses to start end the same way, in net_acme_fail, which puts the state back to
// ACME_IDLE. Callers therefore set their new state before sending; set afterwards, it would
// overwrite that reset and leave a state with no request behind it.
static bool acme_send(NetCert* cert, u32 method, const char* url, const HttpHeaderPair* headers, u32 header_count,
                      const char* body) {
  NetAcme* a = acme_of(cert);
  HttpRequestDesc d = {};
  d.method = method;
  d.url = url;
  d.headers = headers;
  d.header_count = header_count;
  d.body = body;
  d.body_size = body ? (u32)strlen(body) : 0;
  d.connect_timeout_s = 20;
  d.idle_timeout_s = 30;
  a->request = url && url[0] ? a->request_start(&d) : nullptr;
  if (!a->request) {
    // The HTTP client refused to start: fail with the back-off instead of waiting for ever.
    char msg[128];
    snprintf(msg, sizeof msg, "ACME: the CA cannot be reached (step %u, http error %u)", a->state, 0u);
    net_acme_fail(cert, msg);
    return false;
  }
  return true;
}

// For the directory and the nonce, which are fetched without a signature.
static void net_acme_request(NetCert* cert, u32 method, const char* url) { acme_send(cert, method, url, nullptr, 0, nullptr); }

// Builds the signed request body: base64url header, a dot and base64url payload are hashed with
// SHA-256 and signed with the account key. The result goes out as JSON with the three parts. A
// null payload is encoded as an empty string, which ACME reads as a fetch (POST-as-GET), and so
// differs from "{}".
static void net_acme_sign_jws(NetCert* cert, const char* url, const char* payload) {
  NetAcme* a = acme_of(cert);
  // The URL and payload are copied because callers often pass stack or tick memory, while
  // acme_on_error may need them in a later tick. A retry passes these very pointers back, and the
  // comparison then avoids another copy. The pointer identity also matters to the polling test in
  // net_acme_http.
  if (url != a->last_url) a->last_url = acme_strdup(&a->order_alloc, url);
  if (payload != a->last_payload) a->last_payload = payload ? acme_strdup(&a->order_alloc, payload) : nullptr;
  Allocator* t = &a->tick_alloc;
  char header[2048];
  // Until the account URL is known the header carries the whole public key; afterwards it names
  // the account by its URL.
  int hn = a->account_url
               ? snprintf(header, sizeof header, "{\"alg\":\"ES256\",\"kid\":\"%s\",\"nonce\":\"%s\",\"url\":\"%s\"}",
                          a->account_url, a->nonce, url)
               : snprintf(header, sizeof header, "{\"alg\":\"ES256\",\"jwk\":%s,\"nonce\":\"%s\",\"url\":\"%s\"}", a->jwk,
                          a->nonce, url);
  if (hn <= 0 || (u32)hn >= sizeof header) {
    net_acme_fail(cert, "ACME: signing failed");
    return;
  }
  u32 pl = payload ? (u32)strlen(payload) : 0;
  char* h64 = (char*)t->alloc(t->ctx, 2u * (u32)hn + 4, 1, 0);
  char* p64 = (char*)t->alloc(t->ctx, 2u * pl + 4, 1, 0);
  u32 h64n = net_acme_base64url((const u8*)header, (u32)hn, h64);
  u32 p64n = net_acme_base64url((const u8*)payload, pl, p64);
  // One of the two extra bytes is for the dot; the signed input is passed on by length and needs
  // no terminator.
  char* input = (char*)t->alloc(t->ctx, (u64)h64n + p64n + 2, 1, 0);
  memcpy(input, h64, h64n);
  input[h64n] = '.';
  memcpy(input + h64n + 1, p64, p64n);
  u8 digest[32], sig[64];
  sha256(input, h64n + 1 + p64n, digest);
  if (ecdsa_p256_sign(a->account_key, digest, &cert->rng, sig) != 1) {
    net_acme_fail(cert, "ACME: signing failed");
    return;
  }
  char sig64[128];
  net_acme_base64url(sig, 64, sig64);
  // Beyond the two encoded parts the body holds 44 characters of JSON, 86 of signature and a
  // terminator, 131 bytes in all, so 256 leaves room to spare.
  u64 cap = (u64)h64n + p64n + 256;
  char* body = (char*)t->alloc(t->ctx, cap, 1, 0);
  snprintf(body, cap, "{\"protected\":\"%s\",\"payload\":\"%s\",\"signature\":\"%s\"}", h64, p64, sig64);
  HttpHeaderPair headers[2] = {{"Content-Type", "application/jose+json"},
                               {"Accept", a->state == ACME_CERTIFICATE ? "application/pem-certificate-chain" : "*/*"}};
  acme_send(cert, HTTP_POST, url, headers, 2, body);
}

// ---------------------------------------------------------------------------------------------
// Scheduling, failure, orders

static void net_acme_schedule_renewal(NetCert* cert, u64 now_us, u64 now_s) {
  NetAcme* a = acme_of(cert);
  a->state = ACME_IDLE;
  NetCertIdentity* cur = cert->current;
  if (!cur) {
    a->next_time = now_us;
    return;
  }
  u64 margin = cert->config.renew_before_s ? cert->config.renew_before_s
                                           : (cur->not_after > cur->not_before ? (cur->not_after - cur->not_before) / 3 : 0);
  // The comparison keeps the unsigned subtraction from wrapping when the margin exceeds the expiry
  // time.
  u64 renew_at = margin < cur->not_after ? cur->not_after - margin : 0;
  // Expiry is in wall-clock seconds and next_time on the now_us clock, so only the difference is
  // carried over.
  a->next_time = renew_at > now_s ? now_us + (renew_at - now_s) * 1000000 : now_us;
}

// The delay runs 30, 60, 120 seconds and so on up to 1920, then stays at 3600 from the eighth
// failure in a row. Only an issued certificate sets it back to 0. last_url is left alone, so a
// failed poll can be taken up again.
static void net_acme_fail(NetCert* cert, const char* message) {
  NetAcme* a = acme_of(cert);
  net_cert_fail(cert, message);
  cert->acme_failures++;
  a->retry_delay = a->retry_delay == 0 ? 30 : (a->retry_delay * 2 > 3600 ? 3600 : a->retry_delay * 2);
  a->state = ACME_IDLE;
  a->next_time = a->now + (u64)a->retry_delay * 1000000;
  acme_responder_close(a);
}

// Failures after which the CA's verdict is final: the next attempt orders anew.
static void net_acme_fail_order(NetCert* cert, const char* message) {
  NetAcme* a = acme_of(cert);
  // Without last_url neither polling branch in net_acme_http can match, so the next attempt goes
  // on to a new order.
  a->last_url = nullptr;
  net_acme_fail(cert, message);
}

static bool acme_name_is_ip(const char* name) {
  NetAddress addr;
  return name && os_addr_parse(name, 0, &addr);
}

// A DNS name: labels of letters, digits and hyphens (a leading "*." allowed), 1..253 bytes.
static bool acme_name_is_dns(const char* name) {
  size_t n = name ? strlen(name) : 0;
  if (n == 0 || n > 253) return false;
  const char* p = name;
  if (n > 2 && p[0] == '*' && p[1] == '.') p += 2;
  u32 label = 0;
  for (; *p; p++) {
    char c = *p;
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// Starts an order from an empty slate, opening the HTTP-01 port before the CA is asked for
// anything, so a port that cannot be bound is found first.
static void net_acme_new_order(NetCert* cert) {
  NetAcme* a = acme_of(cert);
  arena_reset(a->order_arena);
  // The reset gave up all the order's strings, so every pointer into that arena is cleared with
  // it. The authorizations array keeps old entries, but a count of 0 stops them from being read.
  a->key_authorization = a->challenge_token = a->challenge_url = nullptr;
  a->certificate_url = a->finalize_url = a->order_url = nullptr;
  a->last_url = a->last_payload = nullptr;
  a->authorization_count = a->current_authorization = 0;
  a->poll_count = 0;
  if (!a->http01_listener) {
    a->http01_listener = os_tcp_listen_plain(cert->config.http01_address, cert->config.http01_port);
    if (!a->http01_listener) {
      net_acme_fail(cert, "ACME: the HTTP-01 port cannot be bound");
      return;
    }
  }
  bool ip = acme_name_is_ip(cert->config.name);
  // The short-lived profile is requested for IP addresses only, and only when the directory listed
  // it.
  const char* profile = ip && a->shortlived_offered ? ",\"profile\":\"shortlived\"" : "";
  char payload[512];
  snprintf(payload, sizeof payload, "{\"identifiers\":[{\"type\":\"%s\",\"value\":\"%s\"}]%s}", ip ? "ip" : "dns",
           cert->config.name, profile);
  a->state = ACME_ORDER;
  net_acme_sign_jws(cert, a->new_order_url, payload);
}

// ---------------------------------------------------------------------------------------------
// Responses

// Texts kept for the client's lifetime (directory URLs, the account URL): a refetch reuses the old
// buffer when the new text fits, and URLs past 2048 bytes are not taken, so repeated answers cannot
// wear out the long-lived arena.
static const u32 kMaxUrl = 2048;
// A missing or overlong text gives nullptr; callers store that and then treat the URL as absent.
static char* acme_keep(NetAcme* a, char* old, const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  if (n > kMaxUrl) return nullptr;
  if (old && strlen(old) >= n) {
    memcpy(old, text, n + 1);
    return old;
  }
  return acme_strdup(&a->long_alloc, text, (u32)n);
}

// A member's string: decoded in the tick's memory; kept in the order's memory (into) only when it
// is no longer than a URL may be, so no answer can exhaust that arena.
static char* member_string(NetAcme* a, String object, const char* name, Allocator* into) {
  // With into null the text lives only until the next net_acme_http call resets the tick arena. A
  // missing member, an undecodable string and an overlong text all give nullptr.
  String v;
  if (!json_scan_member(object, name, &v)) return nullptr;
  char* text = json_scan_string(v, &a->tick_alloc);
  if (!text || !into) return text;
  size_t n = strlen(text);
  return n <= kMaxUrl ? acme_strdup(into, text, (u32)n) : nullptr;
}

// The token becomes part of the text the responder sends and is matched against a request path, so
// spaces, slashes and line breaks are refused. An empty token is refused as well.
static bool base64url_token(const char* t) {
  if (!t || !t[0]) return false;
  for (const char* p = t; *p; p++) {
    char c = *p;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  }
  return true;
}

// Waits in ACME_IDLE and stores the URL pointer itself, not a copy: net_acme_http recognises a
// scheduled poll by comparing last_url with the authorization and order pointers.
static void acme_poll_later(NetAcme* a, const char* url, u32 delay_s) {
  a->state = ACME_IDLE;
  a->next_time = a->now + (u64)delay_s * 1000000;
  a->last_url = (char*)url;
}

// Moves to the next authorization, or after the last one makes a new certificate key and sends the
// CSR. The key stays in memory until acme_on_certificate has saved it.
static void acme_authorization_valid(NetCert* cert) {
  NetAcme* a = acme_of(cert);
  a->current_authorization++;
  // From here the responder gives 404 until another challenge sets a token.
  a->challenge_token = nullptr;
  if (a->current_authorization < a->authorization_count) {
    a->state = ACME_AUTHORIZATION;
    net_acme_sign_jws(cert, a->authorizations[a->current_authorization], nullptr);
    return;
  }
  u8 pub[65];
  if (p256_keygen(&cert->rng, a->cert_key, pub) != 1) {
    net_acme_fail(cert, "ACME: the CSR cannot be made");
    return;
  }
  NetAddress addr;
  u8 csr[1024];
  u32 n;
  // An IP name goes into the CSR as raw address bytes, 4 for IPv4 and 16 otherwise; any other name
  // goes in as text.
  if (os_addr_parse(cert->config.name, 0, &addr)) {
    u32 ip_length = addr.family == NET_FAMILY_IPV4 ? 4 : 16;
    n = x509_write_csr(a->cert_key, pub, nullptr, addr.address, ip_length, &cert->rng, csr, sizeof csr);
  } else {
    n = x509_write_csr(a->cert_key, pub, cert->config.name, nullptr, 0, &cert->rng, csr, sizeof csr);
  }
  if (!n) {
    net_acme_fail(cert, "ACME: the CSR cannot be made");
    return;
  }
  // The CSR is at most 1024 bytes, which encode to no more than 1368 characters, so both this
  // buffer and the payload around it suffice.
  char csr64[1500];
  net_acme_base64url(csr, n, csr64);
  char payload[1600];
  snprintf(payload, sizeof payload, "{\"csr\":\"%s\"}", csr64);
  a->state = ACME_FINALIZE;
  net_acme_sign_jws(cert, a->finalize_url, payload);
}

// A refused request: a bad nonce is retried with a fresh one (a few times); anything else fails
// the run with the server's problem type and detail.
static void acme_on_error(NetCert* cert, i32 status, String body) {
  NetAcme* a = acme_of(cert);
  char* type = member_string(a, body, "type", nullptr);
  if (type && strcmp(type, "urn:ietf:params:acme:error:badNonce") == 0 && a->bad_nonce_retries < kMaxBadNonce) {
    a->bad_nonce_retries++;
    // The state is unchanged, so the answer reaches the same handler. The refusal's own
    // Replay-Nonce was stored before this handler ran, and the new signature uses it.
    net_acme_sign_jws(cert, a->last_url, a->last_payload);
    return;
  }
  char* detail = member_string(a, body, "detail", nullptr);
  char msg[256];
  snprintf(msg, sizeof msg, "ACME: %s (HTTP %d): %s", type ? type : "error", status, detail ? detail : "");
  net_acme_fail(cert, msg);
}

// The poll delay a Retry-After header asks for: whole seconds, 1 to 60, else 2.
static u32 acme_retry_delay(const char* retry_after) {
  u32 delay = 2;
  if (retry_after && retry_after[0] >= '0' && retry_after[0] <= '9') {
    u64 v = 0;
    // Reading stops once v reaches 100000, so a long run of digits cannot overflow. "120" gives
    // 60, "0" gives 1, and a date, which starts with a letter, keeps the default of 2.
    for (const char* p = retry_after; *p >= '0' && *p <= '9' && v < 100000; p++) v = v * 10 + (u64)(*p - '0');
    delay = v == 0 ? 1 : (v > 60 ? 60 : (u32)v);
  }
  return delay;
}

// The directory: the three URLs the run needs and whether the short-lived profile is offered.
static void acme_on_directory(NetCert* cert, bool ok_status, String body) {
  NetAcme* a = acme_of(cert);
  if (!ok_status) {
    net_acme_fail(cert, "ACME: the directory cannot be fetched");
    return;
  }
  a->new_nonce_url = acme_keep(a, a->new_nonce_url, member_string(a, body, "newNonce", nullptr));
  a->new_account_url = acme_keep(a, a->new_account_url, member_string(a, body, "newAccount", nullptr));
  a->new_order_url = acme_keep(a, a->new_order_url, member_string(a, body, "newOrder", nullptr));
  String meta, profiles, shortlived;
  a->shortlived_offered = json_scan_member(body, "meta", &meta) && json_scan_member(meta, "profiles", &profiles) &&
                          json_scan_member(profiles, "shortlived", &shortlived);
  if (a->new_nonce_url && a->new_account_url && a->new_order_url) {
    a->state = ACME_NONCE;
    net_acme_request(cert, HTTP_HEAD, a->new_nonce_url);
  } else {
    // net_acme_http takes a known new_order_url as proof of a complete directory; clearing it
    // makes the next attempt fetch the directory again.
    a->new_order_url = nullptr;
    net_acme_fail(cert, "ACME: the directory lacks newNonce, newAccount or newOrder");
  }
}

// A fresh nonce: a new order with the known account, else the account is created first.
static void acme_on_nonce(NetCert* cert, bool ok_status) {
  NetAcme* a = acme_of(cert);
  if (!ok_status || !a->nonce[0]) {
    net_acme_fail(cert, "ACME: no nonce");
    return;
  }
  if (a->account_url) {
    net_acme_new_order(cert);
    return;
  }
  a->state = ACME_ACCOUNT;
  if (cert->config.acme_contact) {
    // The contact goes into the JSON as a string: quotes, backslashes and control bytes escaped.
    char contact[512];
    u32 o = 0;
    for (const char* p = cert->config.acme_contact; *p && o + 7 < sizeof contact; p++) {
      u8 c = (u8)*p;
      if (c == '"' || c == '\\') {
        contact[o++] = '\\';
        contact[o++] = (char)c;
      } else if (c < 0x20) {
        o += (u32)snprintf(contact + o, sizeof contact - o, "\\u%04x", c);
      } else {
        contact[o++] = (char)c;
      }
    }
    contact[o] = 0;
    char payload[640];
    snprintf(payload, sizeof payload, "{\"termsOfServiceAgreed\":true,\"contact\":[\"%s\"]}", contact);
    net_acme_sign_jws(cert, a->new_account_url, payload);
  } else {
    net_acme_sign_jws(cert, a->new_account_url, "{\"termsOfServiceAgreed\":true}");
  }
}

// The new account: its URL is kept for every later request.
static void acme_on_account(NetCert* cert, const char* location) {
  NetAcme* a = acme_of(cert);
  if (!location || !location[0]) {
    net_acme_fail(cert, "ACME: the account has no URL");
    return;
  }
  a->account_url = acme_keep(a, a->account_url, location);
  if (!a->account_url) {
    net_acme_fail(cert, "ACME: the account has no URL");
    return;
  }
  net_acme_new_order(cert);
}

// The new order: its URL, finalize URL and authorizations; the first authorization is fetched.
static void acme_on_order(NetCert* cert, const char* location, String body) {
  NetAcme* a = acme_of(cert);
  // location points into a buffer on net_acme_http's stack, so the order keeps its own copy for
  // later polls.
  a->order_url = location && location[0] ? acme_strdup(&a->order_alloc, location) : nullptr;
  a->finalize_url = member_string(a, body, "finalize", &a->order_alloc);
  String list, element;
  a->authorization_count = 0;
  if (json_scan_member(body, "authorizations", &list)) {
    u32 cursor = 0;
    while (a->authorization_count < ACME_MAX_AUTHORIZATIONS && json_scan_element(list, &cursor, &element)) {
      char* url = json_scan_string(element, &a->tick_alloc);
      if (url && strlen(url) <= kMaxUrl) a->authorizations[a->authorization_count++] = acme_strdup(&a->order_alloc, url);
    }
  }
  if (!a->order_url || !a->finalize_url || a->authorization_count == 0) {
    net_acme_fail(cert, "ACME: the order lacks its URL, finalize or authorizations");
    return;
  }
  a->current_authorization = 0;
  a->state = ACME_AUTHORIZATION;
  net_acme_sign_jws(cert, a->authorizations[0], nullptr);
}

// An authorization: valid moves on, pending while polling polls again, pending at first answers its
// http-01 challenge.
static void acme_on_authorization(NetCert* cert, u32 delay, String body) {
  NetAcme* a = acme_of(cert);
  char* st = member_string(a, body, "status", nullptr);
  if (!st) {
    net_acme_fail_order(cert, "ACME: the authorization failed");
    return;
  }
  if (strcmp(st, "valid") == 0) {
    acme_authorization_valid(cert);
    return;
  }
  // The state tells the two pending cases apart: in ACME_AUTHORIZATION_POLL the challenge has
  // already been answered, so only the poll count and the wait are left.
  if (strcmp(st, "pending") == 0 && a->state == ACME_AUTHORIZATION_POLL) {
    if (++a->poll_count > ACME_MAX_POLLS) {
      net_acme_fail_order(cert, "ACME: the authorization stayed pending");
      return;
    }
    acme_poll_later(a, a->authorizations[a->current_authorization], delay);
    return;
  }
  if (strcmp(st, "pending") == 0) {
    String challenges, ch, type;
    char *url = nullptr, *token = nullptr;
    if (json_scan_member(body, "challenges", &challenges)) {
      u32 cursor = 0;
      while (json_scan_element(challenges, &cursor, &ch)) {
        if (!json_scan_member(ch, "type", &type)) continue;
        char* t = json_scan_string(type, &a->tick_alloc);
        if (!t || strcmp(t, "http-01") != 0) continue;
        url = member_string(a, ch, "url", &a->order_alloc);
        token = member_string(a, ch, "token", &a->order_alloc);
        break;
      }
    }
    if (!url || !token) {
      net_acme_fail(cert, "ACME: no http-01 challenge offered");
      return;
    }
    if (!base64url_token(token)) {
      net_acme_fail(cert, "ACME: the challenge token is not base64url");
      return;
    }
    a->challenge_url = url;
    a->challenge_token = token;
    // The key authorization is the token, a dot and the 43-character thumbprint; n leaves out the
    // terminator, hence n + 1 below.
    u32 n = (u32)strlen(token) + 1 + (u32)strlen(a->thumbprint);
    a->key_authorization = (char*)a->order_alloc.alloc(a->order_alloc.ctx, n + 1, 1, 0);
    snprintf(a->key_authorization, n + 1, "%s.%s", token, a->thumbprint);
    a->state = ACME_CHALLENGE;
    // The empty object tells the CA to start validating. It may fetch the token straight away, so
    // the token and key authorization must be in place before this is sent.
    net_acme_sign_jws(cert, a->challenge_url, "{}");
    return;
  }
  net_acme_fail_order(cert, "ACME: the authorization failed");
}

// The finalized or polled order: a valid one names the certificate, a busy one is polled again.
static void acme_on_order_status(NetCert* cert, u32 delay, String body) {
  NetAcme* a = acme_of(cert);
  char* st = member_string(a, body, "status", nullptr);
  if (st && strcmp(st, "valid") == 0) {
    a->certificate_url = member_string(a, body, "certificate", &a->order_alloc);
    if (!a->certificate_url) {
      net_acme_fail(cert, "ACME: the valid order has no certificate URL");
      return;
    }
    a->state = ACME_CERTIFICATE;
    net_acme_sign_jws(cert, a->certificate_url, nullptr);
    return;
  }
  // The count goes up only for the busy states. Any other status, a missing one, or too many polls
  // falls through to the final failure.
  if (st && (!strcmp(st, "processing") || !strcmp(st, "ready") || !strcmp(st, "pending")) &&
      ++a->poll_count <= ACME_MAX_POLLS) {
    acme_poll_later(a, a->order_url, delay);
    return;
  }
  net_acme_fail_order(cert, "ACME: the order failed");
}

// The issued certificate: saved with its key, served, and its renewal scheduled.
static void acme_on_certificate(NetCert* cert, String body) {
  NetAcme* a = acme_of(cert);
  // The steps run in order and stop at the first failure: the key is written, then the chain, and
  // then both are read back and served.
  bool ok = net_acme_write_key(cert, "cert.key", a->cert_key) &&
            net_acme_write_file(cert, "cert.pem", body.value, body.len, false) && net_acme_load_cert(cert);
  // The key is on disk by now or the run has failed; either way the copy in memory is no longer
  // needed.
  crypto_wipe(a->cert_key, 32);
  if (!ok) {
    net_acme_fail(cert, "ACME: the issued certificate cannot be saved or served");
    return;
  }
  cert->acme_issued++;
  a->retry_delay = 0;
  a->last_url = nullptr;
  acme_responder_close(a);
  net_acme_schedule_renewal(cert, a->now, a->now_s);
}

// Takes one finished response and chooses the handler by the state set when the request was sent.
// Error statuses go to acme_on_error, except for the directory and the nonce, whose handlers
// report their own failures.
void net_acme_step(NetCert* cert, i32 status, const char* location, const char* retry_after, String body) {
  NetAcme* a = acme_of(cert);
  bool ok_status = status >= 200 && status <= 299;
  if (!ok_status && a->state != ACME_DIRECTORY && a->state != ACME_NONCE) {
    acme_on_error(cert, status, body);
    return;
  }
  a->bad_nonce_retries = 0;
  u32 delay = acme_retry_delay(retry_after);
  switch (a->state) {
    case ACME_DIRECTORY:
      acme_on_directory(cert, ok_status, body);
      return;
    case ACME_NONCE:
      acme_on_nonce(cert, ok_status);
      return;
    case ACME_ACCOUNT:
      acme_on_account(cert, location);
      return;
    case ACME_ORDER:
      acme_on_order(cert, location, body);
      return;
    case ACME_AUTHORIZATION:
    case ACME_AUTHORIZATION_POLL:
      acme_on_authorization(cert, delay, body);
      return;
    case ACME_CHALLENGE:
      // This answer only acknowledges the challenge; the outcome is read from the authorization,
      // first after one second. Each challenge starts with a fresh poll count.
      a->poll_count = 0;
      acme_poll_later(a, a->authorizations[a->current_authorization], 1);
      return;
    case ACME_FINALIZE:
    case ACME_ORDER_POLL:
      acme_on_order_status(cert, delay, body);
      return;
    case ACME_CERTIFICATE:
      acme_on_certificate(cert, body);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Start, tick, free

bool net_acme_account_key(NetCert* cert, u64 now_us, u64 now_s) {
  NetCertConfig* k = &cert->config;
  // The identifier goes into requests and the CSR: only a DNS name or an IP address.
  if (!acme_name_is_ip(k->name) && !acme_name_is_dns(k->name)) {
    net_cert_fail(cert, "ACME: the name is neither a DNS name nor an IP address");
    return false;
  }
  NetAcme* a = (NetAcme*)cert->allocator.alloc(cert->allocator.ctx, sizeof(NetAcme), 16, 1);
  cert->acme = a;
  a->request_start = os_http_request;
  a->now = now_us;
  a->now_s = now_s;
  a->long_arena = ARENA_CREATE(MB(1), KB(64));
  a->order_arena = ARENA_CREATE(MB(1), KB(64));
  // A tick holds one response body (the HTTP client takes up to 256 MiB) and texts decoded from it:
  // the reservation covers that, so a large answer is never an arena stop.
  a->tick_arena = ARENA_CREATE(GB(1), KB(64));
  arena_allocator(&a->long_alloc, a->long_arena);
  arena_allocator(&a->order_alloc, a->order_arena);
  arena_allocator(&a->tick_alloc, a->tick_arena);
  // The store folder holds private keys: owner only.
  os_make_dir_all(k->acme_store);
  chmod(k->acme_store, 0700);
  // A new key is accepted only once it is saved, since an unsaved one would be lost at the next
  // start along with its account.
  if (!net_acme_read_key(cert, "account.key", a->account_key)) {
    u8 pub[65];
    if (p256_keygen(&cert->rng, a->account_key, pub) != 1 || !net_acme_write_key(cert, "account.key", a->account_key)) {
      net_cert_fail(cert, "ACME: the account key cannot be saved");
      arena_reset(a->tick_arena);
      return false;
    }
  }
  p256_public_key(a->account_key, a->account_public);
  char x[48], y[48];
  // The public key is 65 bytes: a format byte, then 32 bytes of x and 32 of y, hence the offsets 1
  // and 33.
  net_acme_base64url(a->account_public + 1, 32, x);
  net_acme_base64url(a->account_public + 33, 32, y);
  // The thumbprint is the SHA-256 of exactly this text. The standard fixes the members in
  // alphabetical order without spaces, so reordering or formatting them would make the CA reject
  // every key authorization.
  snprintf(a->jwk, sizeof a->jwk, "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"%s\",\"y\":\"%s\"}", x, y);
  u8 digest[32];
  sha256(a->jwk, strlen(a->jwk), digest);
  net_acme_base64url(digest, 32, a->thumbprint);
  net_acme_load_cert(cert);
  net_acme_schedule_renewal(cert, now_us, now_s);
  arena_reset(a->tick_arena);
  return true;
}

// Advances the client by one tick and is meant to be called repeatedly. It starts at most one new
// piece of work when idle, or looks in on the running request.
void net_acme_http(NetCert* cert, u64 now_us, u64 now_s) {
  NetAcme* a = acme_of(cert);
  if (!a) return;
  a->now = now_us;
  a->now_s = now_s;
  // Everything the previous call put in tick memory ends here, including its response body and
  // decoded strings.
  arena_reset(a->tick_arena);
  // Runs before the state is looked at, so the CA is answered both while the client is idle
  // between polls and while a request is running.
  net_acme_http01_respond(cert, now_us);
  if (a->state == ACME_IDLE) {
    if (now_us < a->next_time) return;
    // Pointers are compared, not text. acme_poll_later stores the array's own pointer, whereas
    // net_acme_sign_jws stores a copy for other requests, so only a scheduled or interrupted poll
    // matches. The index test comes first because the index equals the count after the last
    // authorization.
    if (a->last_url && a->current_authorization < a->authorization_count &&
        a->last_url == a->authorizations[a->current_authorization]) {
      a->state = ACME_AUTHORIZATION_POLL;
      net_acme_sign_jws(cert, a->last_url, nullptr);
    } else if (a->last_url && a->last_url == a->order_url) {
      a->state = ACME_ORDER_POLL;
      net_acme_sign_jws(cert, a->last_url, nullptr);
    } else if (a->new_order_url) {
      a->state = ACME_NONCE;
      net_acme_request(cert, HTTP_HEAD, a->new_nonce_url);
    } else {
      a->state = ACME_DIRECTORY;
      net_acme_request(cert, HTTP_GET, cert->config.acme_directory);
    }
    return;
  }
  if (!a->request) return;
  u32 s = os_http_poll(a->request);
  if (s == HTTP_STATE_RUNNING) return;
  if (s != HTTP_STATE_DONE) {
    // Read before the release, since the request handle is gone afterwards.
    u32 error = os_http_error(a->request);
    os_http_release(a->request);
    a->request = nullptr;
    char msg[128];
    snprintf(msg, sizeof msg, "ACME: the CA cannot be reached (step %u, http error %u)", a->state, error);
    net_acme_fail(cert, msg);
    return;
  }
  i32 status = os_http_status(a->request);
  char nonce[160];
  // Stored before net_acme_step runs, because its handlers sign the next request with this nonce.
  // A response without the header leaves the previous value.
  if (os_http_header(a->request, "Replay-Nonce", nonce, sizeof nonce)) memcpy(a->nonce, nonce, sizeof nonce);
  char location[1024] = {0}, retry[32] = {0};
  bool has_location = os_http_header(a->request, "Location", location, sizeof location);
  bool has_retry = os_http_header(a->request, "Retry-After", retry, sizeof retry);
  ByteBuffer body = {};
  String text = {"", 0};
  if (os_http_take_body(a->request, &body, &a->tick_alloc)) {
    if (body.data) text = String{(const char*)body.data, body.size};
  } else {
    os_http_release(a->request);
  }
  // Cleared before net_acme_step, which usually starts the next request and stores it here;
  // clearing it later would lose that request.
  a->request = nullptr;
  net_acme_step(cert, status, has_location ? location : nullptr, has_retry ? retry : nullptr, text);
}

// Does nothing when there is no state, so a second call is harmless. A running request is
// cancelled before its release, and connections are closed before the arena holding their buffers
// goes.
void net_acme_free(NetCert* cert) {
  NetAcme* a = acme_of(cert);
  if (!a) return;
  if (a->request) {
    os_http_cancel(a->request);
    os_http_release(a->request);
  }
  acme_responder_close(a);
  crypto_wipe(a->account_key, 32);
  crypto_wipe(a->cert_key, 32);
  arena_destroy(a->long_arena);
  arena_destroy(a->order_arena);
  arena_destroy(a->tick_arena);
  // The wipe comes after the arenas are destroyed, because their handles are fields of this
  // struct.
  crypto_wipe(a, sizeof *a);
  cert->allocator.free(cert->allocator.ctx, a);
  cert->acme = nullptr;
}
