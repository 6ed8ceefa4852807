/*
 * Shows a modal message dialog for a spec and reports the user's choice to a callback once the
 * dialog answers. The spec's kind picks the message type, and an ok label swaps the stock OK
 * button for a Cancel and OK pair with OK as the default. The callback lives on the heap until the
 * signal's closure is freed, and the dialog destroys itself after answering.
 */
#include <gtk/gtk.h>

#include "native.h"

namespace kq::native {

void show_message_dialog(const MessageDialogSpec& spec, std::function<void(DialogChoice)> report) {
  GtkMessageType type = spec.kind == DialogKind::error     ? GTK_MESSAGE_ERROR
                        : spec.kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
  // Only the ok label turns on custom buttons: a cancel label without one is ignored and the stock
  // OK button stays.
  bool custom = spec.buttons.ok_label.has_value();
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, custom ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK,
                                             "%s", spec.message.c_str());
  if (!dialog) {
    // The callback runs at once, before this function returns, not later from the main loop.
    report(DialogChoice::cancel);
    return;
  }
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  // A word longer than the line (a version, a URL) breaks too, so no text widens the dialog past its
  // usual width.
  GList* parts = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
  for (GList* p = parts; p; p = p->next) {
    if (GTK_IS_LABEL(p->data)) gtk_label_set_line_wrap_mode(GTK_LABEL(p->data), PANGO_WRAP_WORD_CHAR);
  }
  g_list_free(parts);
  if (custom) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons.cancel_label.value_or("Cancel").c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons.ok_label->c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  // The signal outlives this call, so the callback is moved to the heap; the destroy notify
  // deletes it when the closure is freed, as when the dialog is destroyed.
  auto* boxed = new std::function<void(DialogChoice)>(std::move(report));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        // Escape and the close box give GTK_RESPONSE_DELETE_EVENT: the Cancel side.
        (*static_cast<std::function<void(DialogChoice)>*>(data))(response == GTK_RESPONSE_OK ? DialogChoice::ok
                                                                                              : DialogChoice::cancel);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      boxed, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(DialogChoice)>*>(data); },
      G_CONNECT_DEFAULT);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace kq::native
