// The start-up benchmark's peer: the least a WebKitGTK program does to show a page. One window, one
// view, a page loaded from memory whose script, as soon as it runs, asks the address given as the
// only argument for something, so that the moment it has run can be seen at a local server, just as
// the launcher's page is seen asking for its manifest.
//
//   minimal-window http://127.0.0.1:PORT/probe

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 700);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  // The page's own address is the server's, so that its request is an ordinary same-origin one.
  const std::string url = argv[1];
  const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Page</title></head><body>"
      "<h1>Loading</h1><script>fetch(\"" +
      url + "\")</script></body></html>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
