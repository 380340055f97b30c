/* The least a run could do: query the volume, then store the text durably in a file. Two ways:
   floor DIR FILE           write a new file, fsync it, rename it over FILE, fsync the folder
                            (atomic and durable: two flushes);
   floor --in-place DIR FILE
                            rewrite a checksummed record in place and fdatasync it once (one
                            flush: the physical floor of a durable update; a torn record is told
                            by its checksum);
   floor --published DIR FILE
                            the same, then the same in the copy of FILE that is not current
                            (FILE-published-1 or -2), a second name of it renamed over
                            FILE-published, and the folder fsynced (three flushes: the least a
                            write with a copy for other users makes, when a power cut must never
                            leave the name on a half-written copy).
   What storage-reporter costs above these is the registry. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static unsigned Checksum(const char *bytes, int n)
{
    unsigned sum = 2166136261u; /* FNV-1a */
    for (int i = 0; i < n; i++)
        sum = (sum ^ (unsigned char)bytes[i]) * 16777619u;
    return sum;
}

static int FlushFolderOf(const char *path)
{
    char folder[4096];
    snprintf(folder, sizeof folder, "%s", path);
    char *slash = strrchr(folder, '/');
    if (slash) *slash = 0;
    int dir = open(slash ? folder : ".", O_RDONLY | O_DIRECTORY);
    if (dir < 0 || fsync(dir) != 0) return 4;
    return close(dir) == 0 ? 0 : 4;
}

static int Replace(const char *path, const char *text, int n)
{
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.new", path);
    int fd = open(temporary, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || write(fd, text, (size_t)n) != n || fsync(fd) != 0 || close(fd) != 0) return 4;
    if (rename(temporary, path) != 0) return 4;
    return FlushFolderOf(path);
}

static int RewriteInPlace(const char *path, const char *text, int n)
{
    char record[128];
    unsigned sum = Checksum(text, n);
    memcpy(record, &sum, sizeof sum);
    memcpy(record + sizeof sum, text, (size_t)n);
    int size = (int)sizeof sum + n;
    int fd = open(path, O_CREAT | O_WRONLY, 0600);
    if (fd < 0 || pwrite(fd, record, (size_t)size, 0) != size || fdatasync(fd) != 0) return 4;
    return close(fd) == 0 ? 0 : 4;
}

static int Publish(const char *path, const char *text, int n)
{
    char published[4000], copy[4096], name[4096];
    struct stat current, first;
    if (RewriteInPlace(path, text, n) != 0) return 4;
    snprintf(published, sizeof published, "%s-published", path);
    snprintf(copy, sizeof copy, "%s-1", published);
    int first_is_current =
        stat(published, &current) == 0 && stat(copy, &first) == 0 && first.st_ino == current.st_ino;
    snprintf(copy, sizeof copy, "%s-%d", published, first_is_current ? 2 : 1);
    if (RewriteInPlace(copy, text, n) != 0) return 4;
    snprintf(name, sizeof name, "%s.new", published);
    unlink(name);
    if (link(copy, name) != 0 || rename(name, published) != 0) return 4;
    return FlushFolderOf(path);
}

int main(int argc, char *argv[])
{
    int in_place = argc > 1 && strcmp(argv[1], "--in-place") == 0;
    int published = argc > 1 && strcmp(argv[1], "--published") == 0;
    argv += in_place + published;
    argc -= in_place + published;
    struct statvfs vfs;
    if (argc < 3 || statvfs(argv[1], &vfs) != 0) return 2;
    char text[100];
    double unit = (double)vfs.f_frsize / 1048576.0;
    int n = snprintf(text, sizeof text, "%.3f;%.3f;%.3f;", (double)vfs.f_blocks * unit,
                     (double)(vfs.f_blocks - vfs.f_bavail) * unit, (double)vfs.f_bavail * unit);
    if (published) return Publish(argv[2], text, n);
    return in_place ? RewriteInPlace(argv[2], text, n) : Replace(argv[2], text, n);
}
