// The settings program: its start-up, and what it keeps for the whole run (the Remote Access
// provider library, where its writes go).
#pragma once

#include <memory>

#include "platform/ras/Ras.h"

class AdminStore;

class CQGAdminApp {
 public:
  CQGAdminApp();
  ~CQGAdminApp();

  // Sets the profile store's key, loads the provider, checks that the registry can be written
  // (saying once when it cannot) and runs the sheet. The program's exit code.
  int Run();

  HRASLIBRARY RasLibrary() const { return rasLibrary_; }

 private:
  HRASLIBRARY rasLibrary_ = nullptr;
  std::unique_ptr<AdminStore> store_;
};
