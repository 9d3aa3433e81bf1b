// A browser's request head, parsed once when its blank line has arrived, and the rules that
// read it: how it is rewritten for an origin server or the upstream proxy, which special host
// it names, and the path the FTP gateway serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "service/wwwsocket/HttpFields.h"

// The forms a request target takes (RFC 9112, 3.2).
enum class TargetForm {
  kOrigin,     // "/path?query", the server named by the Host line
  kAbsolute,   // "http://host:port/path?query"
  kAuthority,  // "host:port", CONNECT only
  kAsterisk,   // "*", OPTIONS only
};

// Every text of the head lives in the memory it was made with: a connection's arena for the head
// the gateway reads (nothing of it is then allocated one by one), the heap otherwise. A head
// made as a copy of another is on the heap, so it may outlive the other's arena.
struct RequestHead {
  RequestHead() = default;
  explicit RequestHead(std::pmr::memory_resource* memory)
      : method(memory),
        target(memory),
        version(memory),
        scheme(memory),
        host(memory),
        authority(memory),
        pathAndQuery(memory),
        fields(memory) {}
  std::pmr::memory_resource* Memory() const { return fields.get_allocator().resource(); }

  std::pmr::string method;
  std::pmr::string target;   // as sent
  std::pmr::string version;  // "HTTP/1.1"
  TargetForm form = TargetForm::kOrigin;
  std::pmr::string scheme;         // of an absolute target, with its colon ("http:"); empty otherwise
  std::pmr::string host;           // a name, dotted IPv4, or an IPv6 literal without its brackets; may be empty
  bool ipv6 = false;               // the host is an IPv6 literal
  std::pmr::string authority;      // the checked host and port as the next hop gets them ("127.0.0.1:8080", "[::1]")
  std::uint16_t explicitPort = 0;  // the port the target or Host line names, 0 for none
  std::uint16_t schemePort = 0;    // the default port of the scheme, 0 for none
  std::pmr::string pathAndQuery;   // what an origin server gets as its target ("/" at least); no fragment
  FieldLines fields;               // the header field lines as sent, without CR LF
  std::size_t headBytes = 0;       // the head's length, blank line included
  BodyFraming framing = BodyFraming::kNone;
  std::int64_t contentLength = 0;
  bool expectContinue = false;  // "Expect: 100-continue" on an HTTP/1.1 request with a body
};

// The default port of a scheme beyond the built-in ones (the gateway's Ports table); false when
// it knows none.
using SchemePortLookup = std::function<bool(std::string_view scheme, std::uint16_t& port)>;

// The built-in schemes and their ports ("http:" 80, "https:" 443, "ftp:" 21, "gopher:" 70,
// "socks:" 1080, compared without case), then the lookup; 0 when neither knows the scheme.
std::uint16_t SchemeDefaultPort(std::string_view scheme, const SchemePortLookup& lookup = {});

// Looks for the blank line that ends a request head, each line ending at CR LF or at a bare LF.
// A lone CR (one followed by anything but LF), a NUL, or a first line that is no request line
// makes the head malformed as soon as it arrives. `end` gets the offset just past the blank
// line. `from` is how far an earlier call with a prefix of the same text got: the bytes before
// it are not looked at again.
HeadProgress FindRequestHeadEnd(std::string_view text, std::size_t& end, std::size_t from = 0);

// Parses a complete head (start line, fields, blank line), each line ending at CR LF or at a
// bare LF. False, with a short reason, for
// anything a server must refuse with 400: a request line that is not three parts split at
// single spaces, a version that is not HTTP/x.y, a target that is no valid form for its method,
// a host that is no name, IPv4 address or bracketed IPv6 literal, a port outside 1-65535, a bad
// field line, more than one Host line, a bad or conflicting Content-Length, a Transfer-Encoding
// other than chunked last, or both Transfer-Encoding and Content-Length.
bool ParseRequestHead(std::string_view head, RequestHead& parsed, std::string* reason = nullptr,
                      const SchemePortLookup& lookup = {});

// The port the request goes to: the explicit port when there is one, else the scheme's.
inline std::uint16_t EffectivePort(const RequestHead& head) {
  return head.explicitPort != 0 ? head.explicitPort : head.schemePort;
}

inline bool IsConnect(const RequestHead& head) { return head.method == "CONNECT"; }

// Every next hop gets what the gateway checked, never the browser's text, which another parser
// may read as another host: the target rebuilt from the scheme (lower case), the checked
// authority, and the path and query ("http://" and the Host line's authority for an origin-form
// target; the authority for a CONNECT).
std::string RebuiltTarget(const RequestHead& head);
// The heads for the next hop below are made in `memory` (a connection's arena; the heap when none
// is given), each in one piece.
// The head as an origin server gets it: the request line in origin form, one Host line naming
// the checked authority (the browser's own kept when it names exactly that), no "Proxy-" lines,
// the browser's Connection and Upgrade lines replaced by "Connection: close"; the other lines as
// sent.
std::pmr::string HeadForOrigin(const RequestHead& head,
                               std::pmr::memory_resource* memory = std::pmr::get_default_resource());
// The head as the upstream proxy gets it: the rebuilt target, a Host line of the browser's that
// names another host replaced as for an origin server (none is added), the browser's Connection, Proxy-Connection and
// Upgrade lines replaced by "Connection: close" and "Proxy-Connection: close"; the other lines ("Proxy-" ones included)
// as sent.
std::pmr::string HeadForProxy(const RequestHead& head,
                              std::pmr::memory_resource* memory = std::pmr::get_default_resource());
// A CONNECT as the upstream proxy gets it: the rebuilt authority, a Host line as for HeadForProxy,
// the other lines as sent.
std::pmr::string HeadForProxyTunnel(const RequestHead& head,
                                    std::pmr::memory_resource* memory = std::pmr::get_default_resource());

// The host a special request is looked up by: for a GET of an absolute http: URL, its host with
// any port as written ("portal:8080"); empty for every other request. A part of the head.
std::string_view SpecialRequestHost(const RequestHead& head);

// The path part of the target that the FTP gateway serves ("/pub/a.txt"), still %-encoded, no
// query or fragment.
std::string FtpPath(const RequestHead& head);
