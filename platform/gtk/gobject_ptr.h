// Owners for what GLib hands out: a reference to a GObject (or to a type with its own unref), an
// error, and memory from g_malloc. Shared by the program and the web-process extension.
#pragma once

#include <glib-object.h>

#include "core/owned.h"

namespace kq::gtk {

// A reference of a type with its own release function (webkit_user_script_unref, g_bytes_unref, ...).
template <class T, auto release>
using GOwned = Owned<T, release>;

template <class T>
using GObjectPtr = GOwned<T, g_object_unref>;

using GCharPtr = GOwned<char, g_free>;
using GErrorPtr = GOwned<GError, g_error_free>;

// Takes over a reference the caller was given (a "transfer full" result).
template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

// Takes a reference of its own to an object the caller only borrows ("transfer none").
template <class T>
GObjectPtr<T> share(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

}  // namespace kq::gtk
