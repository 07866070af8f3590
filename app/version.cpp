#include "app/version.h"

namespace kelvora {

const char* builtinDefaultServer() { return KELVORA_DEFAULT_SERVER; }

}  // namespace kelvora
