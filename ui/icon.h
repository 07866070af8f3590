#pragma once

#include <QIcon>

#include <string>

#include "base/error.h"

namespace kelvora {

// The program icon as an ICO file: five 32-bit images (16, 32, 48, 64 and 256 pixels), each
// stored as PNG. Drawn by the program itself, so every build writes the same bytes.
std::string builtinIconIco();

// Writes "icon.ico" into the folder (made when missing) and loads the icon from that file.
Result<QIcon> fetchIconIn(const std::string& dir);

}  // namespace kelvora
