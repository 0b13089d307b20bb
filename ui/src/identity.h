// Names under which the desktop knows the app.
#pragma once

namespace orv::ui {

// The desktop entry's file name without ".desktop", which the window carries (Wayland's app id)
// so that the desktop finds its launcher and icon; also the icon's name.
inline constexpr char kDesktopFileName[] = "orvane_vpn";

}  // namespace orv::ui
