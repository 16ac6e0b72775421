/*
 * Builds the WebKit context for the program's views and answers its own URI scheme from the asset
 * table. make_web_context() sets the storage folders, the languages, the scheme and the signal
 * handlers. WebKit later calls serve() for a request, which checks the URI with on_app_origin(),
 * looks the path up with serve_asset() and replies with the body or a not-found error. Those
 * callbacks run after make_web_context() has returned, so the data they need lives on the heap and
 * is freed by the destroy functions registered with it.
 */
#include "desktop/gtk/web_context.hpp"

#include <memory>
#include <string_view>

#include "desktop/config/config.hpp"

namespace orvane::desktop::gtk {
namespace {

// Holds a borrowed pointer: freeing this record leaves the table alone.
struct SchemeData {
  const AssetTable* assets;
};

void finish_with_error(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Every answer comes from the table; only the host "localhost" exists.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<const SchemeData*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!on_app_origin(uri)) return finish_with_error(request, "no such page");
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path becomes an empty one, since a string made from a null pointer is undefined
  // behaviour.
  auto asset = serve_asset(*scheme->assets, path ? path : "");
  if (!asset) return finish_with_error(request, "no such page");
  const gsize size = asset->body.size();
  // The stream can be read after this function returns and asset is gone, so g_bytes_new copies
  // the body.
  GBytes* bytes = g_bytes_new(asset->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (asset->policy) soup_message_headers_append(headers, "Content-Security-Policy", asset->policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now, so these two are dropped; the headers were handed
  // over and must not be freed here.
  g_object_unref(response);
  g_object_unref(stream);
}

// Gives WebKit its starting permissions: the entry page's origin is allowed and no origin is
// denied. g_list_free frees only the list's nodes, so the origin needs its own unref.
void grant_notifications(WebKitWebContext* context, gpointer) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(std::string(config::kEntryUri).c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

#if ORVANE_AUTOMATION
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
  auto* options = static_cast<ContextOptions*>(data);
  return options->automation_view ? options->automation_view() : nullptr;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kProgramName).c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session borrows data; the connection made in make_web_context() owns and frees it.
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
}
#endif

std::string folder(const char* base) {
  return std::string(base) + "/" + std::string(config::identifier());
}

}  // namespace

bool on_app_origin(const char* uri) {
  if (!uri) return false;
  std::string_view text(uri);
  std::string_view origin = config::kAppOrigin;
  // A prefix test alone would accept longer hosts, so the origin must be followed by the end or a
  // slash. After an origin ending in "localhost", "/a" passes but ".example" and ":80" fail. The
  // size test comes first so that the index stays in range.
  return text.starts_with(origin) && (text.size() == origin.size() || text[origin.size()] == '/');
}

// Turns glib's locale names into language tags, keeping their order of preference. For example
// "de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C" gives "de-DE", "de". A null list is treated as
// empty.
std::vector<std::string> language_tags(const char* const* names) {
  std::vector<std::string> tags;
  for (; names && *names; ++names) {
    std::string_view name(*names);
    if (name == "C" || name == "POSIX" || name.empty()) continue;
    // Drop ".codeset" and "@modifier"; glib lists those forms beside the plain ones.
    if (name.find_first_of(".@") != std::string_view::npos) continue;
    std::string tag(name);
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    // Compared after the underscore is replaced, so "en_US" and "en-US" count as one and the
    // earlier place is kept.
    bool seen = false;
    for (const auto& t : tags) seen = seen || t == tag;
    if (!seen) tags.push_back(std::move(tag));
  }
  // The result is never empty: a plain "C" locale gives just "en".
  if (tags.empty()) tags.emplace_back("en");
  return tags;
}

// The caller owns the returned reference.
WebKitWebContext* make_web_context(ContextOptions options) {
  const std::string data = folder(g_get_user_data_dir());
  const std::string cache = folder(g_get_user_cache_dir());
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // The data manager can be set only at construction, hence g_object_new with the property. The
  // context takes its own reference, so ours is dropped next.
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  auto tags = language_tags(g_get_language_names());
  // These pointers reach into tags, which must stay unchanged until the call below; the null entry
  // marks the end.
  std::vector<const char*> list;
  for (const auto& tag : tags) list.push_back(tag.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());

  const std::string scheme(config::kAppScheme);
  // The table outlives the context: both last until the process ends.
  auto scheme_data = std::make_unique<SchemeData>(SchemeData{options.assets});
  // Ownership passes to the context here, and the lambda deletes the record by wrapping it in a
  // temporary unique_ptr.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, scheme_data.release(),
                                         [](gpointer p) { std::unique_ptr<SchemeData>(static_cast<SchemeData*>(p)); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure lets pages of this scheme count like https ones, and CORS-enabled lets cross-origin
  // requests be made to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(grant_notifications), nullptr);

#if ORVANE_AUTOMATION
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // options is moved from here, so anything that reads its other fields has to come earlier, as
    // the asset pointer does.
    auto kept = std::make_unique<ContextOptions>(std::move(options));
    g_signal_connect_data(context, "automation-started", G_CALLBACK(automation_started), kept.release(),
                          [](gpointer p, GClosure*) { std::unique_ptr<ContextOptions>(static_cast<ContextOptions*>(p)); },
                          GConnectFlags(0));
  }
#endif
  return context;
}

}  // namespace orvane::desktop::gtk
