/*
 * Moves the function to the heap and runs it once on the default main context, directly if the
 * caller already owns that context, then deletes it.
 */
#include "shell/platform/gtk_ui.hpp"

#include <glib.h>

#include <utility>

namespace zembu::shell::platform {

void runOnUi(std::function<void()> fn) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace zembu::shell::platform
