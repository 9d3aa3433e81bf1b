// The settings program: its start-up, and what it keeps for the whole run (the Remote Access
// provider library, where its writes go).
#pragma once

#include <memory>

class AdminStore;

class CQGAdminApp {
 public:
  CQGAdminApp();
  ~CQGAdminApp();

  // Sets the profile store's key, loads the provider, checks that the registry can be written
  // (saying once when it cannot) and runs the sheet. The program's exit code.
  int Run();

  bool RasLoaded() const { return rasLoaded_; }

 private:
  bool rasLoaded_ = false;
  std::unique_ptr<AdminStore> store_;
};
