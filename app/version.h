#pragma once

#include "base/version.h"

namespace kelvora {

// The built-in service origin, set at configure time (KELVORA_DEFAULT_SERVER).
const char* builtinDefaultServer();

}  // namespace kelvora
