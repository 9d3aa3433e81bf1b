#include "admin/CQGAdminApp.h"

#include <cstdio>

#include "admin/AdminStore.h"
#include "admin/MessageBox.h"
#include "admin/QGSheet.h"
#include "admin/ResourceText.h"
#include "common/ResourceString.h"
#include "platform/ras/RasBinding.h"
#include "platform/registry/RegistryAccess.h"
#include "settings/Settings.h"

CQGAdminApp::CQGAdminApp() = default;
CQGAdminApp::~CQGAdminApp() = default;

int CQGAdminApp::Run() {
  SetProfileKey(LoadResourceString(AdminString::kRegistryKeyName), LoadResourceString(AdminString::kProfileName));
  // Settings that cannot be read are not shown: the pages would show the defaults as if they were
  // the gateway's settings.
  if (!CanReadRegistry()) {
    const std::string text = FormatResourceString(AdminString::kRegistryUnreadable, {RegistryFolder()});
    std::fprintf(stderr, "QGAdmin: %s\n", text.c_str());
    ShowMessage(nullptr, text);
    return 1;
  }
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
