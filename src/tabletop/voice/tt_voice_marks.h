// Who is speaking, at the players' cursors: two pulsing green rings on the cloth under each
// speaking player's cursor (gizmos) and a floating "SPEAKING" tag above its name tag (UI kit).
// Both follow the cursors of this machine's netcode world (a client's own world, the host's server
// world) and draw nothing offline, without a netcode runtime or for a removed player's cursor.
#pragma once

#include "lib/base/base_types.h"

struct Camera;
struct EcsQuery;
struct EcsWorld;
struct GizmoSystem;
struct TtNet;
struct TtUiKit;
struct TtVoiceState;
struct TtNetCursor;

// The rings for every cursor of `cursors` (iterating NetGhost and TtNetCursor) whose seat is
// speaking (`tt_voice_seat_speaking`), pulsing with the voice clock.
void tt_voice_speaking_rings(GizmoSystem* gizmos, const TtNet* net, const TtVoiceState* voice, EcsQuery* cursors);
// The same for a list of cursors: a guest's ghosts carry no cursor component, its cursors come from
// the netcode's mirror (`tt_room_cursors`).
void tt_voice_speaking_rings_list(GizmoSystem* gizmos, const TtNet* net, const TtVoiceState* voice,
                                  const TtNetCursor* cursors, u32 count);

// One tag "VoiceSpeakTag" with `index`, its bottom centre 34 units above the screen point.
void tt_voice_speak_tags(TtUiKit* kit, u32 index, f32 x, f32 y);

// Whether a cursor's tag point lies in front of the camera and on the screen; `at` gets the point.
bool tt_voice_speak_tag_point(const Camera* camera, f32 x, f32 z, f32 width, f32 height, f32 at[2]);

// The frame's tags: every speaking cursor whose point (x, 0.128, z) projects onto the screen,
// numbered in the order shown.
void tt_voice_speak_tag_labels(TtUiKit* kit, const TtNet* net, const TtVoiceState* voice, EcsQuery* cursors,
                               const Camera* camera, f32 width, f32 height);
void tt_voice_speak_tag_labels_list(TtUiKit* kit, const TtNet* net, const TtVoiceState* voice,
                                    const TtNetCursor* cursors, u32 count, const Camera* camera, f32 width,
                                    f32 height);
