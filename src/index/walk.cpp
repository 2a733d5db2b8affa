// Directory walk one level at a time (no recursion depth limit to hit),
// with a set of visited directories keyed by device and inode, which is what
// makes symlink loops finite.
#include "index/walk.h"

#include "common/parallel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>

#ifdef _WIN32
#include <filesystem>
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace quandor {

namespace {

std::string join_path(const std::string& dir, const char* name, std::size_t name_size) {
    std::string out;
    out.reserve(dir.size() + 1 + name_size);  // one allocation per path
    out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out.append(name, name_size);
    return out;
}

std::string join_path(const std::string& dir, const char* name) { return join_path(dir, name, std::strlen(name)); }

#ifndef _WIN32

enum class Kind { Missing, File, Directory, Other };

Kind kind_of(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) return ::lstat(path.c_str(), &st) == 0 ? Kind::Other : Kind::Missing;
    if (S_ISREG(st.st_mode)) return Kind::File;
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    return Kind::Other;
}

// What listing one folder found: its regular files and (when walking
// below it) its folders, each sorted by path.
struct FoundFolder {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

struct Folder {
    std::vector<std::string> files;
    std::vector<FoundFolder> folders;
    std::size_t other = 0;
    bool unreadable = false;
};

void list_folder(const std::string& dir, bool recursive, Folder& out) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
        out.unreadable = true;
        return;
    }
    // Plain files are kept by name (most fit in a string without an
    // allocation) and sorted so; the paths are made once, in order.
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(handle)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
#ifdef DT_REG
        // The entry type saves a stat for plain files, which are most entries.
        if (entry->d_type == DT_REG) {
            names.emplace_back(name);
            continue;
        }
        if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
            ++out.other;
            continue;
        }
#endif
        std::string child = join_path(dir, name);
        struct stat st;
        switch (kind_of(child, st)) {
            case Kind::File: names.emplace_back(name); break;
            case Kind::Directory:
                if (recursive) {
                    out.folders.push_back(
                        {std::move(child), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
                }
                break;
            default: ++out.other; break;
        }
    }
    ::closedir(handle);
    // Names sort as the paths do: all share the folder's path before them.
    std::sort(names.begin(), names.end());
    out.files.reserve(names.size());
    for (const std::string& name : names) out.files.push_back(join_path(dir, name.data(), name.size()));
    std::sort(out.folders.begin(), out.folders.end(),
              [](const FoundFolder& a, const FoundFolder& b) { return a.path < b.path; });
}

#endif

}  // namespace

bool list_files(const std::vector<std::string>& paths, bool recursive, FileListing& out,
                const std::function<bool()>& poll, int workers) {
#ifdef _WIN32
    (void)workers;
    namespace fs = std::filesystem;
    for (const std::string& p : paths) {
        std::error_code ec;
        fs::file_status st = fs::status(p, ec);
        if (ec || !fs::exists(st)) {
            out.missing.push_back(p);
        } else if (fs::is_regular_file(st)) {
            out.files.push_back(p);
        } else if (fs::is_directory(st)) {
            auto opts = fs::directory_options::skip_permission_denied;
            if (recursive) {
                for (auto it = fs::recursive_directory_iterator(p, opts, ec); !ec && it != fs::recursive_directory_iterator();
                     it.increment(ec)) {
                    if (it->is_regular_file(ec)) out.files.push_back(it->path().generic_string());
                    else if (!it->is_directory(ec)) ++out.other;
                }
            } else {
                for (auto it = fs::directory_iterator(p, opts, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                    if (it->is_regular_file(ec)) out.files.push_back(it->path().generic_string());
                    else if (!it->is_directory(ec)) ++out.other;
                }
            }
            if (ec) out.unreadable.push_back(p);
        } else {
            ++out.other;
        }
    }
#else
    std::set<std::pair<std::uint64_t, std::uint64_t>> visited;
    std::vector<std::string> level;  // folders to list next, in a fixed order
    for (const std::string& p : paths) {
        struct stat st;
        switch (kind_of(p, st)) {
            case Kind::Missing: out.missing.push_back(p); break;
            case Kind::File: out.files.push_back(p); break;
            case Kind::Other: ++out.other; break;
            case Kind::Directory:
                if (visited.insert({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}).second) {
                    level.push_back(p);
                }
                break;
        }
    }
    // One level of folders at a time, listed on the pool. Which folders the
    // next level walks is decided here, on one thread, in the level's order
    // (a folder reached by two links is walked under the first, a loop ends):
    // the same answer however the threads were timed.
    while (!level.empty()) {
        if (poll && !poll()) return false;
        std::vector<Folder> listed(level.size());
        ParallelControl control;
        control.poll = poll;
        if (!run_parallel(level.size(), workers, [&](std::size_t i) { list_folder(level[i], recursive, listed[i]); },
                          control)) {
            return false;
        }
        std::size_t files = out.files.size();
        for (const Folder& f : listed) files += f.files.size();
        out.files.reserve(files);
        std::vector<std::string> next;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            Folder& f = listed[i];
            if (f.unreadable) out.unreadable.push_back(level[i]);
            out.other += f.other;
            for (std::string& file : f.files) out.files.push_back(std::move(file));
            for (FoundFolder& d : f.folders) {
                if (visited.insert({d.device, d.inode}).second) next.push_back(std::move(d.path));
            }
        }
        level = std::move(next);
    }
#endif
    // Folders list their files sorted, so in a tree of folders holding either
    // files or folders (most archives) the listing already is in order.
    if (!std::is_sorted(out.files.begin(), out.files.end())) std::sort(out.files.begin(), out.files.end());
    out.files.erase(std::unique(out.files.begin(), out.files.end()), out.files.end());
    return true;
}

}  // namespace quandor
