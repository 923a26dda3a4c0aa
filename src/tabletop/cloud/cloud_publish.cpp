// Publishing the table as a versioned game: the form's actions, the publication records, the
// version body, the upload of assets the service is missing and the create → version → update
// sequence.
#include "tabletop/cloud/cloud_internal.h"

#include "lib/base/base_memory.h"
#include "os/core/os_log.h"
#include "os/http/os_http.h"

#include <string.h>

// The modulo keeps any value inside the table. The text does double duty: it labels the panel
// button and tt_publish_submit writes it into the publication record, so changing a word here also
// changes what the service receives.
const char* tt_publish_visibility_text(u32 visibility) {
  static const char* texts[3] = {"unlisted", "private", "public"};
  return texts[visibility % 3];
}

// Used for the button, the review sentence and the "license" field of both publication records.
// The order fixes what each stored number means, and the panel cycles with the same count of 4.
const char* tt_publish_licence_text(u32 licence) {
  static const char* texts[4] = {"All rights reserved", "CC0", "CC-BY", "Remix allowed"};
  return texts[licence % 4];
}

// The order must match tt_publish_bump_version, where 2 raises the major part, 1 the minor part
// and anything else the patch part.
const char* tt_publish_bump_text(u32 bump) {
  static const char* texts[3] = {"Patch", "Minor", "Major"};
  return texts[bump % 3];
}

// Only moves the panel to its confirmation page; no request is sent yet. The description may stay
// empty, while an empty title, slug or changelog keeps the form open with a toast.
bool tt_publish_review(TtCloudState* state) {
  if (!state->title[0] || !state->slug[0] || !state->changelog[0]) {
    tt_cloud_toast(state, "Enter a title, slug and changelog");
    return false;
  }
  state->publish_review = 1;
  return true;
}

// Starts the request chain by asking for the user's own games, because tt_publish_submit has to
// know whether the slug already belongs to one of them. Does nothing while another request is
// pending or before the identity keys are loaded.
void tt_publish_confirm(TtCloudState* state) {
  if (state->pending || !state->identity_ready) return;
  // The arena holds everything one publication keeps between responses: both records, the version
  // body, the missing list and the hash being uploaded. The reset invalidates them all, which is
  // why the missing pointer is cleared below and why this must not run in the middle of a
  // publication.
  arena_reset(state->publish_arena);
  state->publish_review = 0;
  state->missing = nullptr;
  state->missing_index = 0;
  tt_cloud_request_json(state, TT_CLOUD_MY_GAMES, "games/mine", HTTP_GET, nullptr, 0);
}

// Closes the panel and leaves the review page, so the next opening starts at the form. The typed
// fields keep their contents, and a request chain already running is not touched.
void tt_publish_cancel(TtCloudState* state) {
  state->publish_panel_open = 0;
  state->publish_review = 0;
}

// Draws one of two pages each time it is called: the editable form, or the review sentence with
// its confirm button. The review page offers no fields, so what the sentence shows is what the
// form last held.
void tt_publish_panel(TtCloudState* state, const TtCloudUi* ui) {
  if (!state->publish_panel_open) return;
  if (!state->publish_review) {
    ui->text_field(ui->user, "Game slug", state->slug, sizeof state->slug);
    ui->text_field(ui->user, "Description", state->description, sizeof state->description);
    ui->text_field(ui->user, "Changelog", state->changelog, sizeof state->changelog);
    // A click steps to the next choice and wraps round, e.g. 0, 1, 2, 0. The licence and bump
    // buttons below work the same way with their own counts.
    if (ui->button(ui->user, "CloudVisibility", tt_publish_visibility_text(state->visibility), false))
      state->visibility = (state->visibility + 1) % 3;
    if (ui->button(ui->user, "CloudLicense", tt_publish_licence_text(state->licence), false))
      state->licence = (state->licence + 1) % 4;
    if (ui->button(ui->user, "CloudBump", tt_publish_bump_text(state->bump), false)) state->bump = (state->bump + 1) % 3;
    if (ui->button(ui->user, "CloudReview", "Review publication", false)) tt_publish_review(state);
  } else {
    TtBuf summary;
    tt_buf_init(&summary, state->scratch, 512);
    tt_buf_cstr(&summary, "Publish ");
    tt_buf_cstr(&summary, state->title);
    tt_buf_cstr(&summary, " as ");
    tt_buf_cstr(&summary, tt_publish_visibility_text(state->visibility));
    tt_buf_cstr(&summary, " under ");
    tt_buf_cstr(&summary, tt_publish_licence_text(state->licence));
    tt_buf_cstr(&summary, "?");
    // The text is skipped when the buffer could not be allocated, but the confirm button is still
    // drawn.
    if (summary.data) ui->text(ui->user, summary.data, 14);
    if (ui->button(ui->user, "CloudConfirm", "Confirm publish", true)) tt_publish_confirm(state);
  }
  if (ui->button(ui->user, "CloudCancel", "Cancel", false)) tt_publish_cancel(state);
}

// Builds the JSON used both to create a game and to update it; the two differ only in the
// visibility passed in. Slug, title and licence are escaped, whereas visibility is copied raw
// between quotes and so must be one of the fixed words. The result comes from the allocator's
// arena and may be null, which tt_publish_submit checks before using it.
char* tt_publish_write_meta(TtCloudState* state, const char* visibility, Allocator* allocator) {
  TtBuf b;
  tt_buf_init(&b, allocator_get_arena(allocator), 512);
  tt_buf_cstr(&b, "{\"slug\":");
  tt_buf_json_string(&b, state->slug, (u32)strlen(state->slug));
  tt_buf_cstr(&b, ",\"title\":");
  tt_buf_json_string(&b, state->title, (u32)strlen(state->title));
  tt_buf_cstr(&b, ",\"visibility\":\"");
  tt_buf_cstr(&b, visibility);
  tt_buf_cstr(&b, "\",\"license\":");
  const char* licence = tt_publish_licence_text(state->licence);
  tt_buf_json_string(&b, licence, (u32)strlen(licence));
  tt_buf_cstr(&b, "}");
  return b.data;
}

// Accepts exactly three decimal numbers separated by dots, so "1.4.2" gives {1, 4, 2} while "1.4"
// and "1.4.2-beta" fail. Parts before the faulty one may already have been written to out when it
// returns false, so the caller must then drop the array.
bool tt_publish_parse_semver(const char* text, u32 out[3]) {
  const char* p = text;
  for (u32 part = 0; part < 3; part++) {
    if (*p < '0' || *p > '9') return false;
    u64 value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (u64)(*p++ - '0');
      // Checking after each digit keeps value within 32 bits before the next multiplication, so
      // the 64-bit sum cannot overflow however long the number is. 4294967295 passes and
      // 4294967296 is refused.
      if (value > 0xFFFFFFFFull) return false;
    }
    out[part] = (u32)value;
    if (part < 2 && *p++ != '.') return false;
  }
  return *p == 0;
}

// Raising one part resets the parts to its right: from 1.4.2, bump 2 gives 2.0.0, bump 1 gives
// 1.5.0 and bump 0 gives 1.4.3.
void tt_publish_bump_version(u32 version[3], u32 bump) {
  if (bump == 2) {
    version[0]++;
    version[1] = version[2] = 0;
  } else if (bump == 1) {
    version[1]++;
    version[2] = 0;
  } else {
    version[2]++;
  }
}

// Takes the list of the user's games, decides between a new game and a new version, and builds
// every body the later steps send. Nothing has been changed on the service at this point, so each
// early return simply ends the publication.
void tt_publish_submit(TtCloudState* state, const TtCloudJson* response) {
  Arena* arena = state->publish_arena;
  Allocator a = tt_cloud_allocator(arena);
  // Copied so that the final link uses the slug as it was on submission, even if the field is
  // edited while requests are running.
  state->publish_slug = tt_cloud_strdup(arena, state->slug, (u32)strlen(state->slug));
  // An id left over from an earlier publication would make create_or_version add a version to the
  // wrong game when the slug is not found below.
  tt_cloud_wipe_string256(&state->game_id);
  // A new game is created as private and receives the chosen visibility only from final_record,
  // which is sent once the version exists.
  state->create_record = tt_publish_write_meta(state, "private", &a);
  state->final_record = tt_publish_write_meta(state, tt_publish_visibility_text(state->visibility), &a);
  // The starting version for a new game, and also for a listed game that has no version yet;
  // neither is bumped.
  u32 version[3] = {1, 0, 0};
  const TtCloudJson* games = tt_cloud_json_get(response, "games");
  if (games && games->kind == TT_CLOUD_JSON_ARRAY) {
    for (u32 i = 0; i < games->count; i++) {
      const TtCloudJson* game = &games->items[i];
      if (strcmp(tt_cloud_json_cstr(game, "slug"), state->slug) != 0) continue;
      String id = tt_cloud_json_string(game, "id");
      tt_cloud_string256(&state->game_id, id.value, id.len);
      const char* semver = tt_cloud_json_cstr(game, "semver");
      if (semver[0]) {
        // Without a readable current version the next number cannot be worked out, so the
        // publication stops instead of falling back to 1.0.0.
        if (!tt_publish_parse_semver(semver, version)) {
          tt_cloud_toast(state, "Unsupported current version");
          return;
        }
        tt_publish_bump_version(version, state->bump);
      }
      break;
    }
  }
  u32 count = state->game.asset_count ? state->game.asset_count(state->game.user) : 0;
  // Scripts, kind 2, travel as text inside the version body and are not uploaded, so they do not
  // count towards the asset limit.
  u32 non_script = 0;
  for (u32 i = 0; i < count; i++) {
    TtCloudAsset asset = {};
    if (state->game.asset_get(state->game.user, i, &asset) && asset.kind != 2) non_script++;
  }
  if (non_script > TT_CLOUD_MAX_ASSETS) {
    tt_cloud_toast(state, "A version supports up to 64 assets");
    return;
  }
  u32 table_len = 0;
  char* table = state->game.table_write_json ? state->game.table_write_json(state->game.user, &a, &table_len) : nullptr;
  if (!table) {
    LOG_WARN(TT_CLOUD_LOG, "cloud: the table document could not be written; nothing published");
    return;
  }
  TtBuf files, scripts, hashes, body;
  tt_buf_init(&files, arena, 4096);
  tt_buf_init(&scripts, arena, 4096);
  tt_buf_init(&hashes, arena, 4096);
  // Separate flags are needed because scripts and other assets are interleaved in the game's list
  // but go to different JSON objects, each with its own commas.
  bool first_file = true, first_script = true;
  for (u32 i = 0; i < count; i++) {
    TtCloudAsset asset = {};
    if (!state->game.asset_get(state->game.user, i, &asset)) continue;
    // A script becomes a name and source pair, e.g. "setup":"...", and skips the file and hash
    // lists below.
    if (asset.kind == 2) {
      if (!first_script) tt_buf_cstr(&scripts, ",");
      first_script = false;
      tt_buf_json_string(&scripts, asset.name, (u32)strlen(asset.name));
      tt_buf_cstr(&scripts, ":");
      tt_buf_json_string(&scripts, (const char*)asset.data, asset.size);
      continue;
    }
    if (!first_file) {
      tt_buf_cstr(&files, ",");
      tt_buf_cstr(&hashes, ",");
    }
    first_file = false;
    // Each file is keyed by its hash and described by kind and name, e.g.
    // "abc":{"kind":1,"name":"board"}. The same hash goes to the hash list, which serves the
    // body's "assets" array and the prepare request.
    tt_buf_json_string(&files, asset.hash, (u32)strlen(asset.hash));
    tt_buf_cstr(&files, ":{\"kind\":");
    tt_buf_u32(&files, asset.kind);
    tt_buf_cstr(&files, ",\"name\":");
    tt_buf_json_string(&files, asset.name, (u32)strlen(asset.name));
    tt_buf_cstr(&files, "}");
    tt_buf_json_string(&hashes, asset.hash, (u32)strlen(asset.hash));
  }
  tt_buf_init(&body, arena, table_len + files.len + scripts.len + hashes.len + 4096);
  tt_buf_cstr(&body, "{\"semver\":\"");
  for (u32 i = 0; i < 3; i++) {
    if (i) tt_buf_cstr(&body, ".");
    tt_buf_u32(&body, version[i]);
  }
  tt_buf_cstr(&body, "\",\"manifest\":{\"description\":");
  tt_buf_json_string(&body, state->description, (u32)strlen(state->description));
  tt_buf_cstr(&body, ",\"files\":{");
  tt_buf_bytes(&body, files.data, files.len);
  // The two braces close "files" and "manifest"; the table document then follows as raw JSON, so
  // table_write_json has to deliver one complete value.
  tt_buf_cstr(&body, "}},\"table\":");
  tt_buf_bytes(&body, table, table_len);
  tt_buf_cstr(&body, ",\"scripts\":{");
  tt_buf_bytes(&body, scripts.data, scripts.len);
  tt_buf_cstr(&body, "},\"assets\":[");
  tt_buf_bytes(&body, hashes.data, hashes.len);
  tt_buf_cstr(&body, "],\"changelog\":");
  tt_buf_json_string(&body, state->changelog, (u32)strlen(state->changelog));
  tt_buf_cstr(&body, "}");
  // One check after all the writing covers every buffer, since null data marks a failed one.
  // Nothing is stored or sent from a partial body.
  if (!body.data || !files.data || !scripts.data || !hashes.data || !state->create_record || !state->final_record) {
    LOG_ERROR(TT_CLOUD_LOG, "cloud: out of memory building the publication");
    return;
  }
  // The body is kept until all missing assets are uploaded and the game has an id. Its length is
  // stored with it, so sending it needs no new measurement.
  state->version_body = body.data;
  state->version_body_len = body.len;
  TtBuf check;
  // The wrapper adds 13 characters to the hash list, which the 32 spare bytes cover along with a
  // terminator.
  tt_buf_init(&check, arena, hashes.len + 32);
  tt_buf_cstr(&check, "{\"hashes\":[");
  tt_buf_bytes(&check, hashes.data, hashes.len);
  tt_buf_cstr(&check, "]}");
  if (check.data)
    tt_cloud_request_json(state, TT_CLOUD_ASSETS_PREPARE, "sandbox-assets/prepare", HTTP_POST, check.data, check.len);
}

// Runs once for a known game and twice for a new one: without an id it creates the game, and the
// handler calls it again with the id from that response to post the stored version body.
static void create_or_version(TtCloudState* state) {
  if (state->game_id.len) {
    TtBuf path;
    tt_buf_init(&path, state->scratch, 128);
    tt_buf_cstr(&path, "games/");
    tt_buf_url(&path, state->game_id.value);
    tt_buf_cstr(&path, "/versions");
    if (path.data)
      tt_cloud_request_json(state, TT_CLOUD_VERSION_CREATE, path.data, HTTP_POST, state->version_body,
                            state->version_body_len);
  } else {
    tt_cloud_request_json(state, TT_CLOUD_GAME_CREATE, "games", HTTP_POST, state->create_record,
                          (u32)strlen(state->create_record));
  }
}

// Handles one missing asset per call; the response to each upload calls it again. With two hashes
// missing, the calls upload index 0, then index 1, and the third finds 2 >= 2 and moves on. An
// empty list goes straight to creating the game or version.
void tt_publish_upload_assets(TtCloudState* state) {
  const TtCloudJson* missing = state->missing;
  if (!missing) return;
  if (state->missing_index >= missing->count) {
    create_or_version(state);
    return;
  }
  // The index moves on before the upload starts, so the call made from the response picks the next
  // entry.
  const TtCloudJson* entry = &missing->items[state->missing_index++];
  if (entry->kind != TT_CLOUD_JSON_STRING) return;
  u32 count = state->game.asset_count ? state->game.asset_count(state->game.user) : 0;
  TtCloudAsset asset = {};
  bool found = false;
  // The asset is looked up afresh by hash because the game's list may have changed since the
  // prepare request. The loop stops at the match, so asset still holds that entry afterwards.
  for (u32 i = 0; i < count && !found; i++)
    found = state->game.asset_get(state->game.user, i, &asset) && asset.kind != 2 && strcmp(asset.hash, entry->text) == 0;
  if (!found) {
    tt_cloud_toast(state, "Local asset changed during publication");
    return;
  }
  TtBuf name;
  tt_buf_init(&name, state->scratch, 128);
  tt_buf_cstr(&name, asset.name);
  // A name without a dot gets an extension from the first data byte: 0x89 opens a PNG and 0xFF a
  // JPEG, and anything else is named .webp. The size test comes first so that data[0] exists.
  if (asset.size > 4 && !strchr(asset.name, '.'))
    tt_buf_cstr(&name, asset.data[0] == 0x89 ? ".png" : asset.data[0] == 0xFF ? ".jpg" : ".webp");
  TtBuf url;
  tt_buf_init(&url, state->scratch, 256);
  tt_buf_cstr(&url, state->api_base);
  tt_buf_cstr(&url, "/v1/sandbox-assets/upload?name=");
  tt_buf_url(&url, name.data);
  // Remembered so that the response's sha256 can be compared with the hash that was asked for.
  state->uploading_hash = tt_cloud_strdup(state->publish_arena, entry->text, entry->len);
  if (url.data)
    tt_cloud_auth_headers(state, TT_CLOUD_ASSET_UPLOAD, HTTP_POST, url.data, "application/octet-stream", asset.data,
                          asset.size, state->access_token[0] != 0);
}

// Drives the publication, each response starting the next request: own games, prepare, one upload
// per missing asset, game creation if there is no id, version creation, then the update. A case
// that returns without a new request ends the chain there.
void tt_publish_handle(TtCloudState* state, u32 kind, const TtCloudJson* root) {
  switch (kind) {
    case TT_CLOUD_MY_GAMES: tt_publish_submit(state, root); break;
    case TT_CLOUD_ASSETS_PREPARE: {
      const TtCloudJson* missing = tt_cloud_json_get(root, "missing");
      if (!missing || missing->kind != TT_CLOUD_JSON_ARRAY) return;
      // The response lives in the per-frame arena: keep a copy for the uploads to come.
      TtCloudJson* copy = (TtCloudJson*)arena_alloc(state->publish_arena, sizeof(TtCloudJson), 16, 1);
      if (!copy) return;
      copy->kind = TT_CLOUD_JSON_ARRAY;
      // The extra 16 bytes keep the request above zero when nothing is missing, so an empty list
      // is not mistaken for a failed allocation.
      copy->items = (TtCloudJson*)arena_alloc(state->publish_arena, (u64)missing->count * sizeof(TtCloudJson) + 16, 16, 1);
      if (!copy->items) return;
      for (u32 i = 0; i < missing->count; i++) {
        const TtCloudJson* e = &missing->items[i];
        copy->items[i].kind = e->kind;
        if (e->kind == TT_CLOUD_JSON_STRING) {
          copy->items[i].text = tt_cloud_strdup(state->publish_arena, e->text, e->len);
          copy->items[i].len = e->len;
          if (!copy->items[i].text) return;
        }
      }
      // The list is attached to the state only after every string has been copied. If a copy
      // fails, missing stays null as tt_publish_confirm left it, and no upload begins.
      copy->count = missing->count;
      state->missing = copy;
      state->missing_index = 0;
      tt_publish_upload_assets(state);
      break;
    }
    case TT_CLOUD_ASSET_UPLOAD:
      // The service reports the hash of what it received. A difference stops the chain before a
      // version can refer to that asset.
      if (!state->uploading_hash || strcmp(tt_cloud_json_cstr(root, "sha256"), state->uploading_hash) != 0) {
        tt_cloud_toast(state, "Asset hash mismatch");
        return;
      }
      tt_publish_upload_assets(state);
      break;
    // The new game's id is stored first, because create_or_version chooses the version request by
    // its presence. A response without an id ends the publication here.
    case TT_CLOUD_GAME_CREATE: {
      String id = tt_cloud_json_string(root, "id");
      tt_cloud_string256(&state->game_id, id.value, id.len);
      if (id.len) create_or_version(state);
      break;
    }
    // The version now exists, so the update can apply the visibility the user chose, along with
    // title, slug and licence.
    case TT_CLOUD_VERSION_CREATE: {
      TtBuf path;
      tt_buf_init(&path, state->scratch, 128);
      tt_buf_cstr(&path, "games/");
      tt_buf_url(&path, state->game_id.value);
      if (path.data)
        tt_cloud_request_json(state, TT_CLOUD_GAME_UPDATE, path.data, HTTP_PATCH, state->final_record,
                              (u32)strlen(state->final_record));
      break;
    }
    case TT_CLOUD_GAME_UPDATE: {
      // The link points to the configured site, or to the API base when no site is set.
      const char* site = state->site_url && state->site_url[0] ? state->site_url : state->api_base;
      TtBuf link;
      tt_buf_init(&link, state->scratch, 256);
      tt_buf_cstr(&link, site);
      tt_buf_cstr(&link, "/g/");
      tt_buf_cstr(&link, state->publish_slug);
      if (link.data) {
        // Longer links are cut to 511 bytes, which puts the terminator at index 511 at the latest;
        // the destination therefore needs room for 512 bytes.
        u32 n = link.len > 511 ? 511 : link.len;
        memcpy(state->published_link.value, link.data, n);
        state->published_link.value[n] = 0;
        state->published_link.len = n;
      }
      state->publish_panel_open = 0;
      tt_cloud_toast(state, "Game published");
      break;
    }
    default: break;
  }
}
