#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zembu::shell {

// The shell's window as the boot sequence sees it. Every call is safe from
// any thread; a GTK implementation hands the work to the UI thread.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    // Asks the web view to load `url`; an error text when it refuses.
    virtual std::optional<std::string> navigate(const std::string& url) = 0;
    virtual void show() = 0;
    // Delivers an application event to the page; `payloadJson` is JSON text.
    virtual void emit(const std::string& event, const std::string& payloadJson) = 0;
};

}  // namespace zembu::shell
