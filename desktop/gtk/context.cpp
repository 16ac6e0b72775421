/*
 * Decodes the embedded icon and hands over the program's start-up record, built on a thread with a
 * stack of a fixed size. generate_context_on_large_stack starts run_job, which runs
 * generate_context and leaves the record in a Job; the caller joins the thread and moves the
 * record out. A bad icon is only noted in the record, while a thread that fails ends the program.
 */
#include "desktop/gtk/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace orvane::desktop::gtk {

// The icon's one reference moves along; the source is left with null so that its destructor does
// not release it too.
DesktopContext::DesktopContext(DesktopContext&& other) noexcept
    : assets(other.assets), icon(std::exchange(other.icon, nullptr)), icon_error(std::move(other.icon_error)) {}

DesktopContext::~DesktopContext() {
  if (icon) g_object_unref(icon);
}

DesktopContext generate_context(const AssetTable& assets) {
  DesktopContext context;
  // Kept by address: the table must outlive the record.
  context.assets = &assets;
  auto bytes = asset_bytes(assets, "/icon.png");
  if (!bytes) {
    context.icon_error = "the asset /icon.png is missing";
    return context;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // RGBA, as the window system takes icons.
      context.icon = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                      : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    }
  }
  if (!context.icon) context.icon_error = error ? error->message : "the image did not decode";
  if (error) g_error_free(error);
  if (loader) {
    // A loader must be closed before its last reference goes, also after a failed write; closing
    // it twice does no harm.
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  return context;
}

namespace {

struct Job {
  const AssetTable* assets;
  std::optional<DesktopContext> result;
};

void* run_job(void* data) {
  auto* job = static_cast<Job*>(data);
  job->result.emplace(generate_context(*job->assets));
  return nullptr;
}

}  // namespace

DesktopContext generate_context_on_large_stack(const AssetTable& assets) {
  constexpr std::size_t kStack = 8u << 20;
  // Lives on the caller's stack, which the join below keeps in place while the thread writes to
  // it.
  Job job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0 || pthread_join(thread, nullptr) != 0 || !job.result) {
    std::fputs("the generated context failed during creation\n", stderr);
    std::exit(1);
  }
  return std::move(*job.result);
}

}  // namespace orvane::desktop::gtk
