// The gateway service program's string table.
#include "resources/service/ServiceStrings.h"

#include "resources/StringIds.h"

namespace {

// The lookup compares ids one by one, so entries need no order: 1058 stands after 1061 here.
// RasString ids share the number space, 1029 falling between 1018 and 1036, so a new ServiceString
// id must avoid them. The file header entries carry their own CRLF, but none is the blank line
// that ends an HTTP header block, so that has to come from the code that sends them. 1050 is a
// full line with %1 for the length, while 1052 is the bare name without colon. The pages are HTML
// bodies only, with no status line or headers.
constexpr ResourceStringEntry kServiceStrings[] = {
    {ServiceString::kSocketsInitFailed, "Windows sockets initialization failed."},
    {ServiceString::kHostHeader, "Host:"},
    {RasString::kLibrary, "libqgras.so"},
    {ServiceString::kHttpScheme, "http:"},
    {ServiceString::kLinkDownPage,
     "<HTML><H1>Failed to connect</H1><HR size=\"2\" color=\"#000000\"><BR>There was a problem connecting to the "
     "Internet.<BR><BR>Please try again later.</HTML>"},
    {ServiceString::kFtpScheme, "ftp:"},
    {ServiceString::kUpstreamFailedPage,
     "<HTML><H1>Error connecting to server</H1><HR size=\"2\" color=\"#000000\"><BR>There was an error connecting to "
     "the website. Either the web page does not exist or the associated server is down.</HTML>"},
    {ServiceString::kHttpsScheme, "https:"},
    {ServiceString::kGopherScheme, "gopher:"},
    {ServiceString::kSocksScheme, "socks:"},
    {ServiceString::kFileStatusLine, "HTTP/1.0 200 Document Follows\r\n"},
    {ServiceString::kFileDateHeader, "Date: %1\r\n"},
    {ServiceString::kFileServerHeader, "Server: Quillgate\r\n"},
    {ServiceString::kFileTypeHeader, "Content-Type: %1\r\n"},
    {ServiceString::kFileLengthHeader, "Content-Length: %1\r\n"},
    {ServiceString::kContentTypeValue, "Content Type"},
    {ServiceString::kContentLengthHeader, "Content-Length"},
    {ServiceString::kFtpFailedPage,
     "<HTML><H1>Failed to connect to FTP site</H1><HR size=\"2\" color=\"#000000\"><BR>There was a problem connecting "
     "to the FTP site. Either the FTP site does not exist or the associated server is down.</HTML>"},
    {ServiceString::kNoAccessPage,
     "<HTML><H1>No Access</H1><HR size=\"2\" color=\"#000000\"><BR>You do not have access to browse the "
     "Web.<BR><BR>Please contact your system administrator.</HTML>"},
    {ServiceString::kForbiddenTargetPage,
     "<HTML><H1>Forbidden Destination</H1><HR size=\"2\" color=\"#000000\"><BR>The gateway does not forward requests "
     "to itself or to services of its own computer.</HTML>"},
    {ServiceString::kUnreadableAnswerPage,
     "<HTML><H1>Unreadable Answer</H1><HR size=\"2\" color=\"#000000\"><BR>The server's answer could not be "
     "read.<BR><BR>The server may not speak HTTP on this port, or its answer is damaged.</HTML>"},
    {ServiceString::kUnreadableCodingPage,
     "<HTML><H1>Unreadable Coding</H1><HR size=\"2\" color=\"#000000\"><BR>The server sent its answer in a "
     "transfer coding your browser cannot read (%1).</HTML>"},
    {ServiceString::kPageUnavailablePage,
     "<HTML><H1>Page Unavailable</H1><HR size=\"2\" color=\"#000000\"><BR>The specified page is not "
     "available.<BR><BR>Please contact your system administrator.</HTML>"},
    {ServiceString::kProductName, "Quillgate"},
    {RasString::kEnumConnections, "RasEnumConnectionsA"},
    {RasString::kGetConnectStatus, "RasGetConnectStatusA"},
    {RasString::kHangUp, "RasHangUpA"},
    {RasString::kGetEntryDialParams, "RasGetEntryDialParamsA"},
    {RasString::kDial, "RasDialA"},
};

}  // namespace

// Handing out a span leaves the array private to this file and copies no text. The entries are
// constant-initialised, so the table is complete before any start-up code runs and can be
// registered as early as needed. A lookup returns a view into these literals, which stays valid
// until the process ends.
std::span<const ResourceStringEntry> ServiceStringTable() { return kServiceStrings; }
