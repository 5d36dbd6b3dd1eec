/*
 * Checks how paths are made canonical and how the running binary is located. The fixture builds a
 * small tree, moves into it and compares results with paths below the resolved root. Relative
 * paths must exist and have links and dots resolved, while absolute and empty ones come back
 * unchanged. The working directory is process-wide, so code that changes it saves the old one
 * first and goes back at the end.
 */
#include "common/find_exe_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A temporary folder holding refs/ref.fa and a symbolic link data -> mnt, made
// the working directory for the test and removed afterwards.
class CanonicalPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/canonical_path_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // /tmp may itself be a symbolic link; without resolving it here the expected paths would
        // not match the canonical results.
        m_root = fs::canonical(pattern);
        fs::create_directories(m_root / "refs");
        fs::create_directories(m_root / "mnt");
        std::ofstream(m_root / "refs" / "ref.fa") << ">r\nACGT\n";
        std::ofstream(m_root / "mnt" / "ref.fa") << ">m\nACGT\n";
        fs::create_directory_symlink(m_root / "mnt", m_root / "data");
        // A folder literally named ~ shows that the tilde is an ordinary character and is not
        // expanded to a home directory.
        fs::create_directories(m_root / "~" / "x");
        m_previous = fs::current_path();
        fs::current_path(m_root);
    }
    void TearDown() override {
        // Leave the tree before deleting it, so that the process does not stay in a removed
        // directory.
        fs::current_path(m_previous);
        fs::remove_all(m_root);
    }

    fs::path m_root;
    fs::path m_previous;
};

TEST_F(CanonicalPathTest, ResolvesRelativePathsAgainstTheWorkingDirectory) {
    const std::string expected = (m_root / "refs" / "ref.fa").string();
    struct Case {
        std::string path;
        std::string expected;
    } const cases[] = {
        {"refs/ref.fa", expected},
        {"./refs/ref.fa", expected},
        {"refs/../refs/ref.fa", expected},
        {"data/ref.fa", (m_root / "mnt" / "ref.fa").string()},
        {"~/x", (m_root / "~" / "x").string()},
        {"", ""},
        {"/no/such/dir/ref.fa", "/no/such/dir/ref.fa"},
        {"/data/../data/ref.fa", "/data/../data/ref.fa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(common::make_canonical_path(c.path), c.expected);
    }
}

TEST_F(CanonicalPathTest, MissingRelativePathNamesTheArgumentAsGiven) {
    try {
        common::make_canonical_path("./refs/../missing.fa");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        const std::string prefix = "Error while converting relative path ./refs/../missing.fa to file: ";
        // Only the prefix is fixed; what follows it is merely required to be non-empty.
        EXPECT_EQ(text.substr(0, prefix.size()), prefix);
        EXPECT_GT(text.size(), prefix.size());
    }
}

TEST(CanonicalPathEmptyTest, EmptyTextNeedsNoWorkingDirectory) {
    char pattern[] = "/tmp/canonical_path_gone_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Read before the folder is removed, because asking for a working directory that is gone
    // fails.
    const fs::path previous = fs::current_path();
    fs::current_path(pattern);
    fs::remove(pattern);  // the working directory no longer exists
    EXPECT_EQ(common::make_canonical_path(""), "");
    EXPECT_EQ(common::make_canonical_path("/abs"), "/abs");
    fs::current_path(previous);
}

TEST(ExecutablePathTest, IsTheCanonicalPathOfThisTest) {
    const fs::path path = common::executable_path();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path, fs::canonical(path));
    EXPECT_EQ(path.filename(), "common_find_exe_path_test");
}

}  // namespace
