#include "i18n/i18n.h"

namespace kelvora {

std::string T(std::string_view key) { return std::string(key); }

}  // namespace kelvora
