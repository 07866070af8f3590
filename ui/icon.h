#pragma once

#include <QIcon>

#include <string>

#include "base/error.h"

namespace kelvora {

// The program icon as an ICO file: five 32-bit images (16, 32, 48, 64 and 256 pixels), each
// stored as PNG. Drawn by the build itself (ui/icon_art.cpp), so every build writes the same bytes.
std::string builtinIconIco();

// The same five images as an icon, made once.
QIcon builtinIcon();

// Makes sure "icon.ico" in the folder (made when missing) holds the program icon, writing it only
// when it does not, and gives the icon.
Result<QIcon> fetchIconIn(const std::string& dir);

}  // namespace kelvora
