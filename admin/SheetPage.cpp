/*
 * Defines the page base class's destructor outside its header.
 */
#include "admin/SheetPage.h"

SheetPage::~SheetPage() = default;
