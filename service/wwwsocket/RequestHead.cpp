#include "service/wwwsocket/RequestHead.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/IPv4Address.h"
#include "common/Text.h"
#include "net/UrlHost.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";

bool Fail(std::string* reason, const char* why) {
  if (reason != nullptr) *reason = why;
  return false;
}

bool IsMethodChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsVersion(std::string_view v) {
  return v.size() == 8 && v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7]));
}

// A host name or dotted IPv4 address: letters, digits, '-', '.' and '_'.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// The text between the brackets of an IPv6 literal: hexadecimal groups separated by ':' (at
// most one "::"), optionally ending in a dotted IPv4 address.
bool IsIPv6Literal(std::string_view text) {
  if (text.size() < 2 || text.size() > 45) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (text.starts_with("::")) {
    compressed = true;
    i = 2;
  } else if (text.front() == ':') {
    return false;
  }
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j < text.size() && text[j] == '.') {
      // The last 32 bits written as IPv4.
      const std::string_view v4 = text.substr(i);
      int dots = 0;
      for (const char c : v4) {
        if (c == '.')
          ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c)))
          return false;
      }
      if (dots != 3 || v4.find("..") != std::string_view::npos || v4.back() == '.') return false;
      groups += 2;
      i = text.size();
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
    } else if (i == text.size()) {
      return false;  // a single trailing ':'
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

// The host as the destination check reads it, which is how the next hop must read it too: an
// IPv4 address in dotted decimal whatever form it was written in ("0x7f.1" is 127.0.0.1), a name
// in lower case without its trailing dot, an IPv6 literal in brackets. A host that is none of
// these stays as written: the destination check refuses it before anything is sent. Appended to
// `out`.
void AppendCheckedHost(std::string_view host, bool ipv6, std::pmr::string& out) {
  // An IPv6 literal (it holds a colon) reads the same with its brackets or without.
  const UrlHost checked = ParseUrlHost(host);
  switch (checked.kind) {
    case UrlHost::Kind::kIPv4: out += FormatAddress(checked.ipv4); return;
    case UrlHost::Kind::kIPv6:
      out += '[';
      out += checked.text;
      out += ']';
      return;
    case UrlHost::Kind::kName:
      if (!checked.text.ends_with('.')) {  // "a.." is no name to rewrite
        out += checked.text;
        return;
      }
      break;
    case UrlHost::Kind::kInvalid: break;
  }
  if (ipv6) out += '[';
  out += host;
  if (ipv6) out += ']';
}

// host [":" port] with the host a name, IPv4 or a bracketed IPv6 literal. An empty text gives an
// empty host (only a Host line may be empty).
bool ParseAuthority(std::string_view text, RequestHead& parsed, bool portRequired, std::string* reason) {
  parsed.host.clear();
  parsed.ipv6 = false;
  parsed.explicitPort = 0;
  parsed.authority.assign(text);
  if (text.empty()) return portRequired ? Fail(reason, "no host") : true;
  std::string_view host;
  std::string_view rest;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return Fail(reason, "unclosed IPv6 literal");
    host = text.substr(1, close - 1);
    if (!IsIPv6Literal(host)) return Fail(reason, "bad IPv6 literal");
    parsed.ipv6 = true;
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (!IsHostName(host)) return Fail(reason, "bad host");
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return Fail(reason, "bad host");
    const std::string_view digits = rest.substr(1);
    if (digits.empty() || digits.size() > 5) return Fail(reason, "bad port");
    long port = 0;
    for (const char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return Fail(reason, "bad port");
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return Fail(reason, "port out of range");
    parsed.explicitPort = static_cast<std::uint16_t>(port);
  } else if (portRequired) {
    return Fail(reason, "no port");
  }
  parsed.host.assign(host);
  // What the next hop gets is rebuilt from the parts checked here: the checked host, the port as
  // a plain number.
  parsed.authority.clear();
  AppendCheckedHost(parsed.host, parsed.ipv6, parsed.authority);
  if (parsed.explicitPort != 0) {
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, parsed.explicitPort).ptr;
    parsed.authority += ':';
    parsed.authority.append(digits, end);
  }
  return true;
}

bool IsSchemeName(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string_view FieldName(std::string_view line) { return line.substr(0, line.find(':')); }

// method SP target SP version, split at single spaces, each part well formed.
bool SplitRequestLine(std::string_view line, std::string_view& method, std::string_view& target,
                      std::string_view& version, std::string* reason) {
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return Fail(reason, "malformed request line");
  method = line.substr(0, first);
  target = line.substr(first + 1, last - first - 1);
  version = line.substr(last + 1);
  if (method.empty() || target.empty() || target.find(' ') != std::string_view::npos)
    return Fail(reason, "malformed request line");
  for (const char c : method) {
    if (!IsMethodChar(static_cast<unsigned char>(c))) return Fail(reason, "malformed method");
  }
  for (const char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return Fail(reason, "malformed target");
  }
  if (!IsVersion(version)) return Fail(reason, "malformed version");
  return true;
}

// The lines that belong to the browser's connection to the gateway: the upstream connection gets
// "Connection: close" of its own. Upgrade goes too (and with the Connection line the token that
// names it): the gateway relays no switch to another protocol, so the server answers as to any
// request.
bool IsConnectionLine(std::string_view line) {
  const std::string_view name = FieldName(line);
  return EqualsIgnoringCase(name, "Connection") || EqualsIgnoringCase(name, "Proxy-Connection") ||
         EqualsIgnoringCase(name, "Upgrade");
}

}  // namespace

std::uint16_t SchemeDefaultPort(std::string_view scheme, const SchemePortLookup& lookup) {
  if (scheme.empty()) return 0;
  static constexpr struct {
    std::string_view scheme;
    std::uint16_t port;
  } kBuiltIn[] = {{"http:", 80}, {"https:", 443}, {"ftp:", 21}, {"gopher:", 70}, {"socks:", 1080}};
  for (const auto& entry : kBuiltIn) {
    if (EqualsIgnoringCase(scheme, entry.scheme)) return entry.port;
  }
  std::uint16_t port = 0;
  if (lookup && lookup(scheme, port)) return port;
  return 0;
}

HeadProgress FindRequestHeadEnd(std::string_view text, std::size_t& end, std::size_t from) {
  // The blank line is an LF followed by LF or by CR LF, and a CR is judged by the byte after it:
  // the last two bytes looked at before are looked at again.
  std::size_t i = from >= 2 ? from - 2 : 0;
  const auto firstLf = text.find('\n');
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return HeadProgress::kMalformed;
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] != '\n') return HeadProgress::kMalformed;
      continue;
    }
    if (c != '\n') continue;
    if (i == firstLf) {
      // The request line is complete: a browser that sent no request line waits for nothing.
      std::string_view line = text.substr(0, i);
      if (line.ends_with('\r')) line.remove_suffix(1);
      std::string_view method;
      std::string_view target;
      std::string_view version;
      if (!SplitRequestLine(line, method, target, version, nullptr)) return HeadProgress::kMalformed;
    }
    if (BlankLineFollows(text, i, end)) return HeadProgress::kComplete;
  }
  return HeadProgress::kIncomplete;
}

bool ParseRequestHead(std::string_view head, RequestHead& parsed, std::string* reason, const SchemePortLookup& lookup) {
  parsed = RequestHead(parsed.Memory());
  std::string_view line;
  if (!SplitFieldLines(head, line, parsed.fields, LineEnds::kCrLfOrLf)) return Fail(reason, "malformed header field");
  parsed.headBytes = head.size();

  std::string_view method;
  std::string_view target;
  std::string_view version;
  if (!SplitRequestLine(line, method, target, version, reason)) return false;
  parsed.method.assign(method);
  parsed.target.assign(target);
  parsed.version.assign(version);

  int hostLines = 0;
  const std::string_view hostLine = FieldValue(parsed.fields, "Host", &hostLines);
  if (hostLines > 1) return Fail(reason, "more than one Host line");

  if (parsed.method == "CONNECT") {
    parsed.form = TargetForm::kAuthority;
    if (!ParseAuthority(target, parsed, true, reason)) return false;
    parsed.pathAndQuery = parsed.target;
    return true;  // whatever follows the head belongs to the tunnel
  }
  if (target == "*") {
    if (parsed.method != "OPTIONS") return Fail(reason, "asterisk target outside OPTIONS");
    parsed.form = TargetForm::kAsterisk;
    parsed.pathAndQuery = "*";
    if (!ParseAuthority(hostLine, parsed, false, reason)) return false;
  } else if (target.front() == '/') {
    parsed.form = TargetForm::kOrigin;
    parsed.pathAndQuery.assign(target.substr(0, target.find('#')));
    if (!ParseAuthority(hostLine, parsed, false, reason)) return false;
  } else {
    // scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment]
    const auto slashes = target.find("://");
    if (slashes == std::string_view::npos || !IsSchemeName(target.substr(0, slashes)))
      return Fail(reason, "malformed target");
    parsed.form = TargetForm::kAbsolute;
    parsed.scheme.assign(target.substr(0, slashes + 1));
    std::string_view rest = target.substr(slashes + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // Parsers disagree on where userinfo ends ("a\\@b", "a:1?@b"): a target with any is refused
    // rather than read one way here and another way by the next hop.
    if (authority.find('@') != std::string_view::npos) return Fail(reason, "userinfo in the target");
    if (authority.empty()) return Fail(reason, "no host");
    if (!ParseAuthority(authority, parsed, false, reason)) return false;
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty() || rest.front() == '?') parsed.pathAndQuery = "/";
    parsed.pathAndQuery += rest;
    parsed.schemePort = SchemeDefaultPort(parsed.scheme, lookup);
  }

  int encodings = 0;
  FieldValue(parsed.fields, "Transfer-Encoding", &encodings);
  bool lengthPresent = false;
  if (!ReadContentLength(parsed.fields, lengthPresent, parsed.contentLength)) return Fail(reason, "bad Content-Length");
  if (encodings > 0) {
    if (lengthPresent) return Fail(reason, "both Transfer-Encoding and Content-Length");
    // Only the last coding can frame the body; every field's codings count, the last one too.
    std::string_view lastCoding;
    for (const std::pmr::string& field : parsed.fields) {
      std::string_view value;
      if (IsFieldNamed(field, "Transfer-Encoding", value)) lastCoding = LastListMember(value);
    }
    if (!EqualsIgnoringCase(lastCoding, "chunked")) return Fail(reason, "unknown Transfer-Encoding");
    parsed.framing = BodyFraming::kChunked;
  } else if (lengthPresent && parsed.contentLength > 0) {
    parsed.framing = BodyFraming::kLength;
  }
  parsed.expectContinue = parsed.framing != BodyFraming::kNone && parsed.version == "HTTP/1.1" &&
                          EqualsIgnoringCase(FieldValue(parsed.fields, "Expect"), "100-continue");
  return true;
}

namespace {

// The header lines for the next hop, appended to `text` (which holds the request line): each line
// but those `drop` names, the Host line naming the checked host and port (the browser's own kept
// when it names exactly that, another replaced; with `addHost` one added right after the request
// line when there is none).
void AppendFieldsForNextHop(const RequestHead& head, bool (*drop)(std::string_view), bool addHost,
                            std::pmr::string& text) {
  const auto appendHostLine = [&head](std::pmr::string& out) {
    out += "Host:";
    out += head.authority;
    out += kCrLf;
  };
  const bool hasHost = std::any_of(head.fields.begin(), head.fields.end(), [drop](std::string_view line) {
    return !drop(line) && EqualsIgnoringCase(FieldName(line), "Host");
  });
  if (addHost && !hasHost && !head.authority.empty()) appendHostLine(text);
  bool hostWritten = false;
  for (const std::pmr::string& line : head.fields) {
    if (drop(line)) continue;
    if (EqualsIgnoringCase(FieldName(line), "Host")) {
      if (hostWritten) continue;
      hostWritten = true;
      std::string_view value;
      if (!(IsFieldNamed(line, "Host", value) && value == head.authority)) {
        appendHostLine(text);
        continue;
      }
    }
    text += line;
    text += kCrLf;
  }
}

// The request line for the next hop, in one string made large enough at once for the whole head:
// the lines as they came, a Host line replaced or added, and what the caller appends.
std::pmr::string StartHead(const RequestHead& head, std::string_view target, std::pmr::memory_resource* memory) {
  std::pmr::string text(memory);
  text.reserve(head.method.size() + target.size() + head.version.size() + head.headBytes + head.authority.size() + 96);
  text += head.method;
  text += ' ';
  text += target;
  text += ' ';
  text += head.version;
  text += kCrLf;
  return text;
}

}  // namespace

std::string RebuiltTarget(const RequestHead& head) {
  std::string target;
  switch (head.form) {
    case TargetForm::kAuthority: target = head.authority; return target;
    case TargetForm::kAsterisk: return "*";
    case TargetForm::kOrigin:
      if (head.authority.empty()) {
        target = head.pathAndQuery;
        return target;
      }
      target = "http://";
      break;
    case TargetForm::kAbsolute:
      target = head.scheme;
      for (char& c : target) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      target += "//";
      break;
  }
  target += head.authority;
  target += head.pathAndQuery;
  return target;
}

std::pmr::string HeadForOrigin(const RequestHead& head, std::pmr::memory_resource* memory) {
  const auto drop = [](std::string_view line) {
    return IsConnectionLine(line) || BeginsWithIgnoringCase(line, "Proxy-");
  };
  std::pmr::string text = StartHead(head, head.pathAndQuery, memory);
  AppendFieldsForNextHop(head, drop, true, text);
  text += "Connection: close\r\n\r\n";
  return text;
}

std::pmr::string HeadForProxy(const RequestHead& head, std::pmr::memory_resource* memory) {
  std::pmr::string text = StartHead(head, RebuiltTarget(head), memory);
  AppendFieldsForNextHop(head, IsConnectionLine, false, text);
  text += "Connection: close\r\nProxy-Connection: close\r\n\r\n";
  return text;
}

std::pmr::string HeadForProxyTunnel(const RequestHead& head, std::pmr::memory_resource* memory) {
  const auto keep = [](std::string_view) { return false; };
  std::pmr::string text = StartHead(head, RebuiltTarget(head), memory);
  AppendFieldsForNextHop(head, keep, false, text);
  text += kCrLf;
  return text;
}

std::string_view SpecialRequestHost(const RequestHead& head) {
  if (!EqualsIgnoringCase(head.method, "GET") || head.form != TargetForm::kAbsolute ||
      !EqualsIgnoringCase(head.scheme, "http:")) {
    return {};
  }
  return head.authority;
}

std::string FtpPath(const RequestHead& head) {
  const std::string_view path = head.pathAndQuery;
  return std::string(path.substr(0, path.find('?')));
}
