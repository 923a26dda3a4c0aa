// The .qxt text format: a line-based text form of a reflected struct ("type", "version", "---",
// then one line per field in declaration order, nested values indented below their field).
// Reading produces a finished cooked blob of the type; writing turns a blob's root struct into text.
#pragma once

#include "lib/base/base_format.h"
#include "lib/base/base_types.h"
#include "lib/formats/formats_types.h"

struct Allocator;

enum : u32 {
  QXTEXT_MAX_DEPTH = 64,     // nested structs a document may open
  QXTEXT_TOKEN_CHARS = 63,   // characters of a token that are looked at
};

// Appends the whole document for a blob's root struct (arrays, strings and references are
// blob-relative).
void qxtext_write(StringBuilder* sb, const TypeInfo* type, const void* instance, u32 version);
// Appends one quoted string: between double quotes, or backquotes when the text holds a double quote.
void qxtext_write_string(StringBuilder* sb, const char* text, u32 len);

// Reads a document into a finished blob of `type` (which begins with a BlobAssetHeader), allocated
// from the allocator, with its size in *out_size; null when the document cannot be read. Scratch
// memory comes from the calling lane's temporary arena and is released before returning.
void* qxtext_parse_to_blob(String text, const TypeInfo* type, u32* out_size, Allocator* alloc);
