// The version --version prints: the build names it; a build without one says so.
#ifndef VERSION_H
#define VERSION_H

#ifndef REPORTER_VERSION
#define REPORTER_VERSION "unknown"
#endif

#endif
