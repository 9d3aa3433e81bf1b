#include "platform/shell/ProgramManager.h"

#include <QFile>
#include <QXmlStreamReader>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/shell/Tool.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRefreshTimeoutMs = 2000;

// ASCII case folding, as the Program Manager compares group names.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::vector<std::string> SplitFolders(const std::string& list) {
  std::vector<std::string> folders;
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t cut = rest.find(':');
    if (cut != 0) folders.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return folders;
}

struct Folders {
  std::vector<std::string> config;  // the user's first, then the system's
  std::vector<std::string> data;
  size_t userConfig = 0;  // how many of `config` are the user's (0 or 1)
};

Folders XdgFolders() {
  Folders f;
  const std::string home = Env("HOME");
  std::string configHome = Env("XDG_CONFIG_HOME");
  if (configHome.empty() && !home.empty()) configHome = home + "/.config";
  if (!configHome.empty()) {
    f.config.push_back(configHome);
    f.userConfig = 1;
  }
  std::string configDirs = Env("XDG_CONFIG_DIRS");
  if (configDirs.empty()) configDirs = "/etc/xdg";
  for (auto& d : SplitFolders(configDirs)) f.config.push_back(d);

  std::string dataHome = Env("XDG_DATA_HOME");
  if (dataHome.empty() && !home.empty()) dataHome = home + "/.local/share";
  if (!dataHome.empty()) f.data.push_back(dataHome);
  std::string dataDirs = Env("XDG_DATA_DIRS");
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  for (auto& d : SplitFolders(dataDirs)) f.data.push_back(d);
  return f;
}

// A file name an entry may name: no folder part, nothing hidden.
bool PlainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name[0] != '.';
}

struct Group {
  std::vector<std::string> entries;  // desktop entries (applications/)
  std::string directory;             // the directory entry (desktop-directories/)
};

// The submenu named `group` in a menu file, with what it names; false when it has none.
bool FindGroup(const fs::path& menuFile, std::string_view group, Group& found) {
  QFile file(QString::fromStdString(menuFile.string()));
  if (!file.open(QIODevice::ReadOnly)) return false;
  QXmlStreamReader xml(&file);
  // One frame per open <Menu>: its name and what it names so far.
  struct Frame {
    std::string name;
    Group items;
  };
  std::vector<Frame> menus;
  bool matched = false;
  while (!xml.atEnd() && !matched) {
    const auto token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      const auto tag = xml.name();
      if (tag == u"Menu") {
        menus.emplace_back();
      } else if (!menus.empty() && tag == u"Name") {
        menus.back().name = xml.readElementText().trimmed().toStdString();
      } else if (!menus.empty() && tag == u"Directory") {
        menus.back().items.directory = xml.readElementText().trimmed().toStdString();
      } else if (!menus.empty() && tag == u"Filename") {
        menus.back().items.entries.push_back(xml.readElementText().trimmed().toStdString());
      }
    } else if (token == QXmlStreamReader::EndElement && xml.name() == u"Menu" && !menus.empty()) {
      // The root menu ("Applications") is the one the file merges into, never a group.
      if (menus.size() > 1 && SameName(menus.back().name, group)) {
        found = std::move(menus.back().items);
        matched = true;
      }
      menus.pop_back();
    }
  }
  return matched && !xml.hasError();
}

// The Icon= of a desktop or directory entry, when it is a theme icon name.
std::string IconOf(const fs::path& entry) {
  std::ifstream in(entry);
  bool mainGroup = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') mainGroup = line == "[Desktop Entry]";
    if (mainGroup && line.starts_with("Icon=")) {
      std::string icon = line.substr(5);
      return PlainName(icon) ? icon : std::string();
    }
  }
  return {};
}

// Removes the file (or link) when it is there; false when it is there and stays. `removed`
// (may be null) tells whether a file went.
bool RemoveIfThere(const fs::path& file, bool* removed = nullptr) {
  std::error_code error;
  const auto status = fs::symlink_status(file, error);
  if (error || !fs::exists(status) || fs::is_directory(status)) return true;
  const bool gone = fs::remove(file, error);
  if (removed) *removed = gone;
  return gone;
}

// Removes `folder` and then its parents while they are empty, stopping below `top`: the menu
// folders an install made for the group go with it, and the menu refresh finds no empty folder
// to write a cache into.
void RemoveEmptyFolders(fs::path folder, const fs::path& top) {
  std::error_code error;
  const fs::path stop = top.lexically_normal();
  folder = folder.lexically_normal();
  while (folder != stop && folder.has_parent_path() && folder.string().starts_with(stop.string() + "/")) {
    if (!fs::is_directory(folder, error) || !fs::is_empty(folder, error) || !fs::remove(folder, error)) return;
    folder = folder.parent_path();
  }
}

// The hicolor icons named `icon` under one data folder, and the folders that leaves empty.
bool RemoveThemeIcons(const fs::path& dataFolder, const std::string& icon) {
  const fs::path theme = dataFolder / "icons" / "hicolor";
  std::error_code error;
  if (!fs::is_directory(theme, error)) return true;
  bool removedAll = true;
  std::vector<fs::path> emptied;
  for (const auto& size : fs::directory_iterator(theme, error)) {
    if (!size.is_directory(error)) continue;
    for (const char* extension : {".png", ".svg", ".xpm"}) {
      bool removed = false;
      removedAll = RemoveIfThere(size.path() / "apps" / (icon + extension), &removed) && removedAll;
      if (removed) emptied.push_back(size.path() / "apps");
    }
  }
  // Only folders an icon went from, once the iteration is over.
  for (const fs::path& apps : emptied) RemoveEmptyFolders(apps, dataFolder);
  return removedAll;
}

}  // namespace

bool DeleteProgramGroup(std::string_view group) {
  const Folders folders = XdgFolders();
  bool foundAny = false;
  bool removedAll = true;
  bool userGroup = false;
  std::vector<fs::path> emptied;  // merge folders a group file was removed from
  for (size_t i = 0; i < folders.config.size(); ++i) {
    const fs::path merged = fs::path(folders.config[i]) / "menus" / "applications-merged";
    std::error_code error;
    if (!fs::is_directory(merged, error)) continue;
    for (const auto& item : fs::directory_iterator(merged, error)) {
      if (item.path().extension() != ".menu") continue;
      Group found;
      if (!FindGroup(item.path(), group, found)) continue;
      foundAny = true;
      if (i < folders.userConfig) userGroup = true;

      std::vector<std::pair<std::string, std::string>> files;  // (folder under data, name)
      for (const std::string& entry : found.entries) {
        if (PlainName(entry)) files.emplace_back("applications", entry);
      }
      if (PlainName(found.directory)) files.emplace_back("desktop-directories", found.directory);
      std::vector<std::string> icons;
      for (const std::string& data : folders.data) {
        for (const auto& [sub, name] : files) {
          const fs::path file = fs::path(data) / sub / name;
          const std::string icon = IconOf(file);
          if (!icon.empty()) icons.push_back(icon);
          bool removed = false;
          removedAll = RemoveIfThere(file, &removed) && removedAll;
          if (removed) RemoveEmptyFolders(file.parent_path(), data);
        }
      }
      for (const std::string& data : folders.data) {
        for (const std::string& icon : icons) removedAll = RemoveThemeIcons(data, icon) && removedAll;
      }
      // A program of the group that starts with every session has its entry, by the same name,
      // in an autostart folder of the configuration folders.
      for (const std::string& config : folders.config) {
        for (const std::string& entry : found.entries) {
          if (PlainName(entry)) removedAll = RemoveIfThere(fs::path(config) / "autostart" / entry) && removedAll;
        }
      }
      removedAll = RemoveIfThere(item.path()) && removedAll;
      emptied.push_back(merged);
    }
  }
  for (const fs::path& merged : emptied) RemoveEmptyFolders(merged, merged.parent_path().parent_path());
  if (foundAny && ToolInstalled("xdg-desktop-menu")) {
    RunTool({"xdg-desktop-menu", "forceupdate", "--mode", userGroup ? "user" : "system"}, nullptr, kRefreshTimeoutMs);
  }
  return foundAny && removedAll;
}

bool ExecuteProgramManagerCommands(std::string_view commands) {
  bool all = true;
  bool any = false;
  while (true) {
    const size_t open = commands.find('[');
    if (open == std::string_view::npos) break;
    const size_t close = commands.find(']', open);
    if (close == std::string_view::npos) return false;
    const std::string_view command = commands.substr(open + 1, close - open - 1);
    commands.remove_prefix(close + 1);
    any = true;
    const size_t paren = command.find('(');
    if (paren == std::string_view::npos || !command.ends_with(")")) {
      all = false;
      continue;
    }
    const std::string_view verb = command.substr(0, paren);
    std::string_view argument = command.substr(paren + 1, command.size() - paren - 2);
    if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"') {
      argument = argument.substr(1, argument.size() - 2);
    }
    if (SameName(verb, "DeleteGroup") && !argument.empty()) {
      all = DeleteProgramGroup(argument) && all;
    } else {
      all = false;
    }
  }
  return any && all;
}
