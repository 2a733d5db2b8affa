// Directory walk with an explicit stack (no recursion depth limit to hit)
// and a set of visited directories keyed by device and inode, which is what
// makes symlink loops finite.
#include "index/walk.h"

#include <algorithm>
#include <cstdint>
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

std::string join_path(const std::string& dir, const char* name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

#ifndef _WIN32

enum class Kind { Missing, File, Directory, Other };

Kind kind_of(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) return ::lstat(path.c_str(), &st) == 0 ? Kind::Other : Kind::Missing;
    if (S_ISREG(st.st_mode)) return Kind::File;
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    return Kind::Other;
}

#endif

}  // namespace

bool list_files(const std::vector<std::string>& paths, bool recursive, FileListing& out,
                const std::function<bool()>& poll) {
#ifdef _WIN32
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
    std::vector<std::string> stack;  // directories still to list
    for (const std::string& p : paths) {
        struct stat st;
        switch (kind_of(p, st)) {
            case Kind::Missing: out.missing.push_back(p); break;
            case Kind::File: out.files.push_back(p); break;
            case Kind::Other: ++out.other; break;
            case Kind::Directory:
                if (visited.insert({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}).second) {
                    stack.push_back(p);
                }
                break;
        }
        while (!stack.empty()) {
            if (poll && !poll()) return false;
            const std::string dir = std::move(stack.back());
            stack.pop_back();
            DIR* handle = ::opendir(dir.c_str());
            if (handle == nullptr) {
                out.unreadable.push_back(dir);
                continue;
            }
            std::vector<std::string> subdirs;
            while (struct dirent* entry = ::readdir(handle)) {
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                std::string child = join_path(dir, name);
#ifdef DT_REG
                // The entry type saves a stat for plain files, which are most entries.
                if (entry->d_type == DT_REG) {
                    out.files.push_back(std::move(child));
                    continue;
                }
                if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
                    ++out.other;
                    continue;
                }
#endif
                struct stat cst;
                switch (kind_of(child, cst)) {
                    case Kind::File: out.files.push_back(std::move(child)); break;
                    case Kind::Directory:
                        if (recursive &&
                            visited.insert({static_cast<std::uint64_t>(cst.st_dev), static_cast<std::uint64_t>(cst.st_ino)})
                                .second) {
                            subdirs.push_back(std::move(child));
                        }
                        break;
                    default: ++out.other; break;
                }
            }
            ::closedir(handle);
            // Sorted so that which of two links to one folder is walked does
            // not depend on the order the file system lists them in.
            std::sort(subdirs.begin(), subdirs.end(), std::greater<std::string>());
            for (std::string& s : subdirs) stack.push_back(std::move(s));
        }
    }
#endif
    std::sort(out.files.begin(), out.files.end());
    out.files.erase(std::unique(out.files.begin(), out.files.end()), out.files.end());
    return true;
}

}  // namespace quandor
