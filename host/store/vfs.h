// The VFS the stores are opened through.
#ifndef HOST_VFS_H
#define HOST_VFS_H

namespace host
{

// The name of the stores' VFS, registered on first use over SQLite's default one.
const char *StoreVfs();

} // namespace host

#endif
