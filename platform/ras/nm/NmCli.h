// Running nmcli (or another NetworkManager tool) without a shell, and reading its terse output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ToolRun {
  bool started = false;  // false: the program could not be started (not installed)
  int exitCode = -1;     // the exit status, -1 when it did not exit normally
  std::string output;    // what it wrote to standard output
};

// What a run hands the program besides its arguments.
struct ToolInput {
  std::string standardInput;  // written to its standard input, which is then closed
  // When set, this text is readable by the program as the file kSecretFilePath (an anonymous
  // in-memory file on an inherited descriptor), never on a command line or on disk.
  std::optional<std::string> secretFile;
};

inline constexpr std::string_view kSecretFilePath = "/dev/fd/3";

// Runs `arguments` (arguments[0] looked up on PATH) and waits for it to end. Standard error is
// discarded; no other descriptor of this process reaches the program.
ToolRun RunTool(const std::vector<std::string>& arguments, const ToolInput& input = {});

// Splits one line of nmcli's terse output into its fields ("\:" is a colon inside a field,
// "\\" a backslash).
std::vector<std::string> SplitTerseLine(std::string_view line);
