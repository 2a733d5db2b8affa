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
// levels when `recursive`, else its own entries only), one level at a time,
// the folders of a level on `workers` threads (as run_parallel counts them).
// Symbolic links are followed, but a directory reached a second time (a link
// loop, or two links to one folder) is not walked again: of its paths, the
// one fewest levels below a given path is walked, and among those the first
// listed (folders of a level in their parents' order, each parent's sorted by
// name). Nothing is opened that could block. `poll` (optional) is called on
// the calling thread before each level and while a level is listed;
// returning false stops the walk, and list_files then returns false.
bool list_files(const std::vector<std::string>& paths, bool recursive, FileListing& out,
                const std::function<bool()>& poll = nullptr, int workers = 1);

}  // namespace quandor
