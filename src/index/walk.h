// Listing the files under a set of paths, safely on hostile trees.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quandor {

struct FileListing {
    std::vector<std::string> files;        // regular files, sorted by byte order, no duplicates
    std::vector<std::string> missing;      // given paths that do not exist or cannot be examined
    std::vector<std::string> unreadable;   // directories that could not be listed
    std::size_t other = 0;                 // fifos, sockets, devices, dangling links: never opened
};

// Lists `paths`: a regular file is taken as is; a directory is walked (all
// levels when `recursive`, else its own entries only). Symbolic links are
// followed, but a directory reached a second time (a link loop, or two links
// to one folder) is not walked again. Nothing is opened that could block.
// `poll` (optional) is called between directories; returning false stops
// the walk, and list_files then returns false.
bool list_files(const std::vector<std::string>& paths, bool recursive, FileListing& out,
                const std::function<bool()>& poll = nullptr);

}  // namespace quandor
