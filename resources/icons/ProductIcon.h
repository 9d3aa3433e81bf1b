// The product icon (icon 128) at every size it is drawn in, 16 to 256 pixels, for the windows of
// the settings program, the accounts program and the uninstaller: taskbars and window switchers
// pick the size they show from them.
#pragma once

#include <QIcon>

QIcon ProductIcon();

// Makes it the icon of every window of the program (message boxes and dialogs included).
void UseProductIconForWindows();
