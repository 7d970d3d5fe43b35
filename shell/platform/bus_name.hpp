#pragma once
#include <chrono>
#include <string>

namespace zembu::shell::platform {

// Waits until nobody owns `name` on the session bus, checking every 50 ms
// for at most `limit`. True once it is free (or there is no session bus to
// own it), false when it is still owned at the limit.
//
// A program that replaced itself by exec finds its predecessor's name still
// owned until the bus notices the old connection closed; a single-instance
// application started then would hand its activation to the departed one
// and quit.
bool waitForBusNameRelease(const std::string& name, std::chrono::milliseconds limit);

}  // namespace zembu::shell::platform
