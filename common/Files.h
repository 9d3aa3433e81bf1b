// Whole-file reading, existence test and path splitting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Reads the file as text in 512-byte blocks, each block ending at its first NUL byte. On a failed
// open returns false and leaves `text` untouched; otherwise empties it first.
bool ReadTextFile(const std::string& path, std::string& text);

// The largest page file the gateway serves.
inline constexpr std::size_t kMaxPageBytes = 1024 * 1024;

enum class PageRead { kRead, kMissing, kRefused };

// Reads a page the gateway serves to browsers (a special response, NoAccess.htm) as ReadTextFile
// does, but only a regular file of at most kMaxPageBytes that lies beneath one of `folders`, its
// path and any link in it resolved without leaving that folder, with one hard link only (another
// would be a second name of a file from anywhere), and none of the gateway's own files (its keys,
// hives and their journals and backups, whatever folder they are in). Never waits on a device or
// FIFO. kMissing when there is no such file; kRefused with the reason in `reason` for anything
// else that was not read. `text` changes only on kRead.
PageRead ReadPageFile(std::string_view path, const std::vector<std::string>& folders, std::string& text,
                      std::string& reason);

// The folder, besides the installation folder, whose pages the gateway serves: "pages" in the
// registry folder.
std::string PagesFolder();

// Every folder whose pages the gateway serves: the installation folder the build fixed (never a
// setting, which a group member may point at "/"), the build tree when this program runs from
// it (as under `make run`), and the pages folder.
std::vector<std::string> PageFolders();

// True when the file system reports a status for the path.
bool FileExists(const std::string& path);

// Splits at the later of the last '/' and the last '\'. Without a separator the name is the whole
// path and `directory` is left as it was.
void SplitPath(std::string_view path, std::string& directory, std::string& name);
