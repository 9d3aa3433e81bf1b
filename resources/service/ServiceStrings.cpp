// The gateway service program's string table.
#include "resources/StringTable.h"

namespace {

constexpr ResourceStringEntry kServiceStrings[] = {
    {1000, "Windows sockets initialization failed."},
    {1018, "Host:"},
    {1029, "libqgras.so"},
    {1036, "http:"},
    {1037, "<HTML><H1>Failed to connect</H1><HR size=\"2\" color=\"#000000\"><BR>There was a problem connecting to the Internet.<BR><BR>Please try again later.</HTML>"},
    {1039, "ftp:"},
    {1042, "<HTML><H1>Error connecting to server</H1><HR size=\"2\" color=\"#000000\"><BR>There was an error connecting to the website. Either the web page does not exist or the associated server is down.</HTML>"},
    {1043, "https:"},
    {1044, "gopher:"},
    {1045, "socks:"},
    {1046, "HTTP/1.0 200 Document Follows\r\n"},
    {1047, "Date: %1\r\n"},
    {1048, "Server: Quillgate\r\n"},
    {1049, "Content-Type: %1\r\n"},
    {1050, "Content-Length: %1\r\n"},
    {1051, "Content Type"},
    {1052, "Content-Length"},
    {1053, "<HTML><H1>Failed to connect to FTP site</H1><HR size=\"2\" color=\"#000000\"><BR>There was a problem connecting to the FTP site. Either the FTP site does not exist or the associated server is down.</HTML>"},
    {1057, "<HTML><H1>No Access</H1><HR size=\"2\" color=\"#000000\"><BR>You do not have access to browse the Web.<BR><BR>Please contact your system administrator.</HTML>"},
    {1058, "<HTML><H1>Page Unavailable</H1><HR size=\"2\" color=\"#000000\"><BR>The specified page is not available.<BR><BR>Please contact your system administrator.</HTML>"},
    {1100, "Quillgate"},
    {5657, "RasEnumConnectionsA"},
    {5659, "RasGetConnectStatusA"},
    {5660, "RasHangUpA"},
    {5661, "RasGetEntryDialParamsA"},
    {5662, "RasDialA"},
};

}  // namespace

std::span<const ResourceStringEntry> ProgramStringTable() { return kServiceStrings; }
