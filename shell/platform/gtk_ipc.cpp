#include <string>
#include <string_view>

#include "shell/page_scripts/page_script.hpp"
#include "shell/platform/gtk_shell_parts.hpp"
#include "shell/platform/gtk_ui.hpp"
#include "shell/platform/ipc.hpp"

namespace zembu::shell::platform {

namespace {

constexpr const char* ipcHandlerName = "zembu";
// The message handler lives in a script world of its own, so page scripts
// (and framed pages) never reach it directly: only the bridge script (ipc_bridge.js),
// which reports its own frame's address, posts to it.
constexpr const char* ipcWorld = "zembu-ipc";

// The origin of an address ("scheme://host:port", with the scheme's default
// port), or empty when it does not parse.
std::string originOf(const char* url) {
    if (!url) return {};
    g_autoptr(GUri) parsed = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return {};
    std::string scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
    int port = g_uri_get_port(parsed);
    if (port < 0) port = scheme == "https" || scheme == "wss" ? 443 : scheme == "http" || scheme == "ws" ? 80 : 0;
    const char* host = g_uri_get_host(parsed);
    return scheme + "://" + (host ? host : "") + ":" + std::to_string(port);
}

gboolean onIpcMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    g_autofree char* name = nullptr;
    g_autofree char* argsJson = nullptr;
    g_autofree char* frameUrl = nullptr;
    bool top = false;
    if (jsc_value_is_object(message)) {
        g_autoptr(JSCValue) nameValue = jsc_value_object_get_property(message, "name");
        if (jsc_value_is_string(nameValue)) name = jsc_value_to_string(nameValue);
        g_autoptr(JSCValue) argsValue = jsc_value_object_get_property(message, "args");
        if (!jsc_value_is_undefined(argsValue)) argsJson = jsc_value_to_json(argsValue, 0);
        g_autoptr(JSCValue) frameValue = jsc_value_object_get_property(message, "frameUrl");
        if (jsc_value_is_string(frameValue)) frameUrl = jsc_value_to_string(frameValue);
        g_autoptr(JSCValue) topValue = jsc_value_object_get_property(message, "top");
        top = jsc_value_is_boolean(topValue) && jsc_value_to_boolean(topValue);
    }
    // A framed page of another origin is judged by its own address, never
    // by the page that frames it.
    const char* viewUrl = webkit_web_view_get_uri(shell->view);
    const char* pageUrl = viewUrl;
    if (!top && originOf(frameUrl) != originOf(viewUrl)) pageUrl = frameUrl;

    // The reply may come later (a menu popup, an update) and from another
    // thread; it is settled on the UI thread, with the call's own context.
    auto* held = static_cast<WebKitScriptMessageReply*>(webkit_script_message_reply_ref(reply));
    auto* context = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)));
    auto settle = [held, context](IpcReply answer) {
        runOnUi([held, context, answer = std::move(answer)] {
            if (answer.ok) {
                g_autoptr(JSCValue) value = jsc_value_new_from_json(context, answer.text.c_str());
                webkit_script_message_reply_return_value(held, value);
            } else {
                webkit_script_message_reply_return_error_message(held, answer.text.c_str());
            }
            webkit_script_message_reply_unref(held);
            g_object_unref(context);
        });
    };
    if (name && std::string_view(name) == "start_dragging") {
        startDragging(shell);
        settle({true, "null"});
        return TRUE;
    }
    answerPageCall(shell->hooks.ipc, name ? name : "", argsJson, pageUrl ? pageUrl : "", std::move(settle));
    return TRUE;
}

}  // namespace

void installIpc(WebKitUserContentManager* content, Shell* shell) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, ipcHandlerName, ipcWorld);
    g_signal_connect(content, "script-message-with-reply-received::zembu", G_CALLBACK(onIpcMessage), shell);
    addScript(content, std::string(pageScript("ipc_bridge.js")).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, ipcWorld);
    addScript(content, std::string(pageScript("ipc_page.js")).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
}

}  // namespace zembu::shell::platform
