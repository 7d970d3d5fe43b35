#include <string>
#include <vector>

#include "shell/platform/gtk_shell_parts.hpp"
#include "shell/platform/gtk_ui.hpp"

namespace zembu::shell::platform {

namespace {

// WebKit asks as each web process starts; the page's address is known by the
// time it is loaded, since the window moves to it in a process of its own.
// Every other origin keeps WebKit's answer to an unhandled request: no.
void onInitializeNotifications(WebKitWebContext* context, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    std::vector<std::string> pages;
    runHook("notification pages", [&] {
        if (shell->hooks.notificationPages) pages = shell->hooks.notificationPages();
    });
    GList* allowed = nullptr;
    for (const auto& page : pages) {
        WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(page.c_str());
        const char* scheme = origin ? webkit_security_origin_get_protocol(origin) : nullptr;
        if (scheme && (g_strcmp0(scheme, "http") == 0 || g_strcmp0(scheme, "https") == 0))
            allowed = g_list_prepend(allowed, origin);
        else if (origin)
            webkit_security_origin_unref(origin);
    }
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

bool sameOrigin(WebKitSecurityOrigin* a, WebKitSecurityOrigin* b) {
    return g_strcmp0(webkit_security_origin_get_protocol(a), webkit_security_origin_get_protocol(b)) == 0 &&
           g_strcmp0(webkit_security_origin_get_host(a), webkit_security_origin_get_host(b)) == 0 &&
           webkit_security_origin_get_port(a) == webkit_security_origin_get_port(b);
}

// A web process that started before the page's address was known asks
// here; the answer goes by the page the view shows. A framed page of another
// origin inside ours is not granted (the window tests try one).
gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
    auto* shell = static_cast<Shell*>(data);
    std::vector<std::string> pages;
    runHook("notification pages", [&] {
        if (shell->hooks.notificationPages) pages = shell->hooks.notificationPages();
    });
    const char* shown = webkit_web_view_get_uri(view);
    WebKitSecurityOrigin* current = shown ? webkit_security_origin_new_for_uri(shown) : nullptr;
    bool allow = false;
    for (const auto& page : pages) {
        WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(page.c_str());
        if (origin && current && sameOrigin(origin, current)) allow = true;
        if (origin) webkit_security_origin_unref(origin);
    }
    if (current) webkit_security_origin_unref(current);
    if (allow)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

}  // namespace

void connectNotificationPolicy(WebKitWebContext* context, Shell* shell) {
    g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(onInitializeNotifications), shell);
}

void connectNotificationRequests(WebKitWebView* view, Shell* shell) {
    g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), shell);
}

}  // namespace zembu::shell::platform
