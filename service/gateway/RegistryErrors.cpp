/*
 * Turns a failed registry read into an error event and a diagnostic line.
 * ReportSettingsReadFailure drops repeats of a setting, picks the hive to name and passes it on
 * with the wording of the refusal. ReportGatewayError writes the diagnostic line first, so the
 * message survives when no event source can be registered.
 */
#include "service/gateway/RegistryErrors.h"

#include <mutex>
#include <set>

#include "common/ResourceString.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/Registry.h"
#include "service/settings/Settings.h"

void ReportGatewayError(std::string_view what, std::string_view detail) {
  const std::string product = LoadResourceString(ServiceString::kProductName);
  const std::string first = product + " error: " + std::string(what);
  DiagnosticLog("%s - %s", first.c_str(), std::string(detail).c_str());
  EVENTSOURCE_HANDLE source = RegisterEventSource(nullptr, product.c_str());
  if (source == nullptr) return;
  ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 0, {first, std::string(detail)});
  DeregisterEventSource(source);
}

void ReportSettingsReadFailure(std::string_view setting) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> reported;
  {
    std::lock_guard guard(lock);
    // insert reports in .second whether the name is new, so testing and recording are one step
    // under the lock.
    if (!reported.insert(std::string(setting)).second) return;
  }
  const HKEY& root = SelectedSettingsStore() == SettingsStore::Entries ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  ReportGatewayError(RegHiveFile(setting.starts_with("Access\\") ? HKEY_CURRENT_USER : root),
                     "the setting " + std::string(setting) + " could not be read: the request is refused");
}
