/* The demo's game client: a small window that shows how it was started, and a line in a log file
 * (DEMO_CLIENT_LOG) with its arguments, so the demo can tell that the launcher started it; its process
 * id goes to another (DEMO_CLIENT_PIDS), so that the demo can stop it. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  /* The demo stops the clients that the launcher started by the process ids they note here. */
  const char* pids_path = getenv("DEMO_CLIENT_PIDS");
  if (pids_path) {
    FILE* pids = fopen(pids_path, "a");
    if (pids) {
      fprintf(pids, "%ld\n", (long)getpid());
      fclose(pids);
    }
  }
  const char* log_path = getenv("DEMO_CLIENT_LOG");
  if (log_path) {
    FILE* log = fopen(log_path, "a");
    if (log) {
      for (int i = 1; i < argc; ++i) fprintf(log, "%s%s", i > 1 ? " " : "", argv[i]);
      fputc('\n', log);
      fclose(log);
    }
  }
  const char* host = NULL;
  const char* port = NULL;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--host") == 0) host = argv[i + 1];
    if (strcmp(argv[i], "--realtime") == 0) port = argv[i + 1];
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vantor Quell — Client");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 160);
  char text[256];
  if (host && port) {
    snprintf(text, sizeof text, "VANTOR QUELL\n\nJoining Halvane at %s:%s with a ticket.", host, port);
  } else {
    snprintf(text, sizeof text, "VANTOR QUELL\n\nPlaying offline.");
  }
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_container_add(GTK_CONTAINER(window), label);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
