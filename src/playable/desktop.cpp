/*
 * Reads GNOME's proxy settings into one server text and a bypass list, filling both only while the
 * mode is manual. The http and https child settings each pass through hostPort, and a scheme
 * without a host adds no piece.
 */
#include "playable/desktop.h"

#include <gio/gio.h>

namespace palimbrosa::playable {

namespace {

// "host:port" of one child schema (http, https), or "" without a host.
std::string hostPort(GSettings* s) {
  gchar* host = g_settings_get_string(s, "host");
  std::string h = host ? host : "";
  g_free(host);
  if (h.empty()) return "";
  const int port = g_settings_get_int(s, "port");
  return port > 0 ? h + ":" + std::to_string(port) : h;
}

}  // namespace

DesktopProxySettings ReadDesktopProxy() {
  DesktopProxySettings out;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return out;
  // g_settings_new aborts the program when its schema is not installed, so the lookup has to come
  // first. TRUE searches the parent sources as well.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (!schema) return out;
  g_settings_schema_unref(schema);

  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  gchar* mode = g_settings_get_string(proxy, "mode");
  out.manual = mode && std::string(mode) == "manual";
  g_free(mode);
  if (out.manual) {
    for (const char* scheme : {"http", "https"}) {
      GSettings* child = g_settings_get_child(proxy, scheme);
      const std::string at = hostPort(child);
      g_object_unref(child);
      if (at.empty()) continue;
      // The separator goes in only after an earlier piece, so an https host alone gives
      // "https=host:port".
      if (!out.server.empty()) out.server += ";";
      out.server += std::string(scheme) + "=" + at;
    }
    gchar** hosts = g_settings_get_strv(proxy, "ignore-hosts");
    for (gchar** h = hosts; h && *h; h++) out.bypass.emplace_back(*h);
    g_strfreev(hosts);
  }
  g_object_unref(proxy);
  return out;
}

}  // namespace palimbrosa::playable
