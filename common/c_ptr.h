// Owning smart pointers for the C objects we receive with transfer-full.
#pragma once

#include <glib-object.h>
#include <json-glib/json-glib.h>
#include <sqlite3.h>

#include <memory>

// Calls `Fn` on a non-null pointer.
template <auto Fn>
struct CFreeDeleter {
  template <typename T>
  void operator()(T* p) const {
    if (p) Fn(p);
  }
};

// A unique_ptr that releases with `Fn`.
template <typename T, auto Fn>
using CPtr = std::unique_ptr<T, CFreeDeleter<Fn>>;

// A GObject (or subclass) reference.
template <typename T>
using GObjectPtr = CPtr<T, g_object_unref>;
// A string allocated by GLib.
using GCharPtr = CPtr<gchar, g_free>;
using GStrvPtr = CPtr<gchar*, g_strfreev>;
using GErrorPtr = CPtr<GError, g_error_free>;
using GBytesPtr = CPtr<GBytes, g_bytes_unref>;
using GHashTablePtr = CPtr<GHashTable, g_hash_table_unref>;
using GMainLoopPtr = CPtr<GMainLoop, g_main_loop_unref>;
using GSourcePtr = CPtr<GSource, g_source_unref>;
using GOptionContextPtr = CPtr<GOptionContext, g_option_context_free>;
using JsonNodePtr = CPtr<JsonNode, json_node_unref>;
using SqlitePtr = CPtr<sqlite3, sqlite3_close>;
using SqliteStmtPtr = CPtr<sqlite3_stmt, sqlite3_finalize>;

// Text of a GError for a message; "" when there is none.
inline const char* error_text(const GError* error) {
  return error ? error->message : "";
}
