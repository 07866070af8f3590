#pragma once

#include <QImage>

#include <string>
#include <vector>

namespace kelvora {

// The sizes of the icon's images, smallest first.
std::vector<int> iconSizes();
// An ICO file of the images, each stored as PNG (32 bits per pixel).
std::string encodeIco(const std::vector<QImage>& images);
// The program icon drawn at every size, as an ICO file.
std::string drawIconIco();

}  // namespace kelvora
