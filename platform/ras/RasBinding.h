// The Remote Access functions bound at run time by string id: the provider library whose file
// name is string RasString::kLibrary of the program's table, and each function by the name its
// string id gives. Shared by every program that uses Remote Access.
#pragma once

#include <string_view>

#include "platform/ras/Ras.h"
#include "resources/StringIds.h"

// The library is loaded once; a failed load is never tried again. True when it is loaded.
bool LoadRasLibrary();
// The address of the function named by the string id, looked up anew at each call; null when the
// library or the function is missing.
void* GetRasFunction(unsigned stringId);
// The same for a function named directly.
void* GetRasFunctionNamed(std::string_view functionName);

// The function of that string id as its pointer type (one of the Ras*Fn types of Ras.h).
template <typename Function>
Function BindRas(unsigned stringId) {
  return reinterpret_cast<Function>(GetRasFunction(stringId));
}
