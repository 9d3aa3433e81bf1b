// The icons of the pages and dialogs, and the program's own icon.
#pragma once

#include <QIcon>

class QLabel;
class QWidget;

enum class PageIconKind { Connection, Clients, Access, Redirection, Range };

// A label showing the icon of that page, 32 pixels square.
QLabel* PageIcon(PageIconKind kind, QWidget* parent);
// The program's icon (sheet and About box).
QIcon ApplicationIcon();
