// libsecret's functions and the GLib, GObject and GIO functions that the
// keyring back end calls, opened on the first call (see ondemand.h): only a
// server password in the keyring needs them. libsecret brings the three
// GLib libraries with it, so every name is looked up through its handle.
// The variadic calls go to the library's va_list and attribute-table forms,
// as the library's own variadic functions do.
#include <libsecret/secret.h>

#include <cstdarg>

#include "internal/platform/ondemand.h"

// Gives the forwarder a static `fn` of the named function's type. The name need not be the
// forwarder's own: the variadic ones below look up a sibling that takes a va_list or a table.
#define QUORVEL_SECRET(name) QUORVEL_ON_DEMAND_FN(::quorvel::platform::secretLibrary(), name)

namespace {

// Calls `call` with the attribute table of the name/value pairs in `va`
// (ended by a null name), as libsecret's variadic functions do.
template <class R, class Call>
R withAttributes(const SecretSchema* schema, va_list va, R failure, Call call) {
  // `fn` is static per instantiation, and each caller's lambda has its own type, so the name is
  // looked up once for each calling function.
  QUORVEL_SECRET(secret_attributes_buildv);
  GHashTable* attrs = fn ? fn(schema, va) : nullptr;
  // Null when the function is not available or libsecret rejects the pairs as not matching the
  // schema. `call` is then skipped, so a GError of the caller stays unset.
  if (!attrs) return failure;
  R out = call(attrs);
  // The table belongs to this function and `call` only borrows it, so the reference is dropped
  // after the call has returned.
  g_hash_table_unref(attrs);
  return out;
}

}  // namespace

extern "C" {

// --- GLib ---
void g_error_free(GError* error) {
  QUORVEL_SECRET(g_error_free);
  if (fn) fn(error);
}

GHashTable* g_hash_table_new(GHashFunc hash, GEqualFunc equal) {
  QUORVEL_SECRET(g_hash_table_new);
  return fn ? fn(hash, equal) : nullptr;
}

// Without the library nothing is stored, and key and value remain the caller's.
gboolean g_hash_table_insert(GHashTable* table, gpointer key, gpointer value) {
  QUORVEL_SECRET(g_hash_table_insert);
  return fn ? fn(table, key, value) : FALSE;
}

void g_hash_table_unref(GHashTable* table) {
  QUORVEL_SECRET(g_hash_table_unref);
  if (fn) fn(table);
}

// The parentheses keep a GLib macro of the same name from expanding. When this function's address
// is given to g_hash_table_new, GLib calls back into this forwarder, which passes the call on to
// GLib's own function.
guint(g_str_hash)(gconstpointer v) {
  QUORVEL_SECRET(g_str_hash);
  return fn ? fn(v) : 0;
}

gboolean(g_str_equal)(gconstpointer a, gconstpointer b) {
  QUORVEL_SECRET(g_str_equal);
  return fn ? fn(a, b) : FALSE;
}

// Without the library free_func is not run on any element either.
void g_list_free_full(GList* list, GDestroyNotify free_func) {
  QUORVEL_SECRET(g_list_free_full);
  if (fn) fn(list, free_func);
}

// The G_VARIANT_TYPE macro expands to a call of this function, so it is needed although code using
// the macro does not name it.
const GVariantType* g_variant_type_checked_(const gchar* type) {
  QUORVEL_SECRET(g_variant_type_checked_);
  return fn ? fn(type) : nullptr;
}

GVariant* g_variant_new(const gchar* format, ...) {
  QUORVEL_SECRET(g_variant_new_va);
  if (!fn) return nullptr;
  va_list ap;
  va_start(ap, format);
  // The null second argument asks GLib to treat the whole format string as one value. The result
  // carries a floating reference, which a call that consumes it takes over.
  GVariant* v = fn(format, nullptr, &ap);
  va_end(ap);
  return v;
}

void g_variant_get(GVariant* value, const gchar* format, ...) {
  QUORVEL_SECRET(g_variant_get_va);
  // The caller's output variables stay untouched on this path, so they need a value before the
  // call.
  if (!fn) return;
  va_list ap;
  va_start(ap, format);
  fn(value, format, nullptr, &ap);
  va_end(ap);
}

void g_variant_unref(GVariant* value) {
  QUORVEL_SECRET(g_variant_unref);
  if (fn) fn(value);
}

// --- GObject ---
gpointer(g_object_ref)(gpointer object) {
  // Returning the argument matches g_object_ref's contract, which hands back the object it was
  // given.
  QUORVEL_SECRET(g_object_ref);
  return fn ? fn(object) : object;
}

void g_object_unref(gpointer object) {
  QUORVEL_SECRET(g_object_unref);
  if (fn) fn(object);
}

// --- GIO ---
GCancellable* g_cancellable_new(void) {
  QUORVEL_SECRET(g_cancellable_new);
  return fn ? fn() : nullptr;
}

void g_cancellable_cancel(GCancellable* cancellable) {
  QUORVEL_SECRET(g_cancellable_cancel);
  if (fn) fn(cancellable);
}

gboolean g_cancellable_is_cancelled(GCancellable* cancellable) {
  QUORVEL_SECRET(g_cancellable_is_cancelled);
  return fn ? fn(cancellable) : FALSE;
}

// Without the library the result is null and `*error` is not set, so a caller must test the error
// pointer before reading its message. The same holds for the other calls here that take a
// GError**.
GDBusConnection* g_bus_get_sync(GBusType bus_type, GCancellable* cancellable, GError** error) {
  QUORVEL_SECRET(g_bus_get_sync);
  return fn ? fn(bus_type, cancellable, error) : nullptr;
}

// GLib consumes a floating `parameters` value, so one made by g_variant_new and passed straight in
// needs no unref of its own.
GVariant* g_dbus_connection_call_sync(GDBusConnection* connection, const gchar* bus_name, const gchar* object_path,
                                      const gchar* interface_name, const gchar* method_name, GVariant* parameters,
                                      const GVariantType* reply_type, GDBusCallFlags flags, gint timeout_msec,
                                      GCancellable* cancellable, GError** error) {
  QUORVEL_SECRET(g_dbus_connection_call_sync);
  return fn ? fn(connection, bus_name, object_path, interface_name, method_name, parameters, reply_type, flags,
                 timeout_msec, cancellable, error)
            : nullptr;
}

// --- libsecret ---
SecretService* secret_service_get_sync(SecretServiceFlags flags, GCancellable* cancellable, GError** error) {
  QUORVEL_SECRET(secret_service_get_sync);
  return fn ? fn(flags, cancellable, error) : nullptr;
}

void secret_service_disconnect(void) {
  QUORVEL_SECRET(secret_service_disconnect);
  if (fn) fn();
}

// The list and the references to its items belong to the caller; g_list_free_full with
// g_object_unref releases both.
GList* secret_service_search_sync(SecretService* service, const SecretSchema* schema, GHashTable* attributes,
                                  SecretSearchFlags flags, GCancellable* cancellable, GError** error) {
  QUORVEL_SECRET(secret_service_search_sync);
  return fn ? fn(service, schema, attributes, flags, cancellable, error) : nullptr;
}

void secret_password_free(gchar* password) {
  QUORVEL_SECRET(secret_password_free);
  if (fn) fn(password);
}

// The name/value pairs begin after `error` and end with a null name. Null can mean no match, a
// failure or a missing library; only a failure reported by libsecret sets `*error`. A password
// returned is to be freed with secret_password_free.
gchar* secret_password_lookup_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) {
  QUORVEL_SECRET(secret_password_lookupv_sync);
  if (!fn) return nullptr;
  va_list ap;
  va_start(ap, error);
  gchar* out = withAttributes<gchar*>(schema, ap, nullptr, [&](GHashTable* a) { return fn(schema, a, cancellable, error); });
  // withAttributes has read from `ap`, so its position is no longer defined and it can only be
  // ended.
  va_end(ap);
  return out;
}

gboolean secret_password_store_sync(const SecretSchema* schema, const gchar* collection, const gchar* label,
                                    const gchar* password, GCancellable* cancellable, GError** error, ...) {
  QUORVEL_SECRET(secret_password_storev_sync);
  if (!fn) return FALSE;
  va_list ap;
  va_start(ap, error);
  // The table form takes the attributes as its second argument, ahead of collection, label and
  // password, unlike the variadic form, where they come last.
  gboolean ok = withAttributes<gboolean>(
      schema, ap, FALSE, [&](GHashTable* a) { return fn(schema, a, collection, label, password, cancellable, error); });
  va_end(ap);
  return ok;
}

// FALSE also means that no stored password matched, so it is a failure for certain only when
// `*error` is set.
gboolean secret_password_clear_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) {
  QUORVEL_SECRET(secret_password_clearv_sync);
  if (!fn) return FALSE;
  va_list ap;
  va_start(ap, error);
  gboolean ok = withAttributes<gboolean>(schema, ap, FALSE, [&](GHashTable* a) { return fn(schema, a, cancellable, error); });
  va_end(ap);
  return ok;
}

}  // extern "C"
