#pragma once
#include <optional>
#include <string>

namespace zembu::shell::platform {

// The main window as the application drives it. Every call is safe from any
// thread; the GTK implementation hands the work to the UI thread.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    // Asks the web view to load `url`; an error text when it refuses.
    virtual std::optional<std::string> navigate(const std::string& url) = 0;
    virtual void show() = 0;
    // Delivers an application event to the page; `payloadJson` is JSON text.
    virtual void emit(const std::string& event, const std::string& payloadJson) = 0;
};

}  // namespace zembu::shell::platform
