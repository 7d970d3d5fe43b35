#pragma once
#include <memory>
#include <string>

#include "hostproxy/desktop_bridge.hpp"

namespace zembu::bridge::desktopbridge {

// Builds the front: a host registry from the control-directory option, a
// server holding it, and the token every request must present.
std::unique_ptr<DesktopBridge> New(std::string token, std::string controlDir);

}  // namespace zembu::bridge::desktopbridge
