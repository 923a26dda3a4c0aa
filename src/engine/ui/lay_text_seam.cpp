// Text in the layout: line breaking after the horizontal pass and the text commands of a visible
// text element. Text elements are made by the text half of the engine; until a pass holds any,
// both calls have nothing to do.
#include "engine/ui/lay_internal.h"

void lay__wrap_text_elements(UILayoutContext* c) { QX_UNUSED(c); }

void lay__emit_text_commands(UILayoutContext* c, UILayoutElement* e, UIBox box, const UITreeWorkEntry* entry) {
  QX_UNUSED(c);
  QX_UNUSED(e);
  QX_UNUSED(box);
  QX_UNUSED(entry);
}
