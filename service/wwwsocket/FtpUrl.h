// The parts of an ftp: URL's path beyond its segments: the typecode that asks for a kind of
// transfer.
#pragma once

#include <string>
#include <string_view>

// What ";type=" at the end of an ftp: URL's path asks for (RFC 1738).
enum class FtpTypecode {
  kNone,       // no typecode: a file in binary, a directory as a listing
  kImage,      // ";type=i": the file in binary
  kAscii,      // ";type=a": the file as text, its lines ending in CR LF as the server sends them
  kDirectory,  // ";type=d": the path names a directory, which is listed
};

// Takes a typecode (";type=a", "i" or "d", in either case) off the end of the path's last
// segment and tells which it was; a path without one, or with another, is left as it is.
FtpTypecode TakeFtpTypecode(std::string& path);

// The text with its %xx escapes decoded (an escape of 0 dropped, a '%' that begins none kept).
std::string DecodeUrl(std::string_view text);
// The value of a text of hexadecimal digits (either case), -1 when a character is none, or when
// the text is too long for an int.
int HexValue(std::string_view text);
