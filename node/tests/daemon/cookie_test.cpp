/*
 * Tests where the RPC cookie file is placed and how it is written. The writer goes through a
 * temporary beside the target, named like it with ".tmp" added, so the tests put a stale file, a
 * directory or a link at that name and look at what becomes of it. They also fix the exact text,
 * the file mode and the wording of errors.
 */
#include "daemon/cookie.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.hpp"

namespace tarvenix::daemon {
namespace {

// Binary mode keeps the size exact for the length check. A file that cannot be opened gives an
// empty string, which then fails the comparison.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Drops the file type bits but keeps setuid, setgid and sticky, so comparing with 0600 covers
// those too.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A relative path is joined to the data directory, whereas the relative config_file path is taken
// from the working directory.
TEST(Cookie, PathRules) {
    EXPECT_EQ(cookie_path("/d", std::nullopt), std::filesystem::path("/d/.cookie"));
    EXPECT_EQ(cookie_path("/d", "/abs/c"), std::filesystem::path("/abs/c"));
    EXPECT_EQ(cookie_path("/d", "sub/c"), std::filesystem::path("/d/sub/c"));
}

TEST(Cookie, FileFormAndMode) {
    const testing::TempDir dir;
    const auto path = cookie_path(dir.path(), std::nullopt);
    const auto cookie = write_cookie_file(path);
    ASSERT_TRUE(cookie) << cookie.error().to_string();
    EXPECT_EQ(cookie->path, path);
    const std::string text = contents(path);
    // 75 is the 11 characters of "__cookie__:" plus a password of 64 hex digits, with no newline
    // at the end.
    ASSERT_EQ(text.size(), 75u);
    EXPECT_EQ(text, "__cookie__:" + cookie->password);
    EXPECT_EQ(cookie->password.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".cookie.tmp"));

    // Each start draws a new password and replaces the file, even a read-only one.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    // The second write succeeds because replacing a file by renaming needs write access to its
    // directory, not to the old file. The mode is 0600 again, so the read-only one was not carried
    // over.
    const auto again = write_cookie_file(path);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_NE(again->password, cookie->password);
    EXPECT_EQ(contents(path), "__cookie__:" + again->password);
    EXPECT_EQ(mode_of(path), 0600u);
}

// The temporary for "sub/c" is "sub/c.tmp": in the same directory, so that the final rename stays
// within one file system.
TEST(Cookie, ThroughATemporaryBesideIt) {
    const testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "sub");
    const auto path = cookie_path(dir.path(), "sub/c");
    // A temporary left by a failed start is removed first.
    std::ofstream(dir.path() / "sub" / "c.tmp") << "stale";
    const auto cookie = write_cookie_file(path);
    ASSERT_TRUE(cookie) << cookie.error().to_string();
    EXPECT_EQ(contents(dir.path() / "sub" / "c"), "__cookie__:" + cookie->password);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / "c.tmp"));
}

TEST(Cookie, FailuresNameTheCookiePath) {
    const testing::TempDir dir;
    // The directory of the cookie is missing.
    const auto missing = cookie_path(dir.path(), "nodir/c");
    const auto no_dir = write_cookie_file(missing);
    ASSERT_FALSE(no_dir);
    // The message names the cookie's path, not that of the temporary, and ends with the system's
    // text for the error.
    EXPECT_EQ(no_dir.error().to_string(), "Error while creating file at path=" + missing.string() + ": " +
                                              std::make_error_code(std::errc::no_such_file_or_directory).message());

    // A temporary that cannot be removed.
    std::filesystem::create_directories(dir.path() / ".cookie.tmp" / "x");
    // The directory at the temporary's name has an entry in it, so a plain remove fails. Only the
    // start of the message is compared, leaving the system's reason open.
    const auto blocked = write_cookie_file(dir.path() / ".cookie");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), DaemonError::Kind::CouldNotWriteFile);
    EXPECT_TRUE(blocked.error().to_string().starts_with("Error while creating file at path=" +
                                                        (dir.path() / ".cookie").string() + ": "));
}

// Opening the link for writing would overwrite the file it points to. The unchanged "keep" shows
// that this did not happen, and the last check that the link itself was not moved into place as
// the cookie.
TEST(Cookie, LinkAtTheTemporaryIsNotFollowed) {
    const testing::TempDir dir;
    const auto target = dir.path() / "target";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, dir.path() / ".cookie.tmp");
    const auto cookie = write_cookie_file(dir.path() / ".cookie");
    ASSERT_TRUE(cookie) << cookie.error().to_string();
    EXPECT_EQ(contents(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / ".cookie"));
}

}  // namespace
}  // namespace tarvenix::daemon
