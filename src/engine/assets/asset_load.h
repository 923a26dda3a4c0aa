// The load pipeline: once per frame every lane runs the load step, in which the lanes together
// take entries from the load queue, read their files (or fetch them over HTTP), decompress them,
// check and validate their blobs and request their dependencies; then one lane runs the commit,
// which makes assets ready, calls their ready callbacks and finishes those that waited for
// dependencies. Local reads finish inside the step; only HTTP requests outlive a frame.
#pragma once

#include "engine/assets/asset_system.h"

// ---------------------------------------------------------------------------------------------
// Constants

// Results a lane's array starts with (it doubles).
static constexpr u32 ASSET_LANE_RESULTS = 64;
// How long a lane with running file reads waits before its next pass.
static constexpr u64 ASSET_READ_WAIT_US = 100;
#define ASSET_ZSTD_SUFFIX ".zst"

// ---------------------------------------------------------------------------------------------
// Per frame

// The load step of one lane; every lane of the group calls it in the same frame.
void asset_load_step(AssetSystem* system, u32 lane);
// After every lane left the load step: commits the results of `lane_count` lanes.
void asset_commit(AssetSystem* system, u32 lane_count);

// ---------------------------------------------------------------------------------------------
// Pieces (also used by tests)

// Checks a blob's header (size, magic, version, asset_size) and validates it; logs and returns
// false when refused. `path` names it in messages.
bool asset_header_check(const char* path, const void* bytes, u64 length);
// Whether a fetched file may be written back under this name: it must lie under "cooked/", and
// hold no ".." component, no absolute or drive form and no NUL byte.
bool asset_write_back_path_ok(const char* name, u32 len);
// Pushes (priority, handle) onto the load queue. Caller holds the lock.
void asset_queue_push(AssetSystem* system, i32 priority, u64 handle);
// Pops the next live, queued entry whose priority matches its item; 0 when the queue runs dry.
// Caller holds the lock.
u64 asset_queue_pop(AssetSystem* system);
