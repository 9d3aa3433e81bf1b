// The Program Manager's stand-in: a program group is a submenu of the desktop's application menu
// (freedesktop.org desktop menus). The group is a menu file in a "menus/applications-merged"
// folder of the configuration folders ($XDG_CONFIG_HOME, $XDG_CONFIG_DIRS) whose submenu bears
// the group's name; its items are the desktop entries and the directory entry that the submenu
// names, kept in the "applications" and "desktop-directories" folders of the data folders
// ($XDG_DATA_HOME, $XDG_DATA_DIRS), and the icons those entries name in the hicolor theme. An
// entry of the group may also be in an "autostart" folder of the configuration folders (a
// program that starts with every desktop session): it goes with the group.
#pragma once

#include <string_view>

// Carries out Program Manager commands: one or more "[Command(arguments)]". Understood:
// DeleteGroup(name). True when every command was understood and carried out.
bool ExecuteProgramManagerCommands(std::string_view commands);

// Removes the group (group names fold case): its menu file, its entries and their icons, and the
// menu folders that this leaves empty. Then refreshes the desktop's menu cache when
// xdg-desktop-menu is installed. False when no such
// group exists or a file of it could not be removed.
bool DeleteProgramGroup(std::string_view group);
