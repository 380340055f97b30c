// Publication of the report text as a string value in the registry.
#ifndef PUBLISH_REPORT_H
#define PUBLISH_REPORT_H

#include "platform.h"

// Where the text goes; the strings are the command line's own and are not copied.
struct RegistryTarget {
    LPCWSTR RootName; // exactly "HKLM" selects HKEY_LOCAL_MACHINE, anything else HKEY_CURRENT_USER
    LPCWSTR KeyPath;  // an existing key below the root
    LPCWSTR ValueName;
};

// How far a publication got: the step that failed, with the platform's error code.
enum PublishStep { PUBLISH_DONE, PUBLISH_OPEN_FAILED, PUBLISH_WRITE_FAILED };

struct PublishResult {
    PublishStep Step;
    LONG Error; // ERROR_SUCCESS when Step is PUBLISH_DONE
};

// The root RootName selects: a whole, case-sensitive comparison with "HKLM".
HKEY ChooseRoot(LPCWSTR RootName);

// The root's full name, for messages (RootNames.h).
const char *RootDisplayName(HKEY Root);

// Writes Text as a REG_SZ value into the existing key; never creates the key, and writes or
// closes nothing when the key cannot be opened.
PublishResult PublishReport(const RegistryTarget *Target, LPCWSTR Text);

#endif
