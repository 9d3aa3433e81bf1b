// The settings program's string table.
#include "resources/admin/AdminStrings.h"

#include "resources/StringIds.h"

namespace {

// Ids from AdminString and RasString share this one table, so their numbers must stay distinct:
// the lookup scans from the top and the compiler accepts a duplicate, whose later entry would
// never be found. The same number means other text in another program's table: 1018 gives
// "proxyPort" here and "Host:" in the gateway's. An id without an entry, such as RasString::kDial,
// yields empty text rather than an error. The lookup returns %1 and %2 unfilled, so whoever shows
// the text has to replace them; kClientsAdvice takes both, kClientsAdviceNoPort only %1.
constexpr ResourceStringEntry kAdminStrings[] = {
    {AdminString::kAboutMenuItem, "&About Quillgate..."},
    {AdminString::kSheetCaption, "Quillgate Administrator"},
    {AdminString::kRasNotInstalled,
     "Remote Access Services must be installed before you can use dial up services. For more information, consult your "
     "windows documentation."},
    {AdminString::kRasEnumFailed, "Failed to get the dial-up services"},
    {AdminString::kRasEnumNoMemory, "Memory error while trying to get the dial-up services"},
    {AdminString::kClientsAdvice,
     "Each Web browser client should be setup to use a proxy server pointing to %1 (this computer's address) and "
     "communicating on port %2."},
    {AdminString::kClientsAdviceNoPort,
     "Each Web browser client should be setup to use a proxy server pointing to %1 (this computer's address). You must "
     "specify a port for communicating on."},
    {AdminString::kProfileName, "Quillgate"},
    {AdminString::kConnectionSection, "Connection"},
    {AdminString::kUseProxyValue, "useProxy"},
    {AdminString::kProxyAddressValue, "proxyAddress"},
    {AdminString::kExceptionChoiceValue, "proxyExceptionChoice"},
    {AdminString::kExceptionsValue, "proxyExceptions"},
    {AdminString::kProxyPortValue, "proxyPort"},
    {RasString::kLibrary, "libqgras.so"},
    {AdminString::kRegistryKeyName, "Velomar"},
    // The registry folder cannot be written: said once at start (%1 = the folder).
    {AdminString::kRegistryReadOnly,
     "The settings of Quillgate are kept in %1, and you may not change them there.\n\n"
     "Quillgate Administrator opens read-only: what you change is not saved. To change the "
     "settings, join the group quillgate (then log in again) or run Quillgate Administrator "
     "as root."},
    // The registry folder cannot be read at all: the sheet is not opened (%1 = the folder).
    {AdminString::kRegistryUnreadable,
     "The settings of Quillgate are kept in %1, and you may not read them there.\n\n"
     "Quillgate Administrator does not open, as it cannot show the settings the gateway uses. "
     "To see and change them, join the group quillgate (sudo adduser $USER quillgate, then "
     "log in again) or run Quillgate Administrator as root."},
    // A write failed while the sheet was up: said once (%1 = the folder).
    {AdminString::kWriteFailed,
     "Quillgate Administrator could not save the settings in %1, so the gateway keeps "
     "the settings it had.\n\nCheck that you may write there (members of the group "
     "quillgate and root may), then make your changes again."},
    {RasString::kEnumEntries, "RasEnumEntriesA"},
    {RasString::kCreatePhonebookEntry, "RasCreatePhonebookEntryA"},
    {RasString::kEditPhonebookEntry, "RasEditPhonebookEntryA"},
    // The toolkit's messages for a field that takes a whole number.
    {AdminString::kParseInteger, "Please enter an integer."},
    {AdminString::kParseIntegerRange, "Please enter an integer between %1 and %2."},
};

}  // namespace

// The span takes its length from the array, so a new entry needs no count changed here. It points
// at the constant array itself, which lives as long as the process, and that meets the rule that
// registered entries outlive every lookup. With the array as a plain local of this function, the
// span would dangle.
std::span<const ResourceStringEntry> AdminStringTable() { return kAdminStrings; }
