/*
 * Answers the web view's requests for the two schemes that register_schemes attaches to a WebKit
 * context. Page requests are served at once from the embedded table, whose address arrives as the
 * callback's data. Image requests keep a reference on the request, read the file on a GTask worker
 * thread and come back to the task's callback for the answer. Both paths end in finish with the
 * bytes or in fail with a text, so a request is answered exactly once.
 */
#include "app/shell/window/schemes.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/shell/config.hpp"
#include "app/shell/gobject.hpp"
#include "app/shell/window/assets.hpp"
#include "base/log.hpp"

namespace kestu::app::shell {

namespace {

constexpr std::string_view kTarget = "kestu_app_lib::shell";

// `cors_origin`: the origin allowed to read the answer from script (the page's fetch of an image).
void finish(WebKitURISchemeRequest* request, ServedFile file, const char* cors_origin = nullptr) {
    // The stream owns the bytes: the request may be read after we return.
    auto* bytes = new std::string(std::move(file.bytes));
    // The free function gets the string object, not its buffer, and deletes it when the last
    // reference to the bytes goes. The string sits on the heap because a short one keeps its
    // characters inside the object, which must therefore not move.
    GBytes* wrapped = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        bytes);
    auto stream = adopt(g_memory_input_stream_new_from_bytes(wrapped));
    const auto size = static_cast<gint64>(g_bytes_get_size(wrapped));
    // The stream holds its own reference by now; the size had to be read before this one is given
    // up.
    g_bytes_unref(wrapped);
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), file.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file.content_type.c_str());
    if (cors_origin != nullptr)
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", cors_origin);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Every failure carries the same NOT_FOUND code, so only the text tells the causes apart.
void fail(WebKitURISchemeRequest* request, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    const auto& page = *static_cast<const base::EmbeddedTable*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(std::string(kAppOrigin) + "/") && uri != kAppOrigin) {
        fail(request, fmt::format("unknown host: {}", uri));
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto file = serve_page_file(page, path != nullptr ? path : "/");
    if (!file) {
        KLOG_WARN(kTarget, "{}", file.error());
        fail(request, file.error());
        return;
    }
    finish(request, std::move(*file));
}

// What the worker needs, copied out of the request so that the thread does not touch WebKit
// objects. Without a size the image is served as read.
struct ImageRequest {
    std::string path;
    std::optional<int> size;
};

// Reads (and shrinks) the image on a worker: a large file on a slow disk must not stall the
// window.
void read_image_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    const auto* wanted = static_cast<const ImageRequest*>(data);
    auto file = read_image_file(wanted->path);
    if (file && wanted->size)
        file = fit_image(std::move(*file), *wanted->size);
    // A GTask carries one pointer, so a refused read travels inside the value and not as the
    // task's own error. The deleter given here runs only if nobody collects the result.
    auto* result = new std::expected<ServedFile, std::string>(std::move(file));
    g_task_return_pointer(task, result, [](gpointer p) {
        delete static_cast<std::expected<ServedFile, std::string>*>(p);
    });
}

// Runs in the main context the task was created in, where WebKit may be called again.
void image_read(GObject*, GAsyncResult* async, gpointer data) {
    auto* request = static_cast<WebKitURISchemeRequest*>(data);
    // Propagating hands the result over to this function, hence the delete at the end.
    auto* result = static_cast<std::expected<ServedFile, std::string>*>(
        g_task_propagate_pointer(G_TASK(async), nullptr));
    if (result == nullptr) {
        fail(request, "cannot read the image");
    } else if (!*result) {
        KLOG_DEBUG(kTarget, "Asset refused: {}", result->error());
        fail(request, result->error());
    } else {
        const std::string origin(kAppOrigin);
        finish(request, std::move(**result), origin.c_str());
    }
    delete result;
    // Gives back the reference taken in serve_asset, whichever branch answered.
    g_object_unref(request);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = asset_uri_path(uri);
    if (!path) {
        fail(request, path.error());
        return;
    }
    // The answer comes after this handler has returned, so the request must be kept alive until
    // image_read.
    g_object_ref(request);
    GTask* task = g_task_new(nullptr, nullptr, image_read, request);
    g_task_set_task_data(task, new ImageRequest{std::move(*path), asset_uri_size(uri)},
                         [](gpointer p) { delete static_cast<ImageRequest*>(p); });
    g_task_run_in_thread(task, read_image_in_thread);
    // The running task keeps its own reference until its callback is done.
    g_object_unref(task);
}

}  // namespace

void register_schemes(WebKitWebContext* context, const base::EmbeddedTable& page) {
    const std::string app(kAppScheme);
    const std::string asset(kAssetScheme);
    // The table is passed by address without a destroy function, so the context does not free it.
    // The const cast only fits the callback's pointer type: serve_page reads it as const.
    webkit_web_context_register_uri_scheme(context, app.c_str(), serve_page,
                                           const_cast<base::EmbeddedTable*>(&page), nullptr);
    webkit_web_context_register_uri_scheme(context, asset.c_str(), serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const std::string& scheme : {app, asset}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
}

}  // namespace kestu::app::shell
