// Replacing a file only once its new content is complete. The output may be
// the very file the data was read from, so a failed write must never leave it
// truncated.
//
// What is promised: the new content is written to a temporary file in the
// output's folder, flushed to the storage device (fsync), and only then
// renamed over the output, so a reader, a crash or a power loss sees either
// the old file or the complete new one. After the rename the folder is
// synced too, so the rename itself survives a power loss where the file
// system supports syncing a folder; where it does not, the old name may
// reappear after a power loss, but never a partial file.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>
#else
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/error.h"
#include "writer/writer_internal.h"
#include "common/messages.h"

namespace quandor {

namespace {

thread_local std::string last_failure;

std::string system_reason(int error) {
    if (error == 0) return "unknown error";
    return std::strerror(error);
}

// `reason` follows the path in brackets, so the message still begins with
// the fixed sentence and the path.
[[noreturn]] void cannot_open(const std::string& output_path, const std::string& reason) {
    last_failure = reason;
    throw DcmError(msg::kCannotWriteDicom + output_path + " (" + reason + ")", ErrorKind::Write);
}

// Records why a write that had started failed (errno of the failed call).
bool failed(int error) {
    last_failure = system_reason(error);
    return false;
}

std::uint64_t mix(std::uint64_t x) {  // splitmix64 finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A short hidden name in the folder of `target` (a name derived from the
// output's own could exceed the file-name limit); creation is exclusive, so
// a clash only costs another attempt.
std::string temporary_name(const std::string& target, unsigned attempt) {
    static std::atomic<std::uint64_t> counter{0};  // writes may run on several threads
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::uint64_t x = mix(static_cast<std::uint64_t>(now) ^ ((counter.fetch_add(1) + 1) << 32) ^ attempt ^
                          reinterpret_cast<std::uintptr_t>(&target));
#ifdef _WIN32
    const std::size_t slash = target.find_last_of("/\\");
#else
    const std::size_t slash = target.find_last_of('/');
#endif
    std::string name = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    name += ".quandor-";
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 12; ++i, x >>= 4) name += digits[x & 0xF];
    name += ".tmp";
    return name;
}

#ifdef _WIN32

std::FILE* create_exclusive(const std::string& name) { return std::fopen(name.c_str(), "wbx"); }

bool replace_file(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

#else

std::FILE* create_exclusive(const std::string& name, mode_t mode) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        const int saved = errno;
        ::close(fd);
        ::unlink(name.c_str());
        errno = saved;
    }
    return f;
}

bool replace_file(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

// Makes a completed rename durable. Best effort: the new file is already in
// place, so a folder that cannot be synced (some file systems refuse) does
// not turn the write into a failure.
void sync_folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Files from this size up are let go on the releasing thread.
constexpr std::size_t kLargeFile = std::size_t{64} << 20;

// Replacing a large output frees the old file's blocks when the last
// reference to it goes, which for gigabytes is a second of kernel work. The
// writer keeps the old file open across the rename and lets this thread
// close it, so a write returns once its new content is durable and in place.
class Releaser {
public:
    ~Releaser() { finish(); }
    // Closes `fd` (when not -1) and drops `storage` on the thread.
    void release(int fd, std::shared_ptr<const void> storage = nullptr) {
        Job job{fd, std::move(storage)};
        // A forked child has no such thread (and may hold a copy of a locked
        // mutex): it lets go itself.
        if (owner_.load() != 0 && owner_.load() != ::getpid()) return job.done();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!worker_.joinable()) {
            try {
                worker_ = std::thread([this] { run(); });
                owner_.store(::getpid());
            } catch (const std::system_error&) {
                return job.done();
            }
        }
        jobs_.push_back(std::move(job));
        ready_.notify_one();
    }
    // Closes what is queued and stops the thread (at unload and exit).
    void finish() {
        std::thread worker;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (owner_.load() != ::getpid()) {
                // In a forked child the thread object names the parent's
                // thread: it is let go, never joined.
                if (worker_.joinable()) worker_.detach();
                return;
            }
            stop_ = true;
            worker = std::move(worker_);
        }
        ready_.notify_all();
        if (worker.joinable()) worker.join();
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
        owner_.store(0);
    }

private:
    struct Job {
        int fd;
        std::shared_ptr<const void> storage;
        void done() {
            if (fd >= 0) ::close(fd);
            fd = -1;
            storage.reset();
        }
    };
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Job> jobs_;
    std::thread worker_;
    bool stop_ = false;
    std::atomic<pid_t> owner_{0};

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            Job job = std::move(jobs_.back());
            jobs_.pop_back();
            lock.unlock();
            job.done();
            lock.lock();
        }
    }
};

Releaser& releaser() {
    static Releaser r;
    return r;
}

// The output about to be replaced, held open when closing it last would
// cost: a large regular file with no other name. -1 otherwise.
int hold_replaced(const std::string& target) {
    constexpr off_t kLarge = static_cast<off_t>(kLargeFile);
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size >= kLarge) return fd;
    ::close(fd);
    return -1;
}

#endif

}  // namespace

const std::string& last_write_failure() { return last_failure; }

void finish_background_releases() {
#ifndef _WIN32
    releaser().finish();
#endif
}

void release_input(DcmPixelFile& input) {
#ifndef _WIN32
    // A rewrite in place leaves the mapping as the old file's last reference.
    if (input.origin.mapped && input.size >= kLargeFile) {
        releaser().release(-1, std::move(input.storage));
        return;
    }
#endif
    input.storage.reset();
}

DcmSafeOutput::DcmSafeOutput(const std::string& output_path) {
    last_failure.clear();
    if (output_path.empty()) cannot_open(output_path, "empty path");

    target_ = output_path;
#ifdef _WIN32
    // An existing output must be writable, as it would be for a plain overwrite.
    if (std::FILE* probe = std::fopen(output_path.c_str(), "rb")) {
        std::fclose(probe);
        std::FILE* writable = std::fopen(output_path.c_str(), "r+b");
        if (!writable) cannot_open(output_path, system_reason(errno));
        std::fclose(writable);
    }
#else
    mode_t mode = 0666;  // narrowed by the umask for new files
    bool existed = false;
    struct stat st;
    if (::stat(output_path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) cannot_open(output_path, system_reason(EISDIR));
        // A fifo would block the open until a reader appears, and a device
        // cannot be replaced by a rename: only regular files are outputs.
        if (!S_ISREG(st.st_mode)) cannot_open(output_path, "not a regular file");
        // Checked without opening the output itself (nothing is written to
        // it; the replacement comes from the temporary file).
        if (::faccessat(AT_FDCWD, output_path.c_str(), W_OK, AT_EACCESS) != 0) {
            cannot_open(output_path, system_reason(errno));
        }
        // Replace what a link points to, not the link, and keep the file's permissions.
        char resolved[PATH_MAX];
        if (::realpath(output_path.c_str(), resolved) != nullptr) target_ = resolved;
        mode = st.st_mode & 07777;
        existed = true;
        large_target_ = static_cast<std::uint64_t>(st.st_size) >= kLargeFile;
    }
#endif

    std::FILE* f = nullptr;
    for (unsigned attempt = 0; attempt < 32 && f == nullptr; ++attempt) {
        temp_ = temporary_name(target_, attempt);
#ifdef _WIN32
        f = create_exclusive(temp_);
#else
        f = create_exclusive(temp_, mode);
        if (f && existed) {
            // The replacement keeps the old file's mode, and its owner where
            // that is allowed (otherwise the writer owns it, as after a copy).
            if (::fchown(::fileno(f), st.st_uid, st.st_gid) != 0) errno = 0;
            (void)::fchmod(::fileno(f), mode);
        }
#endif
        if (!f && errno != EEXIST) break;
    }
    if (!f) cannot_open(output_path, system_reason(errno));
    file_ = f;
    // Small pieces (element and item headers) are gathered; large ones go
    // to the system directly, so pixel data is never copied here.
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
}

DcmSafeOutput::~DcmSafeOutput() {
    if (file_ != nullptr) std::fclose(file_);
    if (!committed_) std::remove(temp_.c_str());
}

bool DcmSafeOutput::write(const std::uint8_t* data, std::size_t size) {
    if (!ok_ || file_ == nullptr) return false;
    errno = 0;
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) ok_ = failed(errno);
    written_ += size;
    push();
    return ok_;
}

void DcmSafeOutput::push() {
#if defined(__linux__)
    // Large outputs start going to the device while the rest is produced, so
    // the sync before the rename waits for the last few MB, not for all.
    if (ok_ && written_ - pushed_ >= kPushBytes) {
        if (std::fflush(file_) != 0) {
            ok_ = failed(errno);
            return;
        }
        (void)::sync_file_range(::fileno(file_), static_cast<off_t>(pushed_),
                                static_cast<off_t>(written_ - pushed_), SYNC_FILE_RANGE_WRITE);
        pushed_ = written_;
    }
#endif
}

DcmSafeOutput::Copy DcmSafeOutput::write_copy(const std::uint8_t* data, std::size_t size, const DcmFileSpan& from) {
    if (!ok_ || file_ == nullptr) return Copy::Failed;
#if defined(__linux__)
    // Below this, reading from the mapping costs less than opening the file.
    constexpr std::size_t kKernelCopyFrom = 1u << 20;
    if (size >= kKernelCopyFrom && from.origin.mapped && from.path != nullptr) {
        const int in = ::open(from.path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        // Only the very file that was mapped and parsed: a path that now
        // names another file (replaced since) is not read from.
        if (in >= 0 && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_dev) == from.origin.device &&
            static_cast<std::uint64_t>(st.st_ino) == from.origin.inode) {
            // The kernel appends at the descriptor's position: stdio's
            // buffered bytes must be there first.
            if (std::fflush(file_) != 0) {
                ::close(in);
                ok_ = failed(errno);
                return Copy::Failed;
            }
            const int out = ::fileno(file_);
            loff_t at = static_cast<loff_t>(from.offset);
            std::size_t done = 0;
            bool unsupported = false;
            while (done < size) {
                // In steps, so that each one's pages start going to the device
                // while the next is copied.
                const std::size_t step = std::min<std::size_t>(size - done, std::size_t{64} << 20);
                const ssize_t n = ::copy_file_range(in, &at, out, nullptr, step, 0);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    // These say the pair of files cannot be copied this way
                    // (other file systems, an old kernel); the rest is written.
                    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                        errno == EBADF || errno == EPERM) {
                        unsupported = true;
                        break;
                    }
                    const int error = errno;
                    ::close(in);
                    ok_ = failed(error);
                    return Copy::Failed;
                }
                if (n == 0) {
                    // Nothing copied although bytes were asked for: the file
                    // was cut, or (some file systems) it cannot be copied
                    // this way after all; its size tells which.
                    struct stat now;
                    if (::fstat(in, &now) != 0 ||
                        static_cast<std::uint64_t>(now.st_size) < from.offset + static_cast<std::uint64_t>(size)) {
                        ::close(in);
                        return Copy::Short;
                    }
                    unsupported = true;
                    break;
                }
                done += static_cast<std::size_t>(n);
                written_ += static_cast<std::uint64_t>(n);
                push();
            }
            ::close(in);
            // stdio follows the descriptor's position again.
            if (std::fseek(file_, 0, SEEK_END) != 0) {
                ok_ = failed(errno);
                return Copy::Failed;
            }
            if (!ok_) return Copy::Failed;
            if (!unsupported) return Copy::Done;
            data += done;
            size -= done;
        } else if (in >= 0) {
            ::close(in);
        }
    }
#else
    (void)from;
#endif
    return write(data, size) ? Copy::Done : Copy::Failed;
}

bool DcmSafeOutput::commit() {
    if (file_ == nullptr || committed_) return false;
    bool ok = ok_;
    if (ok) {
        errno = 0;
        if (std::fflush(file_) != 0 || std::ferror(file_)) ok = failed(errno);
    }
#ifdef _WIN32
    if (ok && _commit(_fileno(file_)) != 0) ok = failed(errno);
#else
    // A rename must never publish content that a power loss could still take away.
    if (ok && ::fsync(::fileno(file_)) != 0) ok = failed(errno);
#endif
    if (std::fclose(file_) != 0 && ok) ok = failed(errno);
    file_ = nullptr;
#ifndef _WIN32
    // Only an output that was large when opened is worth holding (small
    // ones cost no more to release than the open would).
    const int replaced = ok && large_target_ ? hold_replaced(target_) : -1;
#endif
    if (ok && !replace_file(temp_, target_)) ok = failed(errno);
#ifndef _WIN32
    if (replaced >= 0) {
        if (ok) {
            releaser().release(replaced);
        } else {
            ::close(replaced);
        }
    }
#endif
    ok_ = ok;
    if (!ok) return false;  // the destructor removes the temporary file
    committed_ = true;
#ifndef _WIN32
    sync_folder_of(target_);
#endif
    return true;
}

bool write_spans_safely(const std::vector<ByteSpan>& spans, const std::string& output_path) {
    DcmSafeOutput out(output_path);
    for (const ByteSpan& s : spans) {
        if (!out.write(s.data, s.size)) return false;
    }
    return out.commit();
}

}  // namespace quandor
