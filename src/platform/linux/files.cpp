/*
 * Opens, reads, writes, identifies, lists and creates files and folders through POSIX and Linux
 * calls. Descriptors are opened close-on-exec and then handed on, either to a FileFd for reads at
 * an offset or through attach to the FILE* of a Stream, which close_stream ends. A lookup that
 * ignores case tries the name as given, then in capitals, then scans the folder. Folders are made
 * by stepping from one folder descriptor to the next, so a link below the named part is refused. A
 * tree walk shares one Walk between its recursive calls and gives a folder's files before entering
 * its subfolders.
 */
#include "platform/files.h"
#include "platform/process.h"
#include "platform/linux/folders.h"
#include "platform/sorted_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

// Takes over fd whatever happens: on success the FILE* owns it, on failure it is closed here, so a
// caller must not close it again.
static bool attach(Stream& s, int fd, const char* mode)
{
    s.f = fdopen(fd, mode);
    if (!s.f) {
        // close may overwrite errno, and the caller is to see why fdopen failed.
        int e = errno;
        close(fd);
        errno = e;
    }
    return s.f != nullptr;
}

void close_fd(FileFd& f)
{
    if (f.fd >= 0)
        close(f.fd);
    // -1 means nothing is held, so a second call does nothing.
    f.fd = -1;
}

// Success has two forms. A regular file with bytes in it is left in file.fd with its size set;
// anything else becomes the stream s, with file.fd at -1 and size untouched. The caller tells them
// apart by file.fd.
bool open_read_file(Stream& s, FileFd& file, int64_t& size, const std::string& name)
{
    close_fd(file);
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    // Opening a folder read-only succeeds, so it is turned away here. errno is set after close,
    // which could change it.
    if (known && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return false;
    }
    // A file of /proc or /sys says it is empty and still has bytes: only
    // a stream read to its end tells how many.
    if (known && S_ISREG(st.st_mode) && st.st_size > 0) {
        file.fd = fd;
        size = int64_t(st.st_size);
        return true;
    }
    return attach(s, fd, "rb");
}

bool stream_of_file(Stream& s, FileFd& file)
{
    const int fd = file.fd;
    // Given up before attach, which closes the descriptor itself on failure; kept here, the same
    // number could be closed twice, by then perhaps another file's.
    file.fd = -1;
    return attach(s, fd, "rb");
}

bool open_read(Stream& s, const std::string& name)
{
    FileFd file;
    int64_t size = 0;
    if (!open_read_file(s, file, size, name))
        return false;
    // With no descriptor in file, open_read_file has already attached the stream.
    return file.fd < 0 || stream_of_file(s, file);
}

// Reads at an offset without moving the descriptor's own position. A short count with err 0 means
// the end of the file: 100 bytes asked at 950 of a 1000-byte file give 50, then 0, and 50 is
// returned. After an error the bytes read before it are still counted.
size_t read_at(int fd, uint64_t at, uint8_t* to, size_t n, int& err)
{
    err = 0;
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, to + got, n - got, off_t(at + got));
        // A signal before any byte was read is no failure; the same read is tried again.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            err = errno;
        if (r <= 0)
            break;
        got += size_t(r);
    }
    return got;
}

bool write_fd(int fd, const uint8_t* from, size_t n)
{
    // write may take fewer bytes than offered, so the rest is offered again from where it stopped.
    for (size_t done = 0; done < n;) {
        const ssize_t w = write(fd, from + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return false;
        // Without this the loop would go round for ever on a descriptor that takes nothing. A
        // write of zero sets no errno, so one is supplied.
        if (w == 0) {
            errno = EIO;
            return false;
        }
        done += size_t(w);
    }
    return true;
}

bool open_stdin(Stream& s)
{
    // open gives out the lowest free number, so a descriptor 0 that began closed may belong to
    // another file by now.
    if (stdin_closed_at_start()) {
        errno = EBADF;
        return false;
    }
    // A duplicate, so that closing the stream leaves descriptor 0 open. Both share one file
    // position.
    int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 && attach(s, fd, "rb");
}

bool stream_of_fd(Stream& s, int fd, const char* mode)
{
    if (!attach(s, fd, mode))
        return false;
    // setvbuf has to come before the first read or write on the stream.
    std::setvbuf(s.f, nullptr, _IONBF, 0);  // the sink hands it large pieces
    return true;
}

bool create_new(Stream& s, const std::string& name)
{
    // O_EXCL makes this fail with EEXIST when the name is taken, even by a dangling link, so
    // nothing is overwritten. The umask narrows the 0666.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd >= 0 && stream_of_fd(s, fd, "wb");
}

bool open_scratch(Stream& s)
{
    const char* env = std::getenv("TMPDIR");
    // TMPDIR set but empty counts as not set.
    const std::string dir = env && *env ? env : "/tmp";
#ifdef O_TMPFILE
    // The file never has a name, so it goes when its last descriptor is closed, even if the
    // program is killed. A failure for whatever reason leads on to the named way below.
    const int unnamed = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0)
        return stream_of_fd(s, unnamed, "w+b");
#endif
    // A file system without unnamed files: named for as long as it takes
    // to let the name go.
    std::string name = dir + "/mip2pcx-XXXXXX";
    // mkostemp writes the name it chose over the X's, which is why it gets the string's own buffer
    // and why unlink can use name afterwards.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    unlink(name.c_str());
    return stream_of_fd(s, fd, "w+b");
}

bool close_stream(Stream& s)
{
    if (!s.f)
        return true;
    // fclose writes out what is still buffered, so its result is the last chance to learn that a
    // write failed. The pointer is cleared either way, since the FILE is gone even after a
    // failure.
    bool ok = std::fclose(s.f) == 0;
    s.f = nullptr;
    return ok;
}

bool is_file(const std::string& name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_any(const std::string& name)
{
    // lstat looks at the entry itself, so a dangling link counts as existing here, while is_file
    // says no to it.
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

bool same_file(const std::string& a, const std::string& b) { return same_id(id_of(a), id_of(b)); }

// Device and inode are needed together, as inode numbers repeat from one file system to another.
static FileId id(const struct stat& st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino), true}; }

FileId id_of(const std::string& name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? id(st) : FileId{};
}

FileId id_of_fd(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 ? id(st) : FileId{};
}

static FileStamp stamp(const struct stat& st)
{
    // The time is one count of nanoseconds: 2 s and 5 ns become 2000000005.
    return {id(st), int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            S_ISREG(st.st_mode)};
}

FileStamp stamp_of(const std::string& name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? stamp(st) : FileStamp{};
}

FileStamp stamp_of_fd(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 ? stamp(st) : FileStamp{};
}

bool is_device_fd(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}

size_t name_start(std::string_view path)
{
    // "a/b.c" gives 2 and "b.c" gives 0; "a/" gives 2, its whole length, as no name follows the
    // slash.
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

// On Linux a device is a node in the file system and not a reserved name, so the spelling alone
// tells nothing.
bool names_device(std::string_view) { return false; }

static void lower_in_place(std::string& s)
{
    // Only ASCII letters change, whatever the locale; the bytes of a UTF-8 character stay as they
    // are, and so does the length.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
}

static std::string lower(std::string s)
{
    lower_in_place(s);
    return s;
}

static std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

// Whether a directory entry is a regular file, following links. The entry's
// own type answers without a stat where it can.
static bool entry_is_file(const std::string& path, unsigned char type)
{
    if (type == DT_REG)
        return true;
    // A link may lead to a regular file, and some file systems leave the type unknown; these two
    // go on to the stat.
    if (type != DT_LNK && type != DT_UNKNOWN)
        return false;
    return is_file(path);
}

// The entries of `dir` whose lower-cased names `keep` accepts, with their
// names in lower case; only those are looked at further.
template <typename Keep>
static std::vector<std::pair<std::string, std::string>> directory(const std::string& dir, bool files_only, Keep keep)
{
    std::vector<std::pair<std::string, std::string>> names;
    // An empty dir is the current folder. Names are appended to dir as it stands, so otherwise it
    // must end in a slash. A folder that cannot be opened gives the same empty list as one without
    // matches.
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return names;
    std::string low;  // one buffer for every entry: a crowded folder costs no allocation per name
    while (dirent* e = readdir(d)) {
        low.assign(e->d_name);
        if (low == "." || low == "..")
            continue;
        lower_in_place(low);
        if (!keep(low))
            continue;
        std::string n = e->d_name;
        if (files_only && !entry_is_file(dir + n, e->d_type))
            continue;
        names.emplace_back(low, n);
    }
    closedir(d);
    return names;
}

std::vector<std::string> matches_ignoring_case(const std::string& path, bool files_only)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // Only the last part of the path is matched without regard to case; the folders before it are
    // taken as spelt.
    std::string want = lower(slash == std::string::npos ? path : path.substr(slash + 1));
    std::vector<std::string> found;
    if (want.empty())
        return found;
    for (auto& e : directory(dir, files_only, [&](const std::string& low) { return low == want; }))
        found.push_back(dir + e.second);
    // readdir keeps no useful order; sorting makes the first match the same on every run.
    std::sort(found.begin(), found.end());
    return found;
}

std::string find_ignoring_case(const std::string& name)
{
    if (is_file(name))
        return name;
    // The games' file names are mostly in capitals, and that spelling is the first
    // of all the spellings in name order: found, it is what the search of
    // the whole folder would answer, without the search.
    size_t slash = name.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string capitals = name.substr(0, base) + upper(name.substr(base));
    // A name already in capitals has just failed this very test.
    if (capitals != name && is_file(capitals))
        return capitals;
    std::vector<std::string> found = matches_ignoring_case(name, true);
    return found.empty() ? "" : found.front();
}

std::vector<std::string> list_files(const std::string& ext)
{
    std::string want = lower(ext);
    auto names = directory("", true, [&](const std::string& low) {
        // The size test comes first, because the subtraction would wrap round for a name shorter
        // than the ending. An empty ending accepts every name.
        return low.size() >= want.size() && low.compare(low.size() - want.size(), want.size(), want) == 0;
    });
    // The pairs sort by the lower-case name first and the real spelling second, so "B.x" comes
    // after "a.x".
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (auto& e : names)
        out.push_back(e.second);
    return out;
}

bool is_folder(const std::string& name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static std::string without_trailing_slashes(std::string path)
{
    // "a//" becomes "a", and "///" stops at "/", so the root is not lost.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Every folder of `p` made where missing, following links.
static bool make_all(const std::string& path)
{
    const std::string p = without_trailing_slashes(path);
    if (p.empty() || is_folder(p))
        return true;
    const size_t at = name_start(p);
    // The parents come first: "a/b/c" asks for "a/b/", which asks for "a/", until a folder is
    // there already. At 0 the name has no parent to make.
    if (at > 0 && !make_all(p.substr(0, at)))
        return false;
    // Another job may make it at the same moment.
    if (mkdir(p.c_str(), 0777) == 0 || (errno == EEXIST && is_folder(p)))
        return true;
    if (errno == EEXIST)
        errno = ENOTDIR;  // a file stands there: what is below it cannot be a folder
    return false;
}

// The descriptor returned is the caller's to close. Being O_PATH, it serves as the base for calls
// relative to the folder, not for reading its entries.
int open_folders(const std::string& path, size_t named, bool make, std::string& failed)
{
    named = std::min(named, path.size());
    const std::string top = path.substr(0, named);
    if (make && !make_all(top)) {
        failed = without_trailing_slashes(top);
        return -1;
    }
    int fd = open(top.empty() ? "." : top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        failed = top.empty() ? "." : without_trailing_slashes(top);
        return -1;
    }
    // With "out/x/y" and named 4, "out/" is open already and the steps are "x" and "y".
    for (size_t at = named; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string step = path.substr(at, end - at);
        at = end + 1;
        // Doubled slashes give an empty step.
        if (step.empty() || step == ".")
            continue;
        int sub = openat(fd, step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // EEXIST means that something took the name in between; the second open, with the same
        // flags, decides whether it is a folder that may be entered.
        if (sub < 0 && errno == ENOENT && make && (mkdirat(fd, step.c_str(), 0777) == 0 || errno == EEXIST))
            sub = openat(fd, step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            int e = errno;
            struct stat st;
            // A link can be answered with ENOTDIR just as a file is, so the entry itself is looked
            // at: a link reports ELOOP, anything else ENOTDIR.
            if ((e == ENOTDIR || e == ELOOP) && fstatat(fd, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                e = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            close(fd);
            failed = path.substr(0, end);
            errno = e;
            return -1;
        }
        // Closed only now, since the next folder was opened relative to it; from here on one
        // descriptor is held again.
        close(fd);
        fd = sub;
    }
    return fd;
}

// The length of the part of `path` that is a folder already: the whole,
// or up to the separator after the deepest one there.
static size_t existing_part(const std::string& path)
{
    std::string p = without_trailing_slashes(path);
    while (!p.empty() && !is_folder(p)) {
        const size_t at = name_start(p);
        p = at == 0 ? std::string() : without_trailing_slashes(p.substr(0, at));
    }
    return p.empty() ? 0 : p.size() == path.size() ? p.size() : p.size() + 1;
}

bool make_folders(const std::string& path, size_t named, std::string& failed, size_t* existed)
{
    if (named >= path.size())
        named = path.size();
    // Measured before open_folders makes anything, after which the whole path would be there.
    if (existed)
        *existed = existing_part(path);
    const int fd = open_folders(path, named, true, failed);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

void remove_empty_folders(const std::string& path, size_t keep)
{
    // Goes from the deepest folder upwards and relies on rmdir refusing a folder with something in
    // it. For "a/b/c" with keep 2, "a/b/c" and "a/b" go, and "a", of length 1, stays.
    for (std::string p = without_trailing_slashes(path); p.size() > keep && p != "/";) {
        if (rmdir(p.c_str()) != 0)
            return;
        const size_t at = name_start(p);
        if (at == 0)
            return;
        p = without_trailing_slashes(p.substr(0, at));
    }
}

FileKind kind_of(const std::string& name)
{
    struct stat st;
    // stat follows links, so a dangling one is none, as is a name that cannot be looked up.
    if (stat(name.c_str(), &st) != 0)
        return FileKind::none;
    return S_ISREG(st.st_mode)                          ? FileKind::regular
           : S_ISDIR(st.st_mode)                        ? FileKind::folder
           : S_ISFIFO(st.st_mode)                       ? FileKind::fifo
           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? FileKind::device
           : S_ISSOCK(st.st_mode)                       ? FileKind::socket
                                                        : FileKind::other;
}

std::string joined(const std::string& folder, const std::string& name)
{
    // Adding a slash here would turn "x" into "/x", a name at the root.
    if (folder.empty())
        return name;
    // "out//" as "out/": the slashes that end it are one separator. A
    // folder of slashes alone is left as it is.
    const size_t last = folder.find_last_not_of('/');
    if (last == std::string::npos)
        return folder + name;
    return folder.substr(0, last + 1) + "/" + name;
}

namespace {

// The view and the two pointers refer to walk_tree's arguments, so a Walk must not outlive that
// call.
struct Walk {
    std::string_view ending;
    const std::function<void(std::string&&)>* file;
    const std::function<void(TreeFailure&&)>* failed;
    size_t given = 0;                            // files given so far
    std::vector<std::pair<dev_t, ino_t>> above;  // the folders being walked
};

// How a folder's entry is taken, kept beside its name while the names are
// sorted: a file, or one passed over and why.
enum Tag : char {
    regular = 'f',
    dangling = 'n',
    folder_link = 'l',
    others_link = 'o',
    fifo = 'F',
    device = 'D',
    socket = 'S',
    other = 'O'
};

}  // namespace

static void walk_failed(Walk& w, TreeFailure&& f)
{
    // Tells the receiver how many files came before this failure, and so where it belongs among
    // them.
    f.at = w.given;
    (*w.failed)(std::move(f));
}

static void walk_failed(Walk& w, const std::string& path, int err)
{
    TreeFailure f;
    f.folder = path;
    f.err = err;
    walk_failed(w, std::move(f));
}

// Walks the folder open as `fd` (taken over), named `path`.
static void walk_folder(Walk& w, int fd, const std::string& path)
{
    struct stat self;
    if (fstat(fd, &self) != 0) {
        walk_failed(w, path, errno);
        close(fd);
        return;
    }
    // The same device and inode among the folders above means that the tree leads back into
    // itself; going on would repeat it.
    for (const auto& a : w.above)
        if (a.first == self.st_dev && a.second == self.st_ino) {
            walk_failed(w, path, ELOOP);
            close(fd);
            return;
        }
    // Once this succeeds the directory stream owns fd, and closedir closes it. Until then fd still
    // serves the calls relative to this folder.
    DIR* d = fdopendir(fd);
    if (!d) {
        walk_failed(w, path, errno);
        close(fd);
        return;
    }
    // The files taken, and those passed over, each with how it is met;
    // and the folders.
    SortedNames files, folders;
    const uid_t me = geteuid();
    auto kind_of_mode = [](mode_t m) {
        return S_ISFIFO(m) ? fifo : S_ISCHR(m) || S_ISBLK(m) ? device : S_ISSOCK(m) ? socket : other;
    };
    // readdir answers null both at the end and on an error; errno is what tells them apart.
    errno = 0;
    while (dirent* e = readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..")
            continue;
        unsigned char type = e->d_type;
        struct stat st;
        if (type == DT_UNKNOWN) {
            if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;  // gone meanwhile
            type = S_ISREG(st.st_mode)    ? DT_REG
                   : S_ISDIR(st.st_mode)  ? DT_DIR
                   : S_ISLNK(st.st_mode)  ? DT_LNK
                   : S_ISFIFO(st.st_mode) ? DT_FIFO
                   : S_ISCHR(st.st_mode)  ? DT_CHR
                   : S_ISBLK(st.st_mode)  ? DT_BLK
                   : S_ISSOCK(st.st_mode) ? DT_SOCK
                                          : DT_UNKNOWN;
        }
        const bool sought = ends_ignoring_case(n, w.ending);
        // A folder is taken whatever its name, because the ending applies to files alone.
        if (type == DT_DIR)
            sorted_add(folders, n, 'd');
        else if (type == DT_REG && sought)
            sorted_add(files, n, regular);
        else if (type == DT_LNK) {
            if (fstatat(fd, e->d_name, &st, 0) != 0) {
                if (sought && errno == ENOENT)
                    sorted_add(files, n, dangling);
            } else if (S_ISDIR(st.st_mode)) {
                // Noted even without the ending sought, since a whole folder behind it is left
                // unwalked.
                sorted_add(files, n, folder_link);
            } else if (sought && S_ISREG(st.st_mode)) {
                struct stat link;
                // st describes the link's target, so the link itself needs a second look. One
                // owned by neither this user nor root is reported instead of given.
                const bool others = fstatat(fd, e->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0 && link.st_uid != me &&
                                    link.st_uid != 0;
                sorted_add(files, n, others ? others_link : regular);
            } else if (sought) {
                sorted_add(files, n, kind_of_mode(st.st_mode));
            }
        } else if (sought && type != DT_UNKNOWN) {
            sorted_add(files, n, type == DT_FIFO ? fifo : type == DT_SOCK ? socket : device);
        }
        errno = 0;
    }
    if (errno) {
        // The names gathered so far are dropped: a folder read in part gives no files and is not
        // descended into.
        walk_failed(w, path, errno);
        closedir(d);
        return;
    }
    const bool files_whole = sorted_each(files, [&](std::string_view f, char tag) {
        if (tag == regular) {
            (*w.file)(joined(path, std::string(f)));
            ++w.given;
            return;
        }
        TreeFailure how;
        how.folder = joined(path, std::string(f));
        how.others_link = tag == others_link;
        how.dangling = tag == dangling;
        how.folder_link = tag == folder_link;
        // The three link tags end up as regular here; the flags set above tell them apart.
        how.kind = tag == fifo     ? FileKind::fifo
                   : tag == device ? FileKind::device
                   : tag == socket ? FileKind::socket
                   : tag == other  ? FileKind::other
                                   : FileKind::regular;
        walk_failed(w, std::move(how));
    });
    if (!files_whole)
        walk_failed(w, path, EIO);  // the scratch file of its names could not be read back
    // On the list only while the subfolders are walked; each push needs its pop, or a later folder
    // would be compared with one that is not above it.
    w.above.emplace_back(self.st_dev, self.st_ino);
    const bool folders_whole = sorted_each(folders, [&](std::string_view f, char) {
        const std::string name(f);
        // Opened relative to fd and without following a link, so a folder swapped for a link since
        // the listing is not entered. This folder stays open meanwhile, so each level of depth
        // holds a descriptor.
        const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            walk_folder(w, sub, joined(path, name));
        else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)  // those changed since they were listed
            walk_failed(w, joined(path, name), errno);
    });
    w.above.pop_back();
    // A folder whose file names already failed has had its EIO, and is not reported twice.
    if (!folders_whole && files_whole)
        walk_failed(w, path, EIO);
    closedir(d);
}

void walk_tree(const std::string& root, std::string_view ending, const std::function<void(std::string&&)>& file,
               const std::function<void(TreeFailure&&)>& failed)
{
    Walk w{ending, &file, &failed, 0, {}};
    // Unlike the folders below it, the root may itself be a link.
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        walk_failed(w, root, errno);
        return;
    }
    walk_folder(w, fd, root);
}
