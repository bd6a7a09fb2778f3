// mount_test.cpp - --mount and --unmount: a package served as a folder, read-only
// and writable, mounted for real in a scratch folder (FUSE 3, Linux).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive.h"
#include "names.h"
#include "pck_writer.h"
#include "test_util.h"

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace {

namespace fs = std::filesystem;

using testutil::RunResult;
using testutil::RunTool;

// Bad command lines and folders: refused before anything is mounted, on every host
// (where the tool has no mount, --mount says so, also with status 2).
class MountArgumentsTest : public testutil::TempDirTest {};

TEST_F(MountArgumentsTest, RefusesWhatCannotBeMounted) {
  testutil::WriteFile(Path("p.pck"), pckfix::BuildSimplePackage({{"a.txt", "a"}}));
  fs::create_directory(Path("full"));
  testutil::WriteFile(Path("full/x"), "x");
  fs::create_directory(Path("empty"));
  struct Case {
    std::vector<std::string> args;
    const char* said;  // in the diagnostic (or, without a mount, "not available")
  };
  const Case cases[] = {
      {{"--mount", "p.pck", "full"}, "full: not an empty folder"},
      {{"--mount", "p.pck", "missing"}, "missing: not a folder"},
      {{"--mount", "missing.pck", "empty"}, "missing.pck: file open error"},
      {{"--unmount", "empty"}, "empty: not a folder that quillo serves"},
      {{"--mount", "p.pck"}, "--mount: give the package and the folder"},
      {{"--writable", "--ls", "p.pck"}, "--writable: only with --mount"},
      {{"--mount", "--foreground", "-z", "3", "--json", "p.pck", "empty"}, "--json: only with"},
  };
  for (const Case& c : cases) {
    const RunResult run = RunTool(c.args);
    EXPECT_EQ(2, run.exitCode) << c.said;
    EXPECT_EQ("", run.out) << c.said;
    const bool parsed = std::string(c.said).rfind("--", 0) != 0;
    EXPECT_TRUE(run.err.find(c.said) != std::string::npos ||
                (parsed && run.err.find("not available on this host") != std::string::npos))
        << c.said << " in " << run.err;
  }
  EXPECT_TRUE(fs::is_empty(Path("empty")));
}

#ifndef _WIN32

// Runs a shell command, killed after `seconds`: its exit status (124 when it timed out).
int Shell(const std::string& command, int seconds = 30) {
  const std::string line = "timeout -k 5 " + std::to_string(seconds) + " sh -c '" + command + "'";
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ProcessGone(pid_t pid, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // Gone but not yet reaped (whoever adopted it reaps it when it will).
    const std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Each stored entry: name (UTF-8) -> stored bytes.
std::map<std::string, std::string> StoredBytes(const fs::path& package) {
  std::map<std::string, std::string> stored;
  PckArchive archive;
  if (archive.Open(testutil::U16(package)) != PckStatus::kSuccess) return stored;
  for (const PckEntry& entry : archive.entries()) {
    std::string bytes(entry.storedSize, '\0');
    if (archive.ReadStoredPart(entry, 0, reinterpret_cast<uint8_t*>(bytes.data()),
                               entry.storedSize) == PckStatus::kSuccess) {
      stored[testutil::NameOf(entry)] = bytes;
    }
  }
  return stored;
}

// Mounts for real: skips where this machine cannot (no /dev/fuse, no fusermount3,
// or a mount the system refuses), and unmounts whatever is still mounted at the end.
class MountTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    testutil::TempDirTest::SetUp();
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount with";
    if (Shell("command -v fusermount3 >/dev/null") != 0) GTEST_SKIP() << "no fusermount3";
    const RunResult version = RunTool({"--mount", "nothing.pck", "nowhere"});
    if (version.err.find("not available") != std::string::npos) {
      GTEST_SKIP() << "the tool was built without FUSE 3";
    }
  }
  void TearDown() override {
    for (const fs::path& dir : mounted_) {
      Shell("fusermount3 -u -z \"" + testutil::PathU8(dir) + "\" 2>/dev/null", 10);
    }
    testutil::TempDirTest::TearDown();
  }

  // --mount with `extra` options; skips when the system refuses the mount itself.
  void Mount(const std::string& package, const std::string& dir,
             std::vector<std::string> extra = {}) {
    fs::create_directories(Path(dir));
    std::vector<std::string> args{"--mount"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(package);
    args.push_back(dir);
    last_ = RunTool(args);
    if (last_.exitCode == 1 && last_.err.find("cannot mount") != std::string::npos) {
      GTEST_SKIP() << "this system refuses FUSE mounts: " << last_.err;
    }
    ASSERT_EQ(0, last_.exitCode) << last_.err;
    mounted_.push_back(Path(dir));
  }
  RunResult Unmount(const std::string& dir) { return RunTool({"--unmount", dir}); }
  pid_t ServerOf(const std::string& dir) {
    char value[4096];
    const ssize_t got =
        getxattr(testutil::PathU8(Path(dir)).c_str(), "user.quillo.server", value, sizeof value);
    return got > 0 ? static_cast<pid_t>(std::atoi(std::string(value, got).c_str())) : -1;
  }

  std::vector<fs::path> mounted_;
  RunResult last_;
};

TEST_F(MountTest, ReadOnlyMountGivesBackEveryEntryAndRefusesWrites) {
  testutil::WriteFile(Path("src/a.txt"), "hello\n");
  testutil::WriteFile(Path("src/empty"), "");
  testutil::WriteFile(Path("src/sub/noise.bin"), testutil::Noise(300000));
  testutil::WriteFile(Path("src/sub/deeper/text.txt"), testutil::Text(2 << 20));
  testutil::WriteFile(Path("src/\xe4\xb8\xad\xe6\x96\x87.txt"), "cp936 name");
  RunTool({"-c", "src", "p.pck"});
  const std::string before = testutil::ReadFile(Path("p.pck"));
  Mount("p.pck", "d");
  if (IsSkipped()) return;
  EXPECT_EQ(0, Shell("diff -r src d"));
  // Random reads inside the large entry, against the file itself.
  EXPECT_EQ(0, Shell("dd if=d/sub/deeper/text.txt bs=4096 skip=300 count=3 2>/dev/null >r1 && "
                     "dd if=src/sub/deeper/text.txt bs=4096 skip=300 count=3 2>/dev/null >r2 && "
                     "test -s r1 && cmp r1 r2"));
  for (const char* path : {"d/new.txt", "d/a.txt"}) {
    const int fd = open(path, O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(-1, fd) << path;
    EXPECT_EQ(EROFS, errno) << path;
    if (fd >= 0) close(fd);
  }
  EXPECT_NE(0, unlink("d/a.txt"));
  EXPECT_EQ(EROFS, errno);
  EXPECT_NE(0, mkdir("d/x", 0755));
  EXPECT_EQ(EROFS, errno);
  const RunResult unmount = Unmount("d");
  EXPECT_EQ(0, unmount.exitCode) << unmount.err;
  EXPECT_TRUE(fs::is_empty(Path("d")));
  EXPECT_EQ(before, testutil::ReadFile(Path("p.pck")));
  EXPECT_FALSE(fs::exists(Path("p.pck.changes")));
}

// The package stays open as it was mounted: a run that replaces it meanwhile is not
// seen, neither in the listing nor in the bytes read.
TEST_F(MountTest, PackageReplacedWhileMountedIsNotSeen) {
  testutil::WriteFile(Path("src/a.txt"), testutil::Text(50000, "first "));
  testutil::WriteFile(Path("src/b.txt"), "b");
  RunTool({"-c", "src", "p.pck"});
  Mount("p.pck", "d");
  if (IsSkipped()) return;
  testutil::WriteFile(Path("other/a.txt"), "second");
  ASSERT_EQ(0, RunTool({"--delete", "b.txt", "--add", "other", "p.pck"}).exitCode);
  EXPECT_EQ(0, Shell("diff -r src d"));
  EXPECT_EQ(0, Unmount("d").exitCode);
}

// Names that cannot be a path below the folder are left out and named; a name that
// is also a folder's shows the folder; a name that begins like another ("ab" and
// "a\b") is its own.
TEST_F(MountTest, NamesThatCannotBeShownAreLeftOutAndNamed) {
  pckfix::FixturePackage package;
  package.entries = {pckfix::Entry("ok.txt", "ok"),
                     pckfix::Entry("..\\up.txt", "up"),
                     pckfix::Entry("a\\\\b.txt", "empty level"),
                     pckfix::Entry("dup", "file"),
                     pckfix::Entry("dup\\inner.txt", "inner"),
                     pckfix::Entry("ab", "ab"),
                     pckfix::Entry("a\\b", "a b"),
                     pckfix::Entry("bad\xff.txt", "no character")};
  testutil::WriteFile(Path("p.pck"), pckfix::BuildPackage(package));
  Mount("p.pck", "d");
  if (IsSkipped()) return;
  EXPECT_EQ((std::vector<std::string>{"a", "a/b", "ab", "dup", "dup/inner.txt", "ok.txt"}),
            testutil::TreeListing(Path("d")));
  EXPECT_EQ("a b", testutil::ReadFile(Path("d/a/b")));
  EXPECT_EQ("ab", testutil::ReadFile(Path("d/ab")));
  for (const char* name : {"..\\up.txt", "a\\\\b.txt", "dup: left out", "bad"}) {
    EXPECT_NE(std::string::npos, last_.err.find(name)) << name << " in " << last_.err;
  }
  EXPECT_EQ(0, Unmount("d").exitCode);
}

TEST_F(MountTest, DamagedEntryGivesAnInputOutputError) {
  pckfix::FixturePackage package;
  package.entries = {pckfix::DamagedEntry("broken.bin"), pckfix::Entry("fine.txt", "fine")};
  testutil::WriteFile(Path("p.pck"), pckfix::BuildPackage(package));
  Mount("p.pck", "d");
  if (IsSkipped()) return;
  const int fd = open("d/broken.bin", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[100];
  EXPECT_EQ(-1, read(fd, buffer, sizeof buffer));
  EXPECT_EQ(EIO, errno);
  close(fd);
  EXPECT_EQ("fine", testutil::ReadFile(Path("d/fine.txt")));
  EXPECT_EQ(0, Unmount("d").exitCode);
}

// A writable mount's add, replace, delete, mkdir and renames reach the package at
// --unmount, and the entries nobody touched keep their stored bytes.
TEST_F(MountTest, WritableChangesReachThePackageAtUnmount) {
  testutil::WriteFile(Path("src/keep.txt"), testutil::Text(100000, "keep "));
  testutil::WriteFile(Path("src/replace.txt"), "old");
  testutil::WriteFile(Path("src/gone.txt"), "gone");
  testutil::WriteFile(Path("src/folder/one.txt"), "one");
  testutil::WriteFile(Path("src/folder/two.bin"), testutil::Noise(5000));
  testutil::WriteFile(Path("src/file/moved.txt"), "moved");
  testutil::WriteFile(Path("src/other/last.txt"), "last");
  RunTool({"-c", "src", "p.pck"});
  const std::map<std::string, std::string> before = StoredBytes(Path("p.pck"));
  Mount("p.pck", "d", {"--writable"});
  if (IsSkipped()) return;
  ASSERT_EQ(0, Shell("printf new > d/new.txt && printf replaced > d/replace.txt && "
                     "rm d/gone.txt && mkdir -p d/made/deep && printf deep > d/made/deep/x.txt && "
                     "mv d/folder d/renamed && mv d/file/moved.txt d/moved.txt && "
                     "rm d/other/last.txt && test -d d/other"));
  EXPECT_EQ("replaced", testutil::ReadFile(Path("d/replace.txt")));
  const RunResult unmount = Unmount("d");
  ASSERT_EQ(0, unmount.exitCode) << unmount.err;
  EXPECT_FALSE(fs::exists(Path("p.pck.changes")));
  ASSERT_EQ(1, RunTool({"-x", "p.pck"}).exitCode);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                {"keep.txt", testutil::Text(100000, "keep ")},
                {"made/deep/x.txt", "deep"},
                {"moved.txt", "moved"},
                {"new.txt", "new"},
                {"renamed/one.txt", "one"},
                {"renamed/two.bin", testutil::Noise(5000)},
                {"replace.txt", "replaced"}}),
            testutil::TreeContents(Path("p.pck.files")));
  const std::map<std::string, std::string> after = StoredBytes(Path("p.pck"));
  ASSERT_TRUE(after.count("keep.txt"));
  EXPECT_EQ(before.at("keep.txt"), after.at("keep.txt"));
}

// A server killed with changes written leaves the package whole and as it was; the
// changes are in the pending-changes folder, and the next writable mount shows
// them and writes them in at its --unmount.
TEST_F(MountTest, KilledServerLeavesThePackageAndKeepsTheChanges) {
  testutil::WriteFile(Path("src/a.txt"), "a");
  testutil::WriteFile(Path("src/b.txt"), "b");
  RunTool({"-c", "src", "p.pck"});
  const std::string before = testutil::ReadFile(Path("p.pck"));
  Mount("p.pck", "d", {"--writable"});
  if (IsSkipped()) return;
  ASSERT_EQ(0, Shell("printf written > d/new.txt && printf changed > d/a.txt && rm d/b.txt"));
  const pid_t server = ServerOf("d");
  ASSERT_GT(server, 0);
  ASSERT_EQ(0, kill(server, SIGKILL));
  ASSERT_TRUE(ProcessGone(server, 10));
  Shell("fusermount3 -u -z d", 10);
  EXPECT_EQ(before, testutil::ReadFile(Path("p.pck")));
  EXPECT_EQ("written", testutil::ReadFile(Path("p.pck.changes/files/new.txt")));

  Mount("p.pck", "d", {"--writable"});
  EXPECT_NE(std::string::npos, last_.err.find("p.pck.changes")) << last_.err;
  EXPECT_EQ((std::vector<std::string>{"a.txt", "new.txt"}), testutil::TreeListing(Path("d")));
  EXPECT_EQ("changed", testutil::ReadFile(Path("d/a.txt")));
  ASSERT_EQ(0, Unmount("d").exitCode);
  ASSERT_EQ(1, RunTool({"-x", "p.pck"}).exitCode);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"a.txt", "changed"},
                                                              {"new.txt", "written"}}),
            testutil::TreeContents(Path("p.pck.files")));
}

// A commit that cannot be made: --unmount says why and exits 1, the package is as
// it was and the changes are kept for the next writable mount.
TEST_F(MountTest, FailedCommitKeepsThePackageAndTheChanges) {
  testutil::WriteFile(Path("src/a.txt"), "a");
  RunTool({"-c", "src", "p.pck"});
  Mount("p.pck", "d", {"--writable"});
  if (IsSkipped()) return;
  ASSERT_EQ(0, Shell("printf more > d/more.txt"));
  // The package's path now leads to a folder: no edit can replace it.
  fs::rename(Path("p.pck"), Path("held.pck"));
  fs::create_directory(Path("p.pck"));
  const RunResult unmount = Unmount("d");
  EXPECT_EQ(1, unmount.exitCode);
  EXPECT_NE(std::string::npos, unmount.err.find("p.pck.changes")) << unmount.err;
  EXPECT_TRUE(fs::is_empty(Path("d")));
  EXPECT_EQ("more", testutil::ReadFile(Path("p.pck.changes/files/more.txt")));
}

#endif  // _WIN32

}  // namespace
