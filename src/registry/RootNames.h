// The roots' full names, as messages and reg.exe show them; the host layer and hostreg use
// them too.
#ifndef ROOT_NAMES_H
#define ROOT_NAMES_H

#define LOCAL_MACHINE_NAME "HKEY_LOCAL_MACHINE"
#define CURRENT_USER_NAME "HKEY_CURRENT_USER"
#define USERS_NAME "HKEY_USERS" // every user's own tree, on the host only

#endif
