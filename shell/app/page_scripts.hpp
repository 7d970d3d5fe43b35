#pragma once
#include <string>
#include <string_view>

namespace zembu::shell {

// The statement that defines window.__ZEMBU_DESKTOP__ for the page: the
// application version and the platform this program was built for.
std::string desktopObjectStatement(std::string_view version);

// The script run at the start of every document of the main frame, before
// the page's own scripts: the desktop object, the launch seed script, the
// window chrome and the title bar, one after another.
std::string mainFrameScript(std::string_view version, std::string_view seedScript);

// The script run at the start of every document of every frame; it acts
// only in frames that have a parent.
std::string_view previewFrameScript();

}  // namespace zembu::shell
