/*
 * Decides whether the gateway may start on its registry, and keeps the hives' copies and error
 * reports. TakeRegistry locks the folder first and checks the hives second, so the check runs
 * while the folder is held. Start failures go through ReportStartFailure, which adds standard
 * error to the event and the diagnostic line of ReportGatewayError. BackupDue only compares two
 * times; its caller keeps the time of the last copy and calls BackupHives.
 */
#include "service/gateway/RegistryGuard.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <set>

#include "common/ResourceString.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/Registry.h"
#include "settings/Settings.h"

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
    // The set lives as long as the process, so a setting that fails again later stays silent.
    if (!reported.insert(std::string(setting)).second) return;
  }
  const HKEY& root = SelectedSettingsStore() == SettingsStore::Entries ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  ReportGatewayError(RegHiveFile(setting.starts_with("Access\\") ? HKEY_CURRENT_USER : root),
                     "the setting " + std::string(setting) + " could not be read: the request is refused");
}

namespace {

// Reported where the operator looks first: the event log, the diagnostic log and standard error
// (the terminal in program mode, the journal under systemd).
void ReportStartFailure(const HiveProblem& problem) {
  ReportGatewayError(problem.file, problem.diagnostic);
  const std::string product = LoadResourceString(ServiceString::kProductName);
  std::fprintf(stderr, "%s error: %s - %s\n", product.c_str(), problem.file.c_str(), problem.diagnostic.c_str());
}

}  // namespace

std::unique_ptr<RegFolderLock> TakeRegistry() {
  long holder = 0;
  HiveProblem problem;
  std::unique_ptr<RegFolderLock> lock = RegFolderLock::Acquire(holder, problem);
  if (!lock) {
    ReportStartFailure(problem);
    return nullptr;
  }
  const std::vector<HiveProblem> problems = RegCheckHives();
  if (problems.empty()) return lock;
  // Each problem is reported before the refusal, so one start attempt shows them all. Returning
  // null destroys the lock object and so gives the folder up.
  for (const HiveProblem& found : problems) {
    HiveProblem told = found;
    if (found.file.ends_with(".db")) {
      told.diagnostic += "; it is kept as it is for inspection";
      struct stat st {};
      // The copy is named only when stat finds it: for "x.db" that is "x.db.bak".
      if (stat((found.file + ".bak").c_str(), &st) == 0)
        told.diagnostic += " (the copy to restore: " + found.file + ".bak)";
    }
    ReportStartFailure(told);
  }
  return nullptr;
}

void BackupHives() {
  for (const HKEY* key : {&HKEY_LOCAL_MACHINE, &HKEY_CURRENT_USER}) {
    HiveProblem problem;
    // A failed copy is reported and the loop goes on, so one bad hive does not cost the other its
    // copy.
    if (!RegBackupHive(*key, problem)) ReportGatewayError(problem.file, "no backup copy made: " + problem.diagnostic);
  }
}

// Both times are in seconds. With a last copy at 1000, 87399 is not yet due, 87400 is (86400
// later), and 999 is due at once.
bool BackupDue(long long lastSeconds, long long nowSeconds) {
  constexpr long long kDay = 24 * 60 * 60;
  // A clock set back starts the day again rather than never making a copy.
  return nowSeconds < lastSeconds || nowSeconds - lastSeconds >= kDay;
}
