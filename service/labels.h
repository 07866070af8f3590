#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "service/commands.h"

namespace kelvora {

// The text cleaned for a ZPL field: "^" and "~" (the format's command prefixes) become "-",
// control characters are dropped, at most n characters, surrounding white space removed.
std::string zplText(std::string_view text, size_t n);
// The label program (ZPL II, UTF-8 field data) for a label command.
std::string BuildZPL(const LabelPayload& label);
// Sends the label to the printer that the "labelPrinter" setting names: "tcp:" and an address,
// "win:" and a print queue, or a bare address.
Status printLabelRaw(const std::string& setting, std::string_view bytes);
// The raw TCP road (port 9100 unless the address names one); nothing is read back.
Status sendZPLTCP(const std::string& address, std::string_view bytes);

}  // namespace kelvora
