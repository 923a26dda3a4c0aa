/*
 * Reduces the custom content of a table's pieces to one order-independent number, then to the
 * short text that names the bundle. tt_net_bundle_id drives this: an id already held by the net
 * wins; otherwise the pieces are hashed by way of content_name, and a non-zero hash leads on to
 * the slug and the id. Nothing is kept between calls, and results go into the caller's buffers.
 */
#include "tabletop/rooms/tt_room_content.h"

#include "engine/ecs/ecs.h"
#include "lib/base/base_format.h"
#include "tabletop/tt_custom_decks.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"
#include "tabletop/tt_pieces.h"
#include "tabletop/tt_toolbox.h"

#include <string.h>

u64 tt_net_table_hash_fold(const u64* hashes, u32 count) {
  u64 sum = 0, x = 0;
  bool any = false;
  for (u32 i = 0; i < count; ++i) {
    u64 c = hashes[i];
    if (!c) continue;
    any = true;
    // Sum and xor both ignore order, and the sum simply wraps at 64 bits. Two equal hashes cancel
    // out in x, but the sum still counts them.
    sum += c * 0x9E3779B97F4A7C15ull;
    x ^= c;
  }
  if (!any) return 0;
  u64 b = (sum >> 7) ^ (sum << 13);
  u64 r = b ^ x;
  return r ? r : 1;
}

// The name of a piece's custom content, or null for a standard piece.
static const char* content_name(const TablePiece* p, const TtNetContentStores* stores) {
  if (stores && stores->toolbox && p->toolbox_idx >= 0 && (u32)p->toolbox_idx < stores->toolbox->item_count)
    return stores->toolbox->items[p->toolbox_idx].name.value;
  if ((p->custom_kind == 1 || p->custom_kind == 2) && p->asset_hash.value[0]) return p->asset_hash.value;
  // custom_deck counts from 1: deck 1 is decks[0], and 0 means no deck.
  if (stores && stores->decks && p->custom_deck > 0 && p->custom_deck <= stores->decks->count)
    return stores->decks->decks[p->custom_deck - 1].name.value;
  if (p->is_terrain) {
    const char* id = p->catalog_id.value;
    // At least two characters must follow the prefix: "tile-ab" counts as custom content, "tile-a"
    // does not.
    if (strlen(id) > 6 && strncmp(id, "tile-", 5) == 0) return id;
  }
  return nullptr;
}

u64 tt_net_table_hash(EcsWorld* world, EcsQuery* pieces, const TtNetContentStores* stores) {
  if (!world || !pieces) return 0;
  const u64 piece_id = tt_table_piece_id(world);
  u64 sum = 0, x = 0;
  bool any = false;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it)) {
    for (i32 r = 0; r < it.count; ++r) {
      const TablePiece* p = (const TablePiece*)ecs_get(world, it.entities[r], piece_id);
      if (!p) continue;
      u64 c = tt_net_catalog_hash(content_name(p, stores));
      if (!c) continue;
      any = true;
      sum += c * 0x9E3779B97F4A7C15ull;
      x ^= c;
    }
  }
  if (!any) return 0;
  // The same mix as in tt_net_table_hash_fold; changing one alone makes the two disagree about the
  // same content.
  u64 b = (sum >> 7) ^ (sum << 13);
  u64 result = b ^ x;
  // A mix that happens to give 0 becomes 1, since tt_net_bundle_id takes 0 to mean "none".
  return result ? result : 1;
}

void tt_net_bundle_slug(const char* name, char out[33]) {
  u32 n = 0;
  for (const char* s = name ? name : ""; *s && n < 32; ++s) {
    char ch = *s;
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_';
    // "My  Deck!" gives "My-Deck": the second space finds a '-' before it and the '!' is dropped.
    if (keep) {
      out[n++] = ch;
    } else if (ch == ' ' && n > 0 && out[n - 1] != '-') {
      out[n++] = '-';
    }
  }
  out[n] = 0;
  if (n == 0) memcpy(out, "custom", 7);
}

static void set_text(String128Bytes* out, const char* text) {
  u32 n = (u32)strlen(text);
  if (n > 127) n = 127;
  memset(out->value, 0, sizeof(out->value));
  memcpy(out->value, text, n);
  out->len = n;
}

void tt_net_bundle_id(String128Bytes* out, const TtNet* net, EcsWorld* world, EcsQuery* pieces,
                      const TtNetContentStores* stores) {
  if (net && net->bundle_id.len && net->bundle_id.value[0]) {
    *out = net->bundle_id;
    return;
  }
  u64 h = tt_net_table_hash(world, pieces, stores);
  if (!h) {
    set_text(out, "none");
    return;
  }
  bool package = stores && stores->package_name && stores->package_name[0] && stores->package_id &&
                 strlen(stores->package_id) == 16;
  char slug[33];
  tt_net_bundle_slug(package ? stores->package_name : nullptr, slug);
  char id[17];
  if (package) {
    // The 17th byte is the terminator, which the length check above has established.
    memcpy(id, stores->package_id, 17);
  } else {
    static const char hex[] = "0123456789abcdef";
    // Highest four bits first, with leading zeros kept, so the id has 16 digits whatever the hash.
    for (u32 i = 0; i < 16; ++i) id[i] = hex[(h >> (60 - 4 * i)) & 15];
    id[16] = 0;
  }
  char text[160];
  format_textf(text, sizeof(text), "local:%:%", slug, id);
  set_text(out, text);
}
