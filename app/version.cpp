/*
 * Returns the two configure-time macros as C strings for code that reads them at run time.
 */
#include "app/version.h"

namespace kelvora {

const char* builtinDefaultServer() { return KELVORA_DEFAULT_SERVER; }
const char* builtinServiceCa() { return KELVORA_SERVICE_CA; }

}  // namespace kelvora
