// The pieces of an HTTP/1.1 message head that requests and answers share: header field lines,
// the framing of the body that follows the head, and the limits of what the gateway accepts.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The field lines of a head, each as sent without its line end. In the memory the head's owner
// gives (a connection's arena), so that a head costs no allocation of its own.
using FieldLines = std::pmr::vector<std::pmr::string>;

// How the end of a message body is found.
enum class BodyFraming {
  kNone,     // no body
  kLength,   // exactly Content-Length bytes
  kChunked,  // chunked transfer coding, up to and including the last chunk and its trailer
  kClose,    // until the sender closes (answers only)
};

// How much of a head the bytes received so far hold.
enum class HeadProgress {
  kIncomplete,  // no blank line yet, and nothing yet that rules the head out
  kComplete,    // the blank line has arrived
  kMalformed,   // the head can already be refused: it waits for nothing more
};

// Whether the LF at `lf` ends a head, being followed by LF or by CR LF; `end` is then the offset
// just past the blank line.
bool BlankLineFollows(std::string_view text, std::size_t lf, std::size_t& end);

// Where a head ends: the offset just past the blank line's CR LF CR LF, or npos while it has
// not arrived.
std::size_t FindHeadEnd(std::string_view text);

// One "Name: value" line split at its first ':'. False for a line that is no field line: no
// colon, an empty name, a character in the name that a field name cannot hold (white space
// before the colon included), or a line that starts with white space (an obsolete folded line).
bool SplitField(std::string_view line, std::string_view& name, std::string_view& value);

// How the lines of a head end.
enum class LineEnds {
  kCrLf,      // CR LF only: a bare LF is refused
  kCrLfOrLf,  // CR LF or a bare LF (what a request head may use); a lone CR is still refused
};

// The field lines of a head: every line after the start line, up to the blank line.
// `head` holds the start line, the field lines and the blank line; false when a line is no
// field line or holds a CR, LF or NUL that does not end it.
bool SplitFieldLines(std::string_view head, std::string_view& startLine, FieldLines& fields,
                     LineEnds ends = LineEnds::kCrLf);

// True when `line`, a field line already checked, is a field of that name (in any case); `value`
// is then its value, trimmed. The name is compared before anything is split: most lines are other
// fields.
bool IsFieldNamed(std::string_view line, std::string_view name, std::string_view& value);

// The value of the first field with that name (compared without case), trimmed; empty when
// there is none. `count` (when given) receives how many fields have that name.
std::string_view FieldValue(const FieldLines& fields, std::string_view name, int* count = nullptr);

// Whether a comma-separated field value lists the token (compared without case).
bool ListHasToken(std::string_view value, std::string_view token);
// The last member of a comma-separated list, trimmed.
std::string_view LastListMember(std::string_view value);

// Every Content-Length field of the head must hold the same run of decimal digits and nothing
// else. `present` tells whether there was one; false when one is malformed or they disagree.
bool ReadContentLength(const FieldLines& fields, bool& present, std::int64_t& length);
