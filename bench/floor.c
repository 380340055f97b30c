/* The least a run could do: query the volume, then store the text durably and atomically in a
   file (write, fsync, rename). What storage-reporter costs above this is the registry. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    struct statvfs vfs;
    if (argc < 3 || statvfs(argv[1], &vfs) != 0) return 2;
    char text[100], temporary[4096];
    double unit = (double)vfs.f_frsize / 1048576.0;
    int n = snprintf(text, sizeof text, "%.3f;%.3f;%.3f;", (double)vfs.f_blocks * unit,
                     (double)(vfs.f_blocks - vfs.f_bavail) * unit, (double)vfs.f_bavail * unit);
    snprintf(temporary, sizeof temporary, "%s.new", argv[2]);
    int fd = open(temporary, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || write(fd, text, (size_t)n) != n || fsync(fd) != 0 || close(fd) != 0) return 4;
    return rename(temporary, argv[2]) == 0 ? 0 : 4;
}
