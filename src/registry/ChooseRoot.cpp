/*
 * Maps the command line's root name to a predefined registry key, and such a key to its full name
 * for messages.
 */
#include "PublishReport.h"
#include "RootNames.h"

HKEY ChooseRoot(LPCWSTR RootName)
{
    static const WCHAR LocalMachine[] = TEXT("HKLM");
    int i = 0;
    while (LocalMachine[i] != 0 && RootName[i] == LocalMachine[i])
        i++;
    return LocalMachine[i] == 0 && RootName[i] == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

const char *RootDisplayName(HKEY Root)
{
    return Root == HKEY_LOCAL_MACHINE ? LOCAL_MACHINE_NAME : CURRENT_USER_NAME;
}
