// The roots' full names, as messages and reg.exe show them: the core's messages, the host layer
// and hostreg share them, here beside the platform interface, which all of them may include.
#ifndef ROOT_NAMES_H
#define ROOT_NAMES_H

#define LOCAL_MACHINE_NAME "HKEY_LOCAL_MACHINE"
#define CURRENT_USER_NAME "HKEY_CURRENT_USER"
#define USERS_NAME "HKEY_USERS" // every user's own tree, on the host only

#endif
