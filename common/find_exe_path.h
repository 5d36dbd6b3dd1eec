#pragma once

// Paths that depend on process state: the working directory and the running
// executable.

#include <filesystem>
#include <string>

namespace common {

// An empty text stays empty and an absolute path comes back unchanged (neither
// touches the file system); a relative path becomes the canonical absolute path
// against the working directory, every component of which must exist. Throws
// std::runtime_error "Error while converting relative path <path> to file: <reason>"
// when it cannot be resolved.
std::string make_canonical_path(const std::string& path);

// Canonical path of the running executable. Throws
// std::filesystem::filesystem_error when it cannot be read.
std::filesystem::path executable_path();

}  // namespace common
