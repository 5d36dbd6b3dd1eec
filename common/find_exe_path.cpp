/*
 * Resolves relative path texts against the working directory and finds the running executable
 * through Linux's /proc.
 */
#include "common/find_exe_path.h"

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>
#include <stdexcept>

namespace common {

std::string make_canonical_path(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    const boost::filesystem::path given(path);
    if (given.has_root_directory()) {
        return path;
    }
    const boost::filesystem::path base = boost::filesystem::current_path();
    boost::system::error_code error;
    // The error_code overload reports failure without throwing, so the exception below can name
    // the path as the caller gave it.
    const boost::filesystem::path canonical = boost::filesystem::canonical(given, base, error);
    if (error) {
        throw std::runtime_error("Error while converting relative path " + path + " to file: " + error.message());
    }
    return canonical.string();
}

std::filesystem::path executable_path() {
    // If the executable was deleted while running, the link target no longer names an existing
    // file and canonical throws.
    return std::filesystem::canonical(std::filesystem::read_symlink("/proc/self/exe"));
}

}  // namespace common
