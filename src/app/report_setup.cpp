/*
 * Builds the error-report client's options from the program's identity, the report address and its
 * folders, and starts the client with them; client_options only fills a struct, so init is the one
 * call here with an effect.
 */
#include "report_setup.hpp"

#include "telemetry.hpp"

namespace halvi::telemetry {

sentry::Options client_options(const AppIdentity& identity, std::string_view dsn, const Folders& folders) {
  sentry::Options o;
  o.dsn = std::string(dsn);
  o.release = identity.release_name();
  o.environment = "production";
  o.before_send = before_send;
  o.before_breadcrumb = before_breadcrumb;
  o.user_agent = identity.user_agent();
  o.sdk_name = "halvi.native";
  o.sdk_version = identity.version_text;
  o.crash_folder = folders.data;
  o.install_crash_handlers = true;
  return o;
}

Status init(const AppIdentity& identity, std::string_view dsn, const Folders& folders) {
  return init(client_options(identity, dsn, folders));
}

}  // namespace halvi::telemetry
