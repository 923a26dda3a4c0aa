// The text by which a hosted room names its table's content, so that joining players can tell
// which bundle they need: a bundle id the room already has, "none" for a table of standard pieces,
// or "local:<slug>:<id>" for custom content (the id of the package the table came from, else the
// table hash). The table hash sums the custom content names of the pieces and does not depend on
// their order.
#pragma once

#include "lib/base/base_string.h"
#include "lib/base/base_types.h"

struct EcsWorld;
struct EcsQuery;
struct TtNet;
struct TtToolbox;
struct TtCustomDecks;

// Where the pieces' custom content is named, and the package the table was last imported from.
struct TtNetContentStores {
  const TtToolbox* toolbox;       // may be null
  const TtCustomDecks* decks;     // may be null
  const char* package_name;       // the .ttgame package's name; null or empty: none
  const char* package_id;         // its 16-character id (SHA-256 prefix); used only with a name
};

// Folds the content hashes of a table (0 entries are no content): 0 when every hash is 0,
// otherwise a non-zero value the order of the hashes does not change.
u64 tt_net_table_hash_fold(const u64* hashes, u32 count);
// The hash of the custom content on the table (toolbox items, custom images, custom decks, tiles);
// 0 when the table has none. `pieces` iterates TablePiece.
u64 tt_net_table_hash(EcsWorld* world, EcsQuery* pieces, const TtNetContentStores* stores);
// The slug of a package name: letters, digits, '-', '.', '_' kept, a space becomes '-' (not first,
// not after '-'), the rest dropped, at most 32 characters; "custom" when empty or null.
void tt_net_bundle_slug(const char* name, char out[33]);
// The table's bundle id: the room's own when net holds one, else "none" or "local:%:%".
void tt_net_bundle_id(String128Bytes* out, const TtNet* net, EcsWorld* world, EcsQuery* pieces,
                      const TtNetContentStores* stores);
