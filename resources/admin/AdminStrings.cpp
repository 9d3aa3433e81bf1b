// The settings program's string table.
#include "resources/StringTable.h"

namespace {

constexpr ResourceStringEntry kAdminStrings[] = {
    {1000, "&About Quillgate..."},
    {1001, "Quillgate Administrator"},
    {1002, "Remote Access Services must be installed before you can use dial up services. For more information, consult your windows documentation."},
    {1003, "Failed to get the dial-up services"},
    {1004, "Memory error while trying to get the dial-up services"},
    {1005, "Each Web browser client should be setup to use a proxy server pointing to %1 (this computer's address) and communicating on port %2."},
    {1008, "Each Web browser client should be setup to use a proxy server pointing to %1 (this computer's address). You must specify a port for communicating on."},
    {1012, "Quillgate"},
    {1013, "Connection"},
    {1014, "useProxy"},
    {1015, "proxyAddress"},
    {1016, "proxyExceptionChoice"},
    {1017, "proxyExceptions"},
    {1018, "proxyPort"},
    {1029, "libqgras.so"},
    {1312, "Velomar"},
    // The registry folder cannot be written: said once at start (%1 = the folder).
    {2000, "The settings of Quillgate are kept in %1, and you may not change them there.\n\n"
           "Quillgate Administrator opens read-only: what you change is not saved. To change the "
           "settings, join the group quillgate (then log in again) or run Quillgate Administrator "
           "as root."},
    // A write failed while the sheet was up: said once (%1 = the folder).
    {2001, "Quillgate Administrator could not save the settings in %1, so the gateway keeps "
           "the settings it had.\n\nCheck that you may write there (members of the group "
           "quillgate and root may), then make your changes again."},
    {5663, "RasEnumEntriesA"},
    {5664, "RasCreatePhonebookEntryA"},
    {5665, "RasEditPhonebookEntryA"},
    // The toolkit's messages for a field that takes a whole number.
    {61712, "Please enter an integer."},
    {61713, "Please enter an integer between %1 and %2."},
};

}  // namespace

std::span<const ResourceStringEntry> ProgramStringTable() { return kAdminStrings; }
