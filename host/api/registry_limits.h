// The longest key name and value name the host registry holds, in UTF-16 units, as Wine's
// registry allows (Windows documents these limits but names no constants for them); and the
// deepest a key may lie below its root, Windows' limit of 512 levels (Wine has none).
#ifndef REGISTRY_LIMITS_H
#define REGISTRY_LIMITS_H

#define HOST_MAX_KEY_NAME_CHARS 256
#define HOST_MAX_VALUE_NAME_CHARS 16383
#define HOST_MAX_KEY_DEPTH 512

#endif
