#include "admin/CQGAdminApp.h"

#include "admin/AdminStore.h"
#include "admin/MessageBox.h"
#include "admin/QGSheet.h"
#include "common/ResourceString.h"
#include "platform/ras/RasBinding.h"
#include "platform/registry/RegistryAccess.h"
#include "settings/Settings.h"

CQGAdminApp::CQGAdminApp() = default;
CQGAdminApp::~CQGAdminApp() = default;

int CQGAdminApp::Run() {
  SetProfileKey(LoadResourceString(AdminString::kRegistryKeyName), LoadResourceString(AdminString::kProfileName));
  rasLoaded_ = LoadRasLibrary();
  // A registry this user cannot change is said once, before anything else; the sheet then
  // shows the settings without saving them.
  const bool readOnly = !CanWriteRegistry();
  if (readOnly) ShowResourceMessage(nullptr, AdminString::kRegistryReadOnly, RegistryFolder());
  store_ = std::make_unique<AdminStore>(readOnly);
  QGSheet sheet(*store_, rasLoaded_);
  sheet.exec();
  return 0;
}
