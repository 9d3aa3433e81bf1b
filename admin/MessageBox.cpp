/*
 * Shows modal warnings captioned from the string table; ShowResourceMessage fills in its text and
 * hands it to ShowMessage, which returns once the user has closed the box.
 */
#include "admin/MessageBox.h"

#include <QMessageBox>

#include "admin/QtText.h"
#include "admin/ResourceText.h"
#include "common/ResourceString.h"

void ShowMessage(QWidget* parent, std::string_view text) {
  QMessageBox box(QMessageBox::Warning, ToQt(LoadResourceString(AdminString::kSheetCaption)), ToQt(text),
                  QMessageBox::Ok, parent);
  box.exec();
}

void ShowResourceMessage(QWidget* parent, unsigned id, std::string_view first, std::string_view second) {
  ShowMessage(parent, FormatResourceString(id, {first, second}));
}
