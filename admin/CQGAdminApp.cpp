#include "admin/CQGAdminApp.h"

#include "admin/AdminStore.h"
#include "admin/MessageBox.h"
#include "admin/QGSheet.h"
#include "common/ResourceString.h"
#include "platform/registry/RegistryAccess.h"
#include "service/settings/Settings.h"

namespace {
constexpr unsigned kProfileName = 1012;
constexpr unsigned kRegistryKeyName = 1312;
constexpr unsigned kRasLibraryName = 1029;
constexpr unsigned kReadOnlyMessage = 2000;
}  // namespace

CQGAdminApp::CQGAdminApp() = default;
CQGAdminApp::~CQGAdminApp() = default;

int CQGAdminApp::Run() {
  SetProfileKey(LoadResourceString(kRegistryKeyName), LoadResourceString(kProfileName));
  rasLibrary_ = LoadRasProvider(LoadResourceString(kRasLibraryName));
  // A registry this user cannot change is said once, before anything else; the sheet then
  // shows the settings without saving them.
  const bool readOnly = !CanWriteRegistry();
  if (readOnly) ShowResourceMessage(nullptr, kReadOnlyMessage, RegistryFolder());
  store_ = std::make_unique<AdminStore>(readOnly);
  QGSheet sheet(*store_, rasLibrary_);
  sheet.exec();
  return 0;
}
