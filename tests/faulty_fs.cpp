// A file system for the tests: it passes everything through to a backing
// folder, and fails as a failing disk or a poor file system does when told
// to. Usage:
//   faulty_fs BACKING MOUNTPOINT LOG [--eio NAME:OFFSET] [--no-link] [--no-rename-flags] [--slow MS]
//             [--slow-write MS] [--eio-close] [--ignore-case]
// --eio: reads of /NAME that reach OFFSET fail with EIO (page faults of a
// mapping as well: they are reads here). --no-link: link() fails with
// EPERM. --no-rename-flags: renames with flags (no-replace, exchange) fail
// as the kernel's own fallback makes them (EINVAL), as on exFAT.
// --eio-close: closing a file created here fails with EIO, as NFS and FUSE
// report a write that failed. --ignore-case: names are found whatever the
// case of their ASCII letters, and kept as first spelt, as on vfat and
// exFAT. O_TMPFILE is never offered. --slow: each create, rename and link is answered MS
// milliseconds after it is done, so that a test can end the program at
// any of those steps; --slow-write: each write, so that a test can end it
// while it copies a file. LOG gets one line for each name-changing call, as
// it comes: "create NAME", "rename FROM TO FLAGS", "link FROM TO",
// "unlink NAME".
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

namespace {

int backing = -1;  // the backing folder
std::FILE* log_file = nullptr;
std::string eio_name;
off_t eio_from = 0;
bool no_link = false, no_rename_flags = false, eio_close = false, ignore_case = false;
long slow_ms = 0, slow_write_ms = 0;
std::set<uint64_t> created;  // the descriptors of files created here

// The entry of the backing folder `dir` that `name` stands for: itself, or
// with --ignore-case one that differs only in case.
std::string entry(const std::string& dir, const std::string& name)
{
    struct stat st;
    if (!ignore_case || fstatat(backing, (dir + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return name;
    const int fd = openat(backing, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        if (fd >= 0)
            close(fd);
        return name;
    }
    std::string found = name;
    while (dirent* e = readdir(d))
        if (strcasecmp(e->d_name, name.c_str()) == 0) {
            found = e->d_name;
            break;
        }
    closedir(d);
    return found;
}

// A path in the mounted file system, relative to the backing folder.
std::string rel(const char* path)
{
    while (*path == '/')
        ++path;
    if (!*path)
        return ".";
    std::string out;
    for (const char* at = path; *at;) {
        const char* end = std::strchr(at, '/');
        const std::string name(at, end ? size_t(end - at) : std::strlen(at));
        out += entry(out, name);
        if (!end)
            break;
        out += '/';
        at = end + 1;
    }
    return out;
}

void note(const std::string& line)
{
    if (log_file) {
        std::fprintf(log_file, "%s\n", line.c_str());
        std::fflush(log_file);
    }
}

int result(int r) { return r < 0 ? -errno : r; }

// The answer to a name-changing call, held with --slow.
int answer(int r)
{
    const int e = errno;
    struct timespec t = {slow_ms / 1000, (slow_ms % 1000) * 1000000};
    if (slow_ms > 0)
        nanosleep(&t, nullptr);
    errno = e;
    return result(r);
}

void* fs_init(fuse_conn_info*, fuse_config* cfg)
{
    cfg->use_ino = 1;
    cfg->hard_remove = 1;  // an open file unlinked goes at once, as on a disk: no .fuse_hidden files
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    if (fi)
        return result(fstat(int(fi->fh), st));
    return result(fstatat(backing, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int fs_readlink(const char* path, char* buf, size_t size)
{
    ssize_t n = readlinkat(backing, rel(path).c_str(), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    int fd = openat(backing, rel(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -errno;
    }
    while (dirent* e = readdir(d))
        fill(buf, e->d_name, nullptr, 0, fuse_fill_dir_flags(0));
    closedir(d);
    return 0;
}

int fs_mkdir(const char* path, mode_t mode) { return result(mkdirat(backing, rel(path).c_str(), mode)); }
int fs_rmdir(const char* path) { return result(unlinkat(backing, rel(path).c_str(), AT_REMOVEDIR)); }
int fs_symlink(const char* to, const char* path) { return result(symlinkat(to, backing, rel(path).c_str())); }

int fs_unlink(const char* path)
{
    note("unlink " + rel(path));
    return result(unlinkat(backing, rel(path).c_str(), 0));
}

int fs_rename(const char* from, const char* to, unsigned int flags)
{
    note("rename " + rel(from) + " " + rel(to) + " " + std::to_string(flags));
    if (flags && no_rename_flags) {
        errno = EINVAL;
        return answer(-1);
    }
    return answer(renameat2(backing, rel(from).c_str(), backing, rel(to).c_str(), flags));
}

int fs_link(const char* from, const char* to)
{
    note("link " + rel(from) + " " + rel(to));
    if (no_link) {
        errno = EPERM;
        return answer(-1);
    }
    return answer(linkat(backing, rel(from).c_str(), backing, rel(to).c_str(), 0));
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi)
{
    if (fi)
        return result(fchmod(int(fi->fh), mode));
    return result(fchmodat(backing, rel(path).c_str(), mode, 0));
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi)
{
    if (fi)
        return result(fchown(int(fi->fh), uid, gid));
    return result(fchownat(backing, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi)
{
    if (fi)
        return result(ftruncate(int(fi->fh), size));
    int fd = openat(backing, rel(path).c_str(), O_WRONLY);
    if (fd < 0)
        return -errno;
    int r = result(ftruncate(fd, size));
    close(fd);
    return r;
}

int fs_utimens(const char* path, const timespec tv[2], fuse_file_info* fi)
{
    if (fi)
        return result(futimens(int(fi->fh), tv));
    return result(utimensat(backing, rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int fs_open(const char* path, fuse_file_info* fi)
{
    int fd = openat(backing, rel(path).c_str(), fi->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = uint64_t(fd);
    return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi)
{
    note("create " + rel(path));
    int fd = openat(backing, rel(path).c_str(), fi->flags, mode);
    if (fd >= 0) {
        fi->fh = uint64_t(fd);
        created.insert(fi->fh);
    }
    return answer(fd < 0 ? -1 : 0);
}

int fs_flush(const char*, fuse_file_info* fi) { return eio_close && created.count(fi->fh) ? -EIO : 0; }

int fs_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi)
{
    if (!eio_name.empty() && rel(path) == eio_name && off + off_t(size) > eio_from)
        return -EIO;
    ssize_t n = pread(int(fi->fh), buf, size, off);
    return n < 0 ? -errno : int(n);
}

int fs_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi)
{
    ssize_t n = pwrite(int(fi->fh), buf, size, off);
    const int e = errno;
    struct timespec t = {slow_write_ms / 1000, (slow_write_ms % 1000) * 1000000};
    if (slow_write_ms > 0)
        nanosleep(&t, nullptr);
    return n < 0 ? -e : int(n);
}

int fs_statfs(const char*, struct statvfs* st) { return result(fstatvfs(backing, st)); }

int fs_release(const char*, fuse_file_info* fi)
{
    created.erase(fi->fh);
    close(int(fi->fh));
    return 0;
}

int fs_fsync(const char*, int, fuse_file_info* fi) { return result(fsync(int(fi->fh))); }

int fs_access(const char* path, int mask) { return result(faccessat(backing, rel(path).c_str(), mask, 0)); }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: faulty_fs BACKING MOUNTPOINT LOG [--eio NAME:OFFSET] [--no-link] [--no-rename-flags]"
                     " [--slow MS] [--slow-write MS] [--eio-close] [--ignore-case]\n");
        return 2;
    }
    backing = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (backing < 0) {
        std::perror(argv[1]);
        return 1;
    }
    log_file = std::fopen(argv[3], "a");
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--eio" && i + 1 < argc) {
            std::string v = argv[++i];
            size_t colon = v.rfind(':');
            eio_name = v.substr(0, colon);
            eio_from = off_t(std::strtoll(v.c_str() + colon + 1, nullptr, 10));
        } else if (a == "--no-link") {
            no_link = true;
        } else if (a == "--no-rename-flags") {
            no_rename_flags = true;
        } else if (a == "--slow" && i + 1 < argc) {
            slow_ms = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--slow-write" && i + 1 < argc) {
            slow_write_ms = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--eio-close") {
            eio_close = true;
        } else if (a == "--ignore-case") {
            ignore_case = true;
        } else {
            std::fprintf(stderr, "faulty_fs: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    fuse_operations ops = {};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.readdir = fs_readdir;
    ops.mkdir = fs_mkdir;
    ops.rmdir = fs_rmdir;
    ops.symlink = fs_symlink;
    ops.unlink = fs_unlink;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.truncate = fs_truncate;
    ops.utimens = fs_utimens;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.statfs = fs_statfs;
    ops.flush = fs_flush;
    ops.release = fs_release;
    ops.fsync = fs_fsync;
    ops.access = fs_access;
    // In the foreground, one request at a time; the test ends it with SIGTERM.
    // Others too (a test runs the program as nobody) where root mounts it:
    // for anyone else that needs the system's consent in /etc/fuse.conf.
    std::vector<char*> args = {argv[0],
                               argv[2],
                               const_cast<char*>("-f"),
                               const_cast<char*>("-s"),
                               const_cast<char*>("-o"),
                               const_cast<char*>(geteuid() == 0 ? "fsname=faulty_fs,allow_other" : "fsname=faulty_fs")};
    return fuse_main(int(args.size()), args.data(), &ops, nullptr);
}
