#pragma once

#include "base/version.h"

namespace kelvora {

// The built-in service origin, set at configure time (KELVORA_DEFAULT_SERVER).
const char* builtinDefaultServer();
// The CA file of the service client set at configure time (KELVORA_SERVICE_CA); empty: the
// system's trust store.
const char* builtinServiceCa();

}  // namespace kelvora
