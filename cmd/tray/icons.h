// The tray's three icons as ICO files, each holding PNG images of 16, 32,
// 48, 64, 128 and 256 pixels: a white printer on a rounded square of the
// state's colour. The bytes are drawn at build time by tools/icongen.
#pragma once

#include <string_view>

namespace tray {

// Blue (#1D4ED8): the service answers and its printer list was read.
std::string_view BlueIcon();
// Red (#DC2626): the service does not answer.
std::string_view RedIcon();
// Grey (#64748B): until the first refresh, and while the printer list can't
// be read.
std::string_view GreyIcon();

}  // namespace tray
