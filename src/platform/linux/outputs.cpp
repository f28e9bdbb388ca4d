#include "platform/outputs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/cleanup.h"
#include "platform/reserve.h"
#include "platform/files.h"
#include "platform/linux/folders.h"
#include "platform/shared/output_files.h"

// The folder the output's name is relative to.
static int name_base(const Output& o) { return o.folder.fd >= 0 ? o.folder.fd : AT_FDCWD; }

// The folder its target and temporary names are relative to: the name's,
// or the one links led to.
static int base(const Output& o) { return o.place.fd >= 0 ? o.place.fd : name_base(o); }

// A name relative to the target's folder as the clean-up and the lines spell it.
static std::string spelt(const Output& o, const std::string& name)
{
    return !name.empty() && name[0] == '/' ? name : (o.place.fd >= 0 ? o.place_name : o.folder_name) + name;
}

// One relative to the name's folder.
static std::string spelt_named(const Output& o, const std::string& name)
{
    return !name.empty() && name[0] == '/' ? name : o.folder_name + name;
}

// A new file `name` in the folder `at`, registered for the clean-up as `path`.
static bool create_at(int at, Stream& s, const std::string& name, const std::string& path, int& slot)
{
    if (!cleanup_hold()) {
        errno = EINTR;
        return false;
    }
    int fd = openat(at, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    int e = errno;
    if (fd >= 0)
        slot = cleanup_add(path);
    cleanup_release();
    errno = e;
    if (fd < 0)
        return false;
    if (stream_of_fd(s, fd, "w+b"))
        return true;
    e = errno;
    unlinkat(at, name.c_str(), 0);
    cleanup_remove(slot);
    slot = -1;
    errno = e;
    return false;
}

bool create_scratch(Stream& s, const std::string& name, int& slot) { return create_at(AT_FDCWD, s, name, name, slot); }

void drop_scratch(Stream& s, const std::string& name, int& slot)
{
    if (slot < 0)
        return;
    struct stat by_name, ours;
    if (!s.f || (stat(name.c_str(), &by_name) == 0 && fstat(fileno(s.f), &ours) == 0 && by_name.st_dev == ours.st_dev &&
                 by_name.st_ino == ours.st_ino))
        unlink(name.c_str());
    cleanup_remove(slot);
    slot = -1;
}

void delete_temp(const Output& o) { unlinkat(base(o), o.temp.c_str(), 0); }

// Whether the link `st`, in the folder `dir`, is one to follow: the
// caller's or root's, in a folder that no one else may change (its owner
// the caller or root, written by no other user or group, or sticky as
// /tmp is, where no one moves another's link). Another user's link could
// lead the caller to a file they may not write; so could one of root's or
// the caller's own that another user moved into the way.
static bool may_follow(int dir, const struct stat& st)
{
    const uid_t me = geteuid();
    if (st.st_uid != me && st.st_uid != 0)
        return false;
    struct stat d;
    if (fstat(dir, &d) != 0 || (d.st_uid != me && d.st_uid != 0))
        return false;
    if (d.st_mode & S_ISVTX)
        return true;
    return !(d.st_mode & S_IWOTH) && (!(d.st_mode & S_IWGRP) || d.st_gid == getegid());
}

static std::string link_text(int dir, const std::string& name, const struct stat& st)
{
    std::string to(size_t(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
    const ssize_t n = readlinkat(dir, name.c_str(), to.data(), to.size());
    to.resize(n > 0 ? size_t(n) : 0);
    if (n == 0)
        errno = ENOENT;
    return to;
}

// Follows the links to follow from `name` (in the output's folder) to the
// file they end at, which need not exist; there `st` is its lstat. Each
// folder on the way is entered a step at a time without following a link
// but by that rule (ELOOP at one that is not to follow), so that none can
// be swapped for a link under the program; where a link was followed,
// `o.place` is the folder the target's name `target` is in. A link not to
// follow ends the way: it is the file then, a link in `st`.
static bool follow_links(Output& o, const std::string& name, std::string& target, struct stat& st, bool& exists)
{
    target = name;
    if (fstatat(base(o), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return false;
        exists = false;
        return true;
    }
    exists = true;
    if (!S_ISLNK(st.st_mode))
        return true;
    // The name's own folder, as the user gave it.
    const std::string given = folder_of(name);
    FileFd dir;
    dir.fd = openat(base(o), given.empty() ? "." : given.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0)
        return false;
    if (!may_follow(dir.fd, st))
        return true;
    std::string spell = spelt(o, given);
    std::string leaf = name.substr(name_start(name));
    std::vector<std::string> steps;  // still to take, the next last
    int hops = 0;
    // The link `link` in `dir`, whose lstat is `ls`: its steps to be taken.
    auto expand = [&](const std::string& link, const struct stat& ls) {
        if (++hops > 40) {
            errno = ELOOP;
            return false;
        }
        const std::string to = link_text(dir.fd, link, ls);
        if (to.empty())
            return false;
        if (to[0] == '/') {
            FileFd root;
            root.fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (root.fd < 0)
                return false;
            dir = std::move(root);
            spell.assign(1, '/');
        }
        for (size_t end = to.size(); end > 0;) {
            size_t at = to.rfind('/', end - 1);
            at = at == std::string::npos ? 0 : at + 1;
            if (end > at)
                steps.push_back(to.substr(at, end - at));
            end = at > 0 ? at - 1 : 0;
        }
        return true;
    };
    for (;;) {
        // `leaf` in `dir` is a link to follow: its steps replace it.
        if (!expand(leaf, st))
            return false;
        // Folders up to the last step.
        bool ended = false;
        while (!ended) {
            if (steps.empty())
                steps.push_back(".");  // a link to a folder: refused below
            std::string step = std::move(steps.back());
            steps.pop_back();
            if (steps.empty() && step != "." && step != "..") {
                leaf = step;
                if (fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT)
                        return false;
                    exists = false;
                    ended = true;
                    break;
                }
                if (S_ISLNK(st.st_mode) && may_follow(dir.fd, st))
                    break;  // followed from here
                ended = true;
                break;
            }
            if (step == ".") {
                if (steps.empty()) {
                    errno = EISDIR;
                    return false;
                }
                continue;
            }
            struct stat on;
            if (step != ".." && fstatat(dir.fd, step.c_str(), &on, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(on.st_mode)) {
                if (!may_follow(dir.fd, on)) {
                    o.link_refused = spell + step;
                    errno = ELOOP;
                    return false;
                }
                if (!expand(step, on))
                    return false;
                continue;
            }
            FileFd next;
            next.fd = openat(dir.fd, step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next.fd < 0)
                return false;
            dir = std::move(next);
            spell += step + "/";  // ".." too: as the way went
        }
        if (ended)
            break;
    }
    o.place = std::move(dir);
    o.place_name = spell;
    target = leaf;
    return true;
}

// The descriptor that a name ends at through /dev/fd or /proc/self/fd
// (/dev/stdout is one), or -1: such a name means the open file itself, as
// the shell gave it (appending, say), not the path it was opened by.
static int named_descriptor(const std::string& name)
{
    std::string at = name;
    for (int hops = 0; hops <= 40; ++hops) {
        for (const char* dir : {"/dev/fd/", "/proc/self/fd/"}) {
            size_t n = std::strlen(dir);
            if (at.compare(0, n, dir) == 0 && at.size() > n && at.size() - n < 6 &&
                at.find_first_not_of("0123456789", n) == std::string::npos)
                return std::atoi(at.c_str() + n);
        }
        char to[4096];
        ssize_t len = readlink(at.c_str(), to, sizeof to - 1);
        if (len <= 0)
            return -1;
        std::string next(to, size_t(len));
        at = next[0] == '/' ? next : folder_of(at) + next;
    }
    return -1;
}

static bool open_unnamed(Output& o)
{
#ifdef O_TMPFILE
    if (unnamed_outputs()) {
        std::string dir = folder_of(o.target);
        int fd = openat(base(o), dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            o.kind = Output::unnamed;
            o.file.fd = fd;
            return true;
        }
    }
#endif
    return open_beside(o, (unsigned long)getpid(), [](Output& named) {
        return create_at(base(named), named.s, named.temp, spelt(named, named.temp), named.slot);
    });
}

static bool open_in_place(Output& o, int at, const std::string& name, int flags)
{
    int fd = openat(at, name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | flags);
    if (fd < 0)
        return false;
    if (at != base(o)) {
        close_fd(o.place);  // the name as the system follows it
        o.place_name.clear();
    }
    o.target = name;
    o.kind = Output::in_place;
    return stream_of_fd(o.s, fd, "wb");
}

bool output_open(Output& o, const std::string& path, bool force, size_t named)
{
    output_reset(o);
    o.name = path;
    o.force = force;
    // The name within its folder, that folder entered from the part given.
    std::string name = path;
    const size_t leaf = name_start(path);
    if (named < leaf) {
        o.folder.fd = open_folders(path.substr(0, leaf), named, false, o.folder_failed);
        if (o.folder.fd < 0)
            return false;
        o.folder_name = path.substr(0, leaf);
        name = path.substr(leaf);
    }
    struct stat st;
    if (!force) {
        if (fstatat(base(o), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
            return false;
        }
        o.target = name;
        return open_unnamed(o);
    }
    if (int fd = o.folder.fd < 0 ? named_descriptor(name) : -1; fd >= 0) {
        struct stat at;
        if (fstat(fd, &at) != 0)
            return false;
        if (S_ISDIR(at.st_mode)) {
            errno = EISDIR;
            return false;
        }
        int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0)
            return false;
        o.target = name;
        o.kind = Output::in_place;
        return stream_of_fd(o.s, own, "wb");
    }
    bool exists = false;
    if (!follow_links(o, name, o.target, st, exists))
        return false;
    if (exists && S_ISLNK(st.st_mode)) {
        // Another user's link: replaced by the picture, never followed.
        o.replace = true;
        return open_unnamed(o);
    }
    // What the name stands for, as the system follows its links: a pipe or
    // a device takes the picture as a stream, in place; it cannot be
    // replaced, and a terminal or /dev/null must not be.
    struct stat real;
    const bool reached = fstatat(name_base(o), name.c_str(), &real, 0) == 0;
    if (reached && S_ISDIR(real.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (!reached && errno != ENOENT)
        return false;
    if (reached && !S_ISREG(real.st_mode)) {
        // Opened by the way just looked at, its last step not followed: a
        // link that another user put at the name meanwhile is not taken.
        if (exists && st.st_dev == real.st_dev && st.st_ino == real.st_ino)
            return open_in_place(o, base(o), std::string(o.target), O_NOFOLLOW);
        return open_in_place(o, name_base(o), name, 0);
    }
    if (!reached) {
        if (exists) {
            errno = ENOENT;
            return false;
        }
        return open_unnamed(o);  // nothing there, or a dangling link: its target is made
    }
    if (!exists || st.st_dev != real.st_dev || st.st_ino != real.st_ino) {
        // Reached through a link that no path spells out (/dev/stdout on a
        // deleted file): written where it is.
        return open_in_place(o, name_base(o), name, O_TRUNC);
    }
    o.replace = true;
    if (!open_unnamed(o))
        return false;
    int fd = output_fd(o);
    if (geteuid() == 0)
        (void)!fchown(fd, st.st_uid, st.st_gid);  // the owner's file stays the owner's
    fchmod(fd, st.st_mode & 07777);
    return true;
}

OutputPlace output_place(const std::string& name)
{
    size_t at = name_start(name);
    std::string folder = name.substr(0, at);
    OutputPlace p;
    p.name = name.substr(at);
    p.folder = id_of(folder.empty() ? "." : folder);
    // A folder still to be made: the nearest one above it that is there,
    // and the steps from it, without the empty and "." ones.
    std::string steps;
    while (!p.folder.known) {
        while (!folder.empty() && folder.back() == '/')
            folder.pop_back();
        if (folder.empty()) {
            p.name = name;  // nothing above it is there (or a root that is not): compared as spelt
            return p;
        }
        const size_t s = name_start(folder);
        const std::string step = folder.substr(s);
        folder.resize(s);
        if (step != ".")
            steps = step + "/" + steps;
        p.folder = id_of(folder.empty() ? "." : folder);
    }
    p.name = steps + p.name;
    return p;
}

int stdout_copy() { return fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0); }

int open_replaced(const Output& o)
{
    // Not a FIFO that took the name meanwhile: that would wait for a writer.
    const int fd = openat(base(o), o.target.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

// The last way to give a file its name unless one has it, for file
// systems with neither no-replace renames nor links (exFAT, FAT): the name
// looked at, and the complete file renamed to it while it is free. A name
// taken first by an empty file would stay so were the program killed
// (SIGKILL) before the rename: here a final name appears only with its
// picture. The look and the rename are one step for this program's jobs
// (a lock) and under the clean-up's hold; another program may still take
// the name between the two, which no call on such a file system prevents.
static bool rename_if_free(int at, const char* from, const char* to)
{
    static std::mutex naming;
    std::lock_guard<std::mutex> g(naming);
    if (!cleanup_hold()) {
        errno = EINTR;
        return false;
    }
    struct stat st;
    bool ok = false;
    int e = EEXIST;
    const bool taken = fstatat(at, to, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!taken && errno == ENOENT) {
        ok = renameat(at, from, at, to) == 0;
        e = errno;
    } else if (!taken) {
        e = errno;
    }
    cleanup_release();
    errno = ok ? 0 : e;
    return ok;
}

// Gives `from` the name `to` unless a file has that name, also one that
// appeared after the caller last looked.
static bool rename_new(int at, const char* from, const char* to)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(at, from, at, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
#endif
    // File systems without renameat2: the new name, then the old one gone.
    if (linkat(at, from, at, to, 0) == 0) {
        unlinkat(at, from, 0);
        return true;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS)
        return false;
    return rename_if_free(at, from, to);
}

// Whether what took the output's name since it was opened may be replaced
// with --force: a regular file that the caller does not keep. It gives the
// new file its permissions, as a file replaced from the start does: through
// `fd`, the unnamed file's, or else by its temporary name.
static bool may_replace_appeared(Output& o, int fd)
{
    struct stat st;
    if (fstatat(base(o), o.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;  // gone again
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (!S_ISREG(st.st_mode) || (o.may_replace && !o.may_replace(FileId{st.st_dev, st.st_ino, true}, o.keep))) {
        errno = EEXIST;
        return false;
    }
    if (fd >= 0) {
        if (geteuid() == 0)
            (void)!fchown(fd, st.st_uid, st.st_gid);
        fchmod(fd, st.st_mode & 07777);
    } else {
        if (geteuid() == 0)
            (void)!fchownat(base(o), o.temp.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
        (void)!fchmodat(base(o), o.temp.c_str(), st.st_mode & 07777, 0);
    }
    return true;
}

static bool link_unnamed(const Output& o, int fd, const std::string& to)
{
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, self.c_str(), base(o), to.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// An unnamed file over an existing one: named beside it first, then renamed
// over it, so that the old file stays whole until the new one replaces it.
static bool link_over(Output& o, int fd)
{
    for (int tries = 0; tries < 100; ++tries) {
        if (!cleanup_hold()) {
            errno = EINTR;
            return false;
        }
        o.temp = temp_beside(o.target, (unsigned long)getpid());
        bool linked = link_unnamed(o, fd, o.temp);
        int e = errno;
        if (linked)
            o.slot = cleanup_add(spelt(o, o.temp));
        cleanup_release();
        if (linked)
            return renameat(base(o), o.temp.c_str(), base(o), o.target.c_str()) == 0;
        o.temp.clear();
        if (e != EEXIST) {
            errno = e;
            return false;
        }
    }
    return false;
}

// Closes what the picture was written through; false, with errno set,
// when the last writes did not reach the file.
static bool close_output(Output& o)
{
    if (o.file.fd >= 0) {
        const int fd = o.file.fd;
        o.file.fd = -1;
        return close(fd) == 0;
    }
    return close_stream(o.s);
}

bool output_commit(Output& o)
{
    bool ok = o.file.fd >= 0 || (o.s.f && std::fflush(o.s.f) == 0);
    if (ok && o.s.f && std::ferror(o.s.f)) {
        ok = false;  // a write failed that the sink did not see
        errno = EIO;
    }
    if (ok) {
        switch (o.kind) {
        case Output::unnamed: {
            // Closed before it is linked in, as a named one is before it is
            // renamed; a descriptor of its own keeps the file to link.
            const int fd = fcntl(output_fd(o), F_DUPFD_CLOEXEC, 0);
            ok = fd >= 0 && close_output(o);
            if (ok) {
                ok = o.replace ? link_over(o, fd) : link_unnamed(o, fd, o.target);
                if (!ok && !o.replace && errno == EEXIST && o.force && may_replace_appeared(o, fd))
                    ok = link_over(o, fd);
            }
            const int e = errno;
            if (fd >= 0)
                close(fd);
            errno = e;
            break;
        }
        case Output::named:
            // Closed before it gets its name: a file system that reports a
            // failed write only at the close must not leave a cut picture
            // under the user's name.
            ok = close_stream(o.s);
            if (ok)
                ok = o.replace ? renameat(base(o), o.temp.c_str(), base(o), o.target.c_str()) == 0
                               : rename_new(base(o), o.temp.c_str(), o.target.c_str());
            if (!ok && !o.replace && errno == EEXIST && o.force && may_replace_appeared(o, -1))
                ok = renameat(base(o), o.temp.c_str(), base(o), o.target.c_str()) == 0;
            break;
        case Output::in_place: break;
        }
    }
    if (ok)
        o.temp.clear();  // it has its name now
    int e = ok ? 0 : errno;
    if (!close_output(o) && ok) {
        ok = false;
        e = errno;
    }
    output_release(o, ok);
    errno = e;
    return ok;
}

// The old file's bytes into a new file under `temp` in `to`, its owner
// (where the caller may give it) and permissions with it; registered for
// the clean-up as `path` before the copy, which may take long, so that a
// signal meanwhile leaves no copy behind. Called in the clean-up's hold,
// which it releases.
static bool copy_to(int at, const std::string& from, int to, const std::string& temp, const std::string& path,
                    int& slot)
{
    const int in = openat(at, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        const int e = errno;
        cleanup_release();
        errno = e;
        return false;
    }
    struct stat st;
    int out = -1;
    if (fstat(in, &st) == 0) {
        out = openat(to, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out >= 0)
            slot = cleanup_add(path);
    }
    const int opened = errno;
    cleanup_release();
    bool ok = out >= 0;
    if (ok && geteuid() == 0)
        (void)!fchown(out, st.st_uid, st.st_gid);  // the owner's file stays the owner's
    if (ok)
        ok = fchmod(out, st.st_mode & 07777) == 0;  // whatever the umask
    // Its own for each call: jobs keep their backups at the same time.
    std::vector<uint8_t> buf(ok ? size_t(1) << 16 : 0);
    for (ssize_t n; ok && (n = read(in, buf.data(), buf.size())) != 0;) {
        if (n < 0)
            ok = errno == EINTR;
        else
            ok = write_fd(out, buf.data(), size_t(n));
    }
    const int e = out >= 0 ? errno : opened;
    if (out >= 0 && close(out) != 0 && ok)
        ok = false;
    close(in);
    if (!ok && out >= 0) {
        unlinkat(to, temp.c_str(), 0);
        cleanup_remove(slot);
        slot = -1;
    }
    errno = ok ? 0 : e;
    return ok;
}

// A link as a link, under `temp` in `to`: never read through, and its
// owner's still, or a link of another user's would become the caller's
// (root's), which the caller's runs would then follow. EPERM where the
// owner cannot be given.
static bool copy_link(int at, const std::string& from, int to, const std::string& temp, const struct stat& st)
{
    char text[PATH_MAX];
    const ssize_t n = readlinkat(at, from.c_str(), text, sizeof text - 1);
    if (n < 0)
        return false;
    text[n] = '\0';
    if (symlinkat(text, to, temp.c_str()) != 0)
        return false;
    struct stat made;
    if (fstatat(to, temp.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 && made.st_uid == st.st_uid)
        return true;
    if (fchownat(to, temp.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    const int e = errno == EPERM || errno == EACCES ? EPERM : errno;
    unlinkat(to, temp.c_str(), 0);
    errno = e;
    return false;
}

// The name given, in the output's folder.
static std::string own_name(const Output& o) { return o.folder.fd >= 0 ? o.name.substr(name_start(o.name)) : o.name; }

std::string backup_name(const Output& o) { return o.name + "~"; }

// Makes `b.temp` (beside the name given) a second name for the output's
// target (`st`), or a copy of it, registered for the clean-up as it is
// made so that a signal leaves no such name behind.
static bool second_name(Backup& b, const Output& o, const struct stat& st)
{
    if (!cleanup_hold()) {
        errno = EINTR;
        return false;
    }
    const int at = base(o), to = name_base(o);
    bool made;
    if (S_ISLNK(st.st_mode)) {
        made = copy_link(at, o.target, to, b.temp, st);  // a link not followed, which the output replaces as a name
    } else {
        made = linkat(at, o.target.c_str(), to, b.temp.c_str(), 0) == 0;
        // No hard links here (FAT, some network file systems), or the
        // file on another one than its link: a copy, which releases the
        // hold once its file is registered.
        if (!made && errno != EEXIST)
            return copy_to(at, o.target, to, b.temp, spelt_named(o, b.temp), b.slot);
    }
    const int e = errno;
    if (made)
        b.slot = cleanup_add(spelt_named(o, b.temp));
    cleanup_release();
    errno = e;
    return made;
}

bool backup_begin(Backup& b, const Output& o)
{
    struct stat st;
    if (fstatat(base(o), o.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // Beside the name given, a link's name too: where the user looks for it.
    const std::string backup = own_name(o) + "~";
    for (int tries = 0; tries < 100; ++tries) {
        b.temp = temp_beside(backup, (unsigned long)getpid());
        if (second_name(b, o, st))
            return true;
        if (errno != EEXIST)
            break;
    }
    const int e = errno;
    b.temp.clear();
    errno = e;
    return false;
}

bool backup_finish(Backup& b, const Output& o)
{
    const int at = name_base(o);
    if (renameat(at, b.temp.c_str(), at, (own_name(o) + "~").c_str()) != 0)
        return false;
    cleanup_remove(b.slot);
    b = Backup{};
    return true;
}

void backup_drop(Backup& b, const Output& o)
{
    if (b.temp.empty())
        return;
    unlinkat(name_base(o), b.temp.c_str(), 0);
    cleanup_remove(b.slot);
    b = Backup{};
}

std::string refusing_folder(const Output& o)
{
    const std::string folder = spelt(o, folder_of(o.target));
    // Whether a link leads there: then its own name, as the system reached it.
    for (size_t at = 0; at < folder.size();) {
        size_t end = folder.find('/', at);
        if (end == std::string::npos)
            end = folder.size();
        struct stat st;
        if (end > 0 && lstat(folder.substr(0, end).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char real[PATH_MAX];
            if (realpath(folder.c_str(), real))
                return real;
            break;
        }
        at = end + 1;
    }
    if (folder == folder_of(o.name))
        return "";
    std::string shown = folder.empty() ? std::string(".") : folder;
    while (shown.size() > 1 && shown.back() == '/')
        shown.pop_back();
    return shown;
}

void file_reserve(int fd, uint64_t from, uint64_t len)
{
    (void)!fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(len));
}

// Cut at its own size: the room reserved past the end is given back.
void file_unreserve(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0)
        (void)!ftruncate(fd, st.st_size);
}
