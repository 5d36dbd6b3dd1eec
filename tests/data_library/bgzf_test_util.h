/*
 * Gives the BGZF tests a folder that removes itself, whole-file reads and writes in binary mode, a
 * shell runner and repeatable random bytes. A test creates the folder, checks ok(), writes its
 * input there, runs a tool on it and reads the result back.
 */
#pragma once

// Temporary folders and calls to the standard command-line tools (bgzip,
// samtools) that judge our BGZF and BAM output.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace bgzf_test {

// Owns one folder and deletes it with its contents on destruction. Copying is disabled because two
// owners would delete the same folder.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/trellum_bgzf_XXXXXX";
        const char* made = mkdtemp(name);
        m_path = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (!m_path.empty()) {
            std::system(("rm -rf '" + m_path + "'").c_str());
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Builds the path without creating anything. Check ok() first, since an empty folder path
    // would yield a name directly under the root.
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    bool ok() const { return !m_path.empty(); }

private:
    std::string m_path;
};

// A file that cannot be opened yields an empty vector, the same as an empty file.
inline std::vector<char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::string& path) {
    const auto bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

// Runs a shell command; true when it exited with status 0.
inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The standard fixes the output of mt19937, so a given seed yields the same bytes everywhere.
inline std::vector<char> random_bytes(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<char> bytes(length);
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// The empty block that BGZF files end with.
inline const std::vector<char>& eof_block() {
    static const std::vector<char> block = {
            '\x1f', '\x8b', '\x08', '\x04', '\x00', '\x00', '\x00', '\x00', '\x00', '\xff', '\x06', '\x00', '\x42', '\x43',
            '\x02', '\x00', '\x1b', '\x00', '\x03', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
    return block;
}

}  // namespace bgzf_test
