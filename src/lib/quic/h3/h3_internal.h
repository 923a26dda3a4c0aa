#pragma once
// Shared helpers of the HTTP/3 session's source files.
#include "lib/quic/h3/h3.h"

void* h3_alloc(H3Session* s, u64 size);
void h3_free_mem(H3Session* s, void* p);
int h3_buffer_append(H3Session* s, u8** buf, u32* len, u32* cap, const u8* data, u32 n);
// Reads the session id of a WebTransport stream's preface and decides its fate (results of
// h3_session_on_stream_data).
u32 h3_wt_stream_preface(H3Session* s, H3Stream* st, u32* fin);
