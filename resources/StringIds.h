// The names of the string-table ids, for every program's table and for the code that looks the
// texts up. The programs number their tables independently, so each has a namespace of its own.
#pragma once

// The gateway program (QGSvc).
namespace ServiceString {
inline constexpr unsigned kSocketsInitFailed = 1000;   // "Windows sockets initialization failed."
inline constexpr unsigned kHostHeader = 1018;          // "Host:"
inline constexpr unsigned kHttpScheme = 1036;          // "http:"
inline constexpr unsigned kLinkDownPage = 1037;        // "Failed to connect"
inline constexpr unsigned kFtpScheme = 1039;           // "ftp:"
inline constexpr unsigned kUpstreamFailedPage = 1042;  // "Error connecting to server"
inline constexpr unsigned kHttpsScheme = 1043;         // "https:"
inline constexpr unsigned kGopherScheme = 1044;        // "gopher:"
inline constexpr unsigned kSocksScheme = 1045;         // "socks:"
// The header block of a served file.
inline constexpr unsigned kFileStatusLine = 1046;        // "HTTP/1.0 200 Document Follows\r\n"
inline constexpr unsigned kFileDateHeader = 1047;        // "Date: %1\r\n"
inline constexpr unsigned kFileServerHeader = 1048;      // "Server: Quillgate\r\n"
inline constexpr unsigned kFileTypeHeader = 1049;        // "Content-Type: %1\r\n"
inline constexpr unsigned kFileLengthHeader = 1050;      // "Content-Length: %1\r\n"
inline constexpr unsigned kContentTypeValue = 1051;      // "Content Type", the HKCR value name
inline constexpr unsigned kContentLengthHeader = 1052;   // "Content-Length"
inline constexpr unsigned kFtpFailedPage = 1053;         // "Failed to connect to FTP site"
inline constexpr unsigned kNoAccessPage = 1057;          // "No Access"
inline constexpr unsigned kPageUnavailablePage = 1058;   // "Page Unavailable"
inline constexpr unsigned kForbiddenTargetPage = 1059;   // "Forbidden Destination"
inline constexpr unsigned kUnreadableAnswerPage = 1060;  // "Unreadable Answer"
inline constexpr unsigned kUnreadableCodingPage = 1061;  // "Unreadable Coding", %1 the codings
inline constexpr unsigned kProductName = 1100;           // "Quillgate"
}  // namespace ServiceString

// The Remote Access binding (platform/ras): the same ids in every program's table that binds it.
namespace RasString {
inline constexpr unsigned kLibrary = 1029;               // the provider's file name, "libqgras.so"
inline constexpr unsigned kEnumConnections = 5657;       // "RasEnumConnectionsA"
inline constexpr unsigned kGetConnectStatus = 5659;      // "RasGetConnectStatusA"
inline constexpr unsigned kHangUp = 5660;                // "RasHangUpA"
inline constexpr unsigned kGetEntryDialParams = 5661;    // "RasGetEntryDialParamsA"
inline constexpr unsigned kDial = 5662;                  // "RasDialA"
inline constexpr unsigned kEnumEntries = 5663;           // "RasEnumEntriesA"
inline constexpr unsigned kCreatePhonebookEntry = 5664;  // "RasCreatePhonebookEntryA"
inline constexpr unsigned kEditPhonebookEntry = 5665;    // "RasEditPhonebookEntryA"
}  // namespace RasString

// The settings program (QGAdmin).
namespace AdminString {
inline constexpr unsigned kAboutMenuItem = 1000;        // "&About Quillgate..."
inline constexpr unsigned kSheetCaption = 1001;         // "Quillgate Administrator"
inline constexpr unsigned kRasNotInstalled = 1002;      // "Remote Access Services must be installed..."
inline constexpr unsigned kRasEnumFailed = 1003;        // "Failed to get the dial-up services"
inline constexpr unsigned kRasEnumNoMemory = 1004;      // "Memory error while trying to get ..."
inline constexpr unsigned kClientsAdvice = 1005;        // "... pointing to %1 ... on port %2."
inline constexpr unsigned kClientsAdviceNoPort = 1008;  // "... You must specify a port ..."
inline constexpr unsigned kProfileName = 1012;          // "Quillgate"
// The Redirection page's section and value names.
inline constexpr unsigned kConnectionSection = 1013;     // "Connection"
inline constexpr unsigned kUseProxyValue = 1014;         // "useProxy"
inline constexpr unsigned kProxyAddressValue = 1015;     // "proxyAddress"
inline constexpr unsigned kExceptionChoiceValue = 1016;  // "proxyExceptionChoice"
inline constexpr unsigned kExceptionsValue = 1017;       // "proxyExceptions"
inline constexpr unsigned kProxyPortValue = 1018;        // "proxyPort"
inline constexpr unsigned kRegistryKeyName = 1312;       // "Velomar"
inline constexpr unsigned kRegistryReadOnly = 2000;      // the registry folder %1 cannot be written
inline constexpr unsigned kWriteFailed = 2001;           // a write into the folder %1 failed
inline constexpr unsigned kRegistryUnreadable = 2002;    // the registry folder %1 cannot be read
// The toolkit's messages for a field that takes a whole number.
inline constexpr unsigned kParseInteger = 61712;       // "Please enter an integer."
inline constexpr unsigned kParseIntegerRange = 61713;  // "... between %1 and %2."
}  // namespace AdminString

// The uninstaller (UninstQG).
namespace UninstallString {
inline constexpr unsigned kConfirm = 102;             // "Are you sure you wish to uninstall Quillgate ..."
inline constexpr unsigned kRegistryKeyName = 104;     // "Velomar"
inline constexpr unsigned kRemoved = 105;             // "Quillgate has been removed from your computer!"
inline constexpr unsigned kNotAllRemoved = 106;       // "Some components were not uninstalled. ..."
inline constexpr unsigned kInstalledAsPackage = 107;  // "Quillgate was installed as the Debian package %1. ..."
inline constexpr unsigned kCannotRemoveFile = 250;    // "The file %1 cannot be removed. ..."
}  // namespace UninstallString
