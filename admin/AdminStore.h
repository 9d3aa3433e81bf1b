// Where the settings program's writes go: the two settings stores, or nowhere while the registry
// is read-only for this user. A failed write is remembered so that it can be reported once.
#pragma once

#include <cstdint>
#include <string_view>

#include "access/AccessList.h"

class AdminStore {
 public:
  explicit AdminStore(bool readOnly) : readOnly_(readOnly) {}

  bool ReadOnly() const { return readOnly_; }

  // Entries store first, then the profile store; true only when both were written.
  bool WriteInt(std::string_view section, std::string_view name, std::int32_t value);
  bool WriteString(std::string_view section, std::string_view name, std::string_view value);
  // The "Access" section, profile store only.
  bool SaveAccess(const AccessList& list, int allowAll);
  // Records a write that could not be made for another reason (a secret that cannot be sealed).
  void Failed() { failed_ = true; }

  // True once, the first time it is asked after a write failed.
  bool TakeFailureToReport();

 private:
  bool Done(bool written);

  bool readOnly_;
  bool failed_ = false;
  bool reported_ = false;
};
