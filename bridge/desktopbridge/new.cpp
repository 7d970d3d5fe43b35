/*
 * Nests ownership: the bridge holds the server, which holds the host registry; the caller owns the
 * bridge.
 */
#include "desktopbridge/new.hpp"

namespace zembu::bridge::desktopbridge {

std::unique_ptr<DesktopBridge> New(std::string token, std::string controlDir) {
    auto hosts = std::make_unique<HostRegistry>(std::move(controlDir));
    return std::make_unique<DesktopBridge>(std::make_unique<Server>(std::move(hosts)), std::move(token));
}

}  // namespace zembu::bridge::desktopbridge
