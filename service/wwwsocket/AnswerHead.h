// The head of a server's answer, read before anything of it is relayed: its status decides
// whether a body follows, its fields how the body ends, and the hop-by-hop fields give way to
// "Connection: close" on the way to the browser.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "service/wwwsocket/HttpFields.h"

// Its texts live in the memory it was made with (a connection's arena, or the heap); a head made
// as a copy of another is on the heap.
struct AnswerHead {
  AnswerHead() = default;
  explicit AnswerHead(std::pmr::memory_resource* memory) : statusLine(memory), version(memory), fields(memory) {}
  std::pmr::memory_resource* Memory() const { return fields.get_allocator().resource(); }

  std::pmr::string statusLine;  // as sent
  std::pmr::string version;     // "HTTP/1.1"
  int status = 0;               // 100-999
  FieldLines fields;            // as sent (old forms repaired), without CR LF
  std::size_t headBytes = 0;    // blank line included
  BodyFraming framing = BodyFraming::kClose;
  std::int64_t contentLength = 0;
};

// An answer head larger than this gets the upstream-failure page instead.
constexpr std::size_t kMaxAnswerHeadBytes = 65536;

// Looks for the blank line that ends an answer head, each line ending at CR LF or at a bare LF
// (as servers send them, and every browser reads them). Bytes that cannot begin "HTTP/", or a
// first line that is no status line, make the head malformed as soon as they arrive: a server
// that speaks another protocol (an FTP server's greeting, say) is not waited for. `end` gets
// the offset just past the blank line. `from` is how far an earlier call with a prefix of the
// same text got.
HeadProgress FindAnswerHeadEnd(std::string_view text, std::size_t& end, std::size_t from = 0);
// The status code of a head whose first line FindAnswerHeadEnd has taken for a status line.
int AnswerStatus(std::string_view head);

// Parses a complete answer head (status line, fields, blank line), each line ending at CR LF or
// at a bare LF. `toHead` tells that the request was a HEAD, whose answer has no body whatever
// its fields say. Two old forms are repaired as Squid repairs them: a folded line (obs-fold)
// joins the field before it with one space, and white space between a field name and its colon
// is dropped; `fields` then holds the repaired lines. False for a status line that is not
// "HTTP/x.y" and a three-digit code, a fold before the first field, any other bad field line
// (no colon, an empty or bad name, a CR or NUL inside), or a bad or conflicting Content-Length.
bool ParseAnswerHead(std::string_view head, bool toHead, AnswerHead& parsed);

// An interim answer (1xx other than 101): the final one follows it.
inline bool IsInterim(int status) { return status >= 100 && status < 200 && status != 101; }
inline bool IsInterim(const AnswerHead& head) { return IsInterim(head.status); }

// A switch to another protocol. The gateway never asks for one (it drops the browser's Upgrade),
// and it relays none: a server that switches anyway is answered for with the failure page.
inline bool IsProtocolSwitch(const AnswerHead& head) { return head.status == 101; }

// An HTTP/1.0 browser knows no transfer codings: it gets a chunked body as plain content that
// ends when the connection closes.
inline bool KnowsTransferCodings(std::string_view requestVersion) { return requestVersion >= "HTTP/1.1"; }

// The transfer codings of the answer that the browser cannot read, joined by ", "; empty when it
// reads them all. Chunked coding is read by every HTTP/1.1 browser, and reaches an HTTP/1.0 one
// de-chunked when it is the last; any other coding only by an HTTP/1.1 browser whose TE field
// (`requestTe`) asks for it. Nothing the gateway does not decode may reach a browser that cannot.
std::string CodingsBrowserCannotRead(const AnswerHead& head, std::string_view requestVersion,
                                     std::string_view requestTe);

// The head as the browser gets it: the status line and fields as sent, but without Connection,
// Keep-Alive, Proxy-Connection and the fields that Connection names, and with
// "Connection: close". A chunked answer loses a Content-Length line it also carried. For a
// browser that knows no transfer codings (`codings` false) the Transfer-Encoding lines go too,
// and a chunked body must reach it de-chunked. Made in `memory` (the heap when none is given),
// with room for `room` bytes more (the body bytes that leave with it).
std::pmr::string HeadForBrowser(const AnswerHead& head, bool codings = true,
                                std::pmr::memory_resource* memory = std::pmr::get_default_resource(),
                                std::size_t room = 0);
