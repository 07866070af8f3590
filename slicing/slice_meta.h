#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/records.h"
#include "service/app_records.h"

namespace kelvora {

void decodeFields(JsonIn& in, SliceMeta& m);
Json toJson(const SliceMeta& m);

}  // namespace kelvora
