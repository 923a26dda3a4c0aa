// The engine's data formats: reflected types, cooked blobs, the .qxt text format, the JSON reader.
#pragma once

#include "lib/formats/formats_types.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_qxt.h"
#include "lib/formats/formats_json.h"
