// Whole-file reading, existence test and path splitting.
#pragma once

#include <string>
#include <string_view>

// Reads the file as text in 512-byte blocks, each block ending at its first NUL byte. On a failed
// open returns false and leaves `text` untouched; otherwise empties it first.
bool ReadTextFile(const std::string& path, std::string& text);

// True when the file system reports a status for the path.
bool FileExists(const std::string& path);

// Splits at the later of the last '/' and the last '\'. Without a separator the name is the whole
// path and `directory` is left as it was.
void SplitPath(std::string_view path, std::string& directory, std::string& name);
