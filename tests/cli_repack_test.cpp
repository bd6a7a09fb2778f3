// cli_repack_test.cpp - the repack command end to end: console bytes, the package and
// backup it leaves, and what a failed repack prints and leaves on disk.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <random>

#include "archive.h"
#include "pck_writer.h"
#include "test_util.h"

namespace {

using testutil::Text;

namespace fs = std::filesystem;
using pckfix::BuildPackage;
using pckfix::FixtureEntry;
using pckfix::FixturePackage;
using pckfix::Gbk;
using testutil::Console;
using testutil::kBanner;
using testutil::Progress;
using testutil::ReadFile;
using testutil::RunResult;
using testutil::RunTool;
using testutil::TempDirTest;
using testutil::U16;
using testutil::WriteFile;

// These fragments are shared by every repack transcript: the mount prefix, its success ending, and
// the closing success line.
const std::string kMount = " mount pck...";
const std::string kDone = "done.\n";
const std::string kSuccess = "\n repack success\n";

std::string ModeLine(const std::string& pck, int level) {
  return testutil::WriteModeLine(pck, "repack", level);
}

// The progress lines of `data` finished data items and, when the data pass ended,
// `records` finished table records, of `count` entries.
std::string RepackProgress(int count, int data, int records = 0) {
  // Progress lines are counted from 1. For example, RepackProgress(3, 2) gives two "repack data"
  // lines and no record lines, which is what a run that fails in the data pass prints.
  std::string out;
  for (int i = 1; i <= data; ++i) out += Progress("repack data", i, count);
  for (int i = 1; i <= records; ++i) out += Progress("write file entry", i, count);
  return out;
}

std::string Noise(size_t size, unsigned seed = 3) {
  // A fixed seed makes the noise identical on every call, so the expected packages built from it
  // match the repacked ones.
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// An entry stored at `level`, its table record encoded at the same level.
FixtureEntry EntryAt(const std::string& name, const std::string& data, int level) {
  FixtureEntry e = pckfix::Entry(name, data, level);
  // The table record is also encoded at `level`, so the whole fixture matches what a repack at
  // that level writes.
  e.recordLevel = level;
  return e;
}

// Three entries as a correct writer stores them at `level`.
FixturePackage Package(int level) {
  // BuildPackage(Package(level)) is the exact file a successful repack at `level` is expected to
  // leave.
  FixturePackage p;
  p.entries = {EntryAt(Gbk("数据\\说明.txt"), Text(5000, "说明 "), level),
               EntryAt("empty.txt", "", level), EntryAt("noise.bin", Noise(2000), level)};
  return p;
}

using RepackCliTest = TempDirTest;

TEST_F(RepackCliTest, RepacksAtTheClampedLevelWithTheConsoleLines) {
  // The package was written at zlib's default level, so -1 gives it back unchanged.
  const std::string original = BuildPackage(Package(-1));
  // The level each case's mode line shows: -5 clamps to -1 and 12 clamps to 9.
  const struct {
    std::vector<std::string> args;
    int level;
  } cases[] = {
      {{"-r", "game.pck"}, -1},
      {{"-r", "-z", "0", "game.pck"}, 0},
      {{"-r", "-z", "12", "game.pck"}, 9},
      {{"-r", "-z", "-5", "game.pck"}, -1},
      {{"-z", "1", "-r", "game.pck"}, 1},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Each case starts from the original package, with no backup and a stale noise tmp.pck of
    // 50000 bytes.
    WriteFile(Path("game.pck"), original);
    fs::remove(Path("game.pck.old"));
    WriteFile(Path("tmp.pck"), Noise(50000, 9));  // overwritten, then moved into place
    const RunResult run = RunTool(c.args);
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ(Console(kBanner + ModeLine("game.pck", c.level) + kMount + kDone +
                      RepackProgress(3, 3, 3) + kSuccess),
              run.out);
    // The package is rewritten at the case's level, the backup holds the original bytes, and the
    // temporary file is gone.
    EXPECT_EQ(BuildPackage(Package(c.level)), ReadFile(Path("game.pck")));
    EXPECT_EQ(original, ReadFile(Path("game.pck.old")));
    EXPECT_FALSE(fs::exists(Path("tmp.pck")));
  }
}

TEST_F(RepackCliTest, PackageInAnotherDirectoryIsRepackedThere) {
  fs::create_directories(Path("games"));
  const std::string original = BuildPackage(Package(-1));
  WriteFile(Path("games/game.pck"), original);
  // The package path includes a directory, so the result and the backup must land there.
  const RunResult run = RunTool({"-r", "-z", "9", "games/game.pck"});
  EXPECT_EQ(Console(kBanner + ModeLine("games/game.pck", 9) + kMount + kDone +
                    RepackProgress(3, 3, 3) + kSuccess),
            run.out);
  EXPECT_EQ(BuildPackage(Package(9)), ReadFile(Path("games/game.pck")));
  EXPECT_EQ(original, ReadFile(Path("games/game.pck.old")));
  EXPECT_FALSE(fs::exists(Path("tmp.pck")));
  // No temporary file is left in the working directory or beside the package.
  EXPECT_FALSE(fs::exists(Path("games/tmp.pck")));
}

TEST_F(RepackCliTest, PackageOnAnotherFileSystemIsMovedThere) {
  // "tmp.pck" is written in the working directory and moved to the package's file
  // system by a copy; an existing file of the package's name is never replaced.
  SKIP_UNLESS_LINUX("a second file system at /dev/shm");
#ifndef _WIN32
  struct stat here, shm;
  // The test is skipped when /dev/shm is missing or on the same device as the test directory,
  // since no cross-filesystem move would then happen.
  if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The process id keeps this directory apart from other runs sharing /dev/shm.
  const fs::path other = fs::path("/dev/shm") / ("quillo-repack-" + std::to_string(getpid()));
  fs::remove_all(other);
  fs::create_directories(other);
  const std::string package = (other / "game.pck").string();
  const std::string original = BuildPackage(Package(-1));
  WriteFile(package, original);
  WriteFile(Path("tmp.pck"), Noise(70000, 4));

  const RunResult run = RunTool({"-r", "-z", "9", package});
  EXPECT_EQ(1, run.exitCode);
  EXPECT_EQ(
      Console(kBanner + ModeLine(package, 9) + kMount + kDone + RepackProgress(3, 3, 3) + kSuccess),
      run.out);
  EXPECT_EQ(BuildPackage(Package(9)), ReadFile(package));
  EXPECT_EQ(original, ReadFile(package + ".old"));
  EXPECT_FALSE(fs::exists(Path("tmp.pck")));
  std::vector<std::string> left;
  // After the move, the package's directory holds only the new package and its backup.
  for (const auto& item : fs::directory_iterator(other)) left.push_back(item.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"game.pck", "game.pck.old"}), left);
  fs::remove_all(other);
#endif
}

TEST_F(RepackCliTest, MissingPackagePrintsFileOpenErrorAndNothingElse) {
  const RunResult run = RunTool({"-r", "-z", "9", "missing.pck"});
  EXPECT_EQ(1, run.exitCode);
  EXPECT_EQ(Console(kBanner + ModeLine("missing.pck", 9) + kMount + "file open error\n"), run.out);
  // A missing package leaves the working directory empty, with no temporary file or backup.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RepackCliTest, DamagedEntryIsCopiedAtTheDefaultLevelAndFailsAtNine) {
  FixturePackage damaged = Package(-1);
  // Entry 2 keeps its 2000-byte data size but is not a valid stream.
  damaged.entries[2].stored = "damaged stored bytes";
  damaged.entries[2].dataSize = 2000;
  const std::string bytes = BuildPackage(damaged);

  WriteFile(Path("game.pck"), bytes);
  RunResult run = RunTool({"-r", "game.pck"});
  EXPECT_EQ(Console(kBanner + ModeLine("game.pck", -1) + kMount + kDone + RepackProgress(3, 3, 3) +
                    kSuccess),
            run.out);
  // At the default level the damaged entry is copied as stored, so the repacked file matches the
  // input byte for byte.
  EXPECT_EQ(bytes, ReadFile(Path("game.pck")));

  // The first run's backup is removed, so the check below sees only what the failing run leaves.
  fs::remove(Path("game.pck.old"));
  run = RunTool({"-r", "-z", "9", "game.pck"});
  // At level 9 the run fails on the third entry after two data items, prints "zlib error", and
  // leaves the package, the backup and the temporary file as before.
  EXPECT_EQ(Console(kBanner + ModeLine("game.pck", 9) + kMount + kDone + RepackProgress(3, 2) +
                    "\n zlib error\n"),
            run.out);
  EXPECT_EQ(bytes, ReadFile(Path("game.pck")));
  EXPECT_FALSE(fs::exists(Path("game.pck.old")));
  EXPECT_FALSE(fs::exists(Path("tmp.pck")));
}

TEST_F(RepackCliTest, FailedRepackPrintsTheMessageAndLeavesThePackage) {
  const std::string good = BuildPackage(Package(-1));
  FixturePackage pastEnd = Package(-1);
  pastEnd.entries[1].stored = "";
  // This offset near 2^31 plus 16 stored bytes lies past the package's end, so the data pass fails
  // on the second entry after one item.
  pastEnd.entries[1].offset = 0x7FFFFFF0;
  pastEnd.entries[1].storedSize = 16;

  const struct {
    const char* label;
    std::string package;  // where the package is, relative to the working directory
    std::string bytes;
    std::vector<std::string> extraArgs;
    std::string console;  // after "done.\n"
    // backupExists puts an older "game.pck.old" in place; the repack must then fail without
    // touching it.
    bool backupExists = false;
    bool hardLink = false;        // "game.pck" is a second name of "tmp.pck"
    bool tmpIsDirectory = false;  // a directory named "tmp.pck" is in the way
  } cases[] = {
      {"existing backup",
       "game.pck",
       good,
       {},
       RepackProgress(3, 3, 3) + "\n file operation error\n",
       true},
      {"stored bytes past the end",
       "game.pck",
       BuildPackage(pastEnd),
       {"-z", "9"},
       RepackProgress(3, 1) + "\n file operation error\n"},
      {"package is tmp.pck", "tmp.pck", good, {"-z", "9"}, "\n file operation error\n"},
      {"package is tmp.pck by another name",
       "game.pck",
       good,
       {},
       "\n file operation error\n",
       false,
       true},
      {"tmp.pck is a directory", "game.pck", good, {}, "\n file open error\n", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a clean state: no package, no backups, and a stale tmp.pck.
    fs::remove(Path("game.pck"));
    fs::remove(Path("game.pck.old"));
    fs::remove(Path("tmp.pck.old"));
    WriteFile(Path("tmp.pck"), "a stale temporary file");
    WriteFile(Path(c.package), c.bytes);
    if (c.hardLink) {
      fs::remove(Path("tmp.pck"));
      // Both names now refer to one file, so the temporary file is the package itself.
      fs::create_hard_link("game.pck", "tmp.pck");
    }
    if (c.backupExists) WriteFile(Path(c.package + ".old"), "the previous backup");
    if (c.tmpIsDirectory) {
      fs::remove(Path("tmp.pck"));
      fs::create_directories(Path("tmp.pck/inside"));
    }
    std::vector<std::string> args = {"-r"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    args.push_back(c.package);
    const RunResult run = RunTool(args);
    // Every case with extra arguments passes "-z 9"; the others use the default level -1.
    const int level = c.extraArgs.empty() ? -1 : 9;
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ(Console(kBanner + ModeLine(c.package, level) + kMount + kDone + c.console), run.out);
    // In every failing case the package keeps its original bytes.
    EXPECT_EQ(c.bytes, ReadFile(Path(c.package)));
    if (c.backupExists) {
      EXPECT_EQ("the previous backup", ReadFile(Path(c.package + ".old")));
    } else {
      EXPECT_FALSE(fs::exists(Path(c.package + ".old")));
    }
    if (c.tmpIsDirectory) {
      EXPECT_TRUE(fs::is_directory(Path("tmp.pck/inside")));
      fs::remove_all(Path("tmp.pck"));
    } else if (c.package != "tmp.pck" && !c.hardLink) {
      EXPECT_FALSE(fs::exists(Path("tmp.pck")));
    }
  }
}

}  // namespace
