// Operations the two handshake roles share; not for users of the connection.
#pragma once

#include "lib/net/dtls/dtls.h"
#include "lib/net/tls13/tls13.h"

// The ServerHello random of a HelloRetryRequest (SHA-256 of "HelloRetryRequest").
extern const u8 kDtlsHrrRandom[32];
// "DOWNGRD": the first 7 of the last 8 bytes of a server random that signals a downgrade.
extern const u8 kDtlsDowngrade[7];

void dtls_sha256_start(Sha256Ctx* ctx);
// Makes the P-256 key pair once; fails the connection when that fails.
int dtls_make_p256(DtlsConn* conn);
int dtls_key_agree(DtlsConn* conn, u16 group, const u8* peer, u32 length, u8 out[32]);
int dtls_verify_peer_signature(DtlsConn* conn, WireReader* r, const u8 digest[32]);
int dtls12_read_certificate(DtlsConn* conn, const u8* body, u32 length);
int dtls13_read_certificate(DtlsConn* conn, const u8* body, u32 length);
int dtls12_write_certificate(DtlsConn* conn);
int dtls13_write_certificate(DtlsConn* conn);
// CertificateVerify of the own side over the transcript hash (DTLS 1.3: its signed digest).
int dtls_write_certificate_verify(DtlsConn* conn, u64 epoch, const u8 hash[32]);
// DTLS 1.3 Certificate and CertificateVerify of the own side, the latter over the transcript
// hash after the former; 0 when the flight could not take them.
int dtls13_write_certificate_and_verify(DtlsConn* conn);
// DTLS 1.3 Finished of the own side (its handshake traffic secret) over the transcript so far.
int dtls13_write_finished(DtlsConn* conn, const u8 traffic_secret[32]);
// DTLS 1.2 ChangeCipherSpec, then the own side's Finished over the transcript so far.
int dtls12_write_change_and_finished(DtlsConn* conn, int client);
// Whether a peer's Finished body verifies against the transcript hash `before` it (DTLS 1.2:
// `client` names the peer's side; DTLS 1.3: the peer's handshake traffic secret).
int dtls12_finished_verifies(const DtlsConn* conn, int client, const u8 before[32], const u8* body, u32 length);
int dtls13_finished_verifies(const u8 traffic_secret[32], const u8 before[32], const u8* body, u32 length);
void dtls_client_hello_write(DtlsConn* conn, u64 now);
// The server states; 0 when the message is not one of theirs.
int dtls_server_message(DtlsConn* conn, u8 type, u16 message_seq, const u8* body, u32 length, const u8 before[32],
                        u64 now);
