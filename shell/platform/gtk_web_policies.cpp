#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "shell/platform/gtk_shell_parts.hpp"
#include "shell/platform/gtk_ui.hpp"
#include "shell/platform/reveal_path.hpp"

namespace zembu::shell::platform {

namespace {

bool isWebScheme(const char* url) {
    g_autofree char* scheme = url ? g_uri_parse_scheme(url) : nullptr;
    return scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
}

void onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
    // Replacing a page that is still loading cancels it, and so does a
    // navigation the policy turned away; neither is a failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return;
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) return;
    std::fprintf(stderr, "Could not navigate Zembu window: %s: %s\n", uri, error->message);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!shell->mainWindow) return;
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) shell->mainWindow->pushWindowState();
    if (event != WEBKIT_LOAD_FINISHED) return;
    shell->mainWindow->loaded();
    runHook("page loaded", [&] {
        if (shell->hooks.pageLoaded) shell->hooks.pageLoaded();
    });
}

// Hands a URL to the user's browser; the page hears when that fails, so it
// can say so (the log alone reaches nobody who looks at the window).
void openOutside(Shell* shell, const char* uri) {
    if (!uri) return;
    const std::optional<std::string> error = openExternally(uri);
    if (!error) return;
    runHook("open failed", [&] {
        if (shell->hooks.openFailed) shell->hooks.openFailed(uri, *error);
    });
}

// Never a second window; the application says whether the address goes to
// the user's browser instead.
void refuseNewWindow(Shell* shell, const char* uri) {
    bool external = false;
    runHook("new-window policy", [&] { external = shell->hooks.newWindow && shell->hooks.newWindow(uri ? uri : ""); });
    if (external) openOutside(shell, uri);
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        refuseNewWindow(shell, uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Without a policy the window goes wherever it is sent.
    NavigationDecision verdict{.allow = true};
    bool asked = runHook("navigation policy", [&] {
        if (shell->hooks.navigation) verdict = shell->hooks.navigation(uri ? uri : "");
    });
    if (asked && verdict.allow) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // WebKitGTK asks the same question for framed pages and cannot say which
    // frame navigates; only what the user clicked goes to the browser, so a
    // framed outside page never opens one by itself.
    if (asked && verdict.openExternally && isWebScheme(uri) && webkit_navigation_action_is_user_gesture(action))
        openOutside(shell, uri);
    return TRUE;
}

// window.open comes here without a policy decision: the same rule, no window.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    refuseNewWindow(static_cast<Shell*>(data), webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

void onDownloadFailed(WebKitDownload* download, GError*, gpointer) {
    g_object_set_data(G_OBJECT(download), "zembu-failed", GINT_TO_POINTER(1));
}

void onDownloadFinished(WebKitDownload* download, gpointer) {
    // "finished" follows "failed" (a cancel included); those are not shown.
    if (g_object_get_data(G_OBJECT(download), "zembu-failed")) return;
    const char* destination = webkit_download_get_destination(download);
    if (!destination || !*destination) return;
    g_autofree char* path = g_str_has_prefix(destination, "file:") ? g_filename_from_uri(destination, nullptr, nullptr)
                                                                   : g_strdup(destination);
    if (!path) return;
    auto target = revealablePath(path);
    std::optional<std::string> error;
    if (auto* failure = std::get_if<std::string>(&target))
        error = *failure;
    else
        error = GtkMainWindow::showItemInFolder(std::get<std::filesystem::path>(target));
    if (error) std::fprintf(stderr, "Could not reveal download %s: %s\n", path, error->c_str());
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(onDownloadFinished), nullptr);
}

}  // namespace

void connectDownloadPolicy(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
}

void connectViewPolicies(WebKitWebView* view, Shell* shell) {
    g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), shell);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), shell);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), shell);
}

}  // namespace zembu::shell::platform
