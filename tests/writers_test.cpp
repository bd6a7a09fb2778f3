// writers_test.cpp - two writers on one package: the second waits for the first and
// then changes what the first left, so that both changes land; readers are never
// held up, and a writer that was killed holds up nobody.
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "archive.h"
#include "host/host.h"
#include "names.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::Console;
using testutil::Noise;
using testutil::ReadFile;
using testutil::RunResult;
using testutil::RunTool;
using testutil::TempDirTest;
using testutil::Text;
using testutil::U16;
using testutil::U8;
using testutil::WriteFile;

constexpr char kWaiting[] =
    "quillo: g.pck: waiting for another run that is changing this package\n";

class WritersTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Files large enough that a run takes a while: the runs overlap.
    for (const char* tree : {"pa", "pb"}) {
      for (int i = 0; i < 3; ++i) {
        WriteFile(Path(std::string(tree) + "/" + tree[1] + std::to_string(i) + ".bin"),
                  Noise(200000, static_cast<unsigned>(tree[1] * 10 + i)));
      }
    }
    WriteFile(Path("base/x.txt"), Text(5000));
  }

  // A fresh "g.pck" holding base/x.txt.
  void MakePackage() {
    fs::remove(Path("g.pck"));
    fs::remove(Path("g.pck.old"));
    const RunResult run = RunTool({"--add", "base", "g.pck"});
    ASSERT_EQ(0, run.exitCode) << run.err;
  }

  // The entry names of "g.pck" (empty when it does not open).
  std::set<std::string> Entries() const {
    PckArchive archive;
    std::set<std::string> names;
    if (archive.Open(U16(Path("g.pck"))) != PckStatus::kSuccess) return names;
    for (const PckEntry& entry : archive.entries()) names.insert(U8(EntryNameView(entry.name)));
    return names;
  }

  // The names directly inside the scratch folder.
  std::set<std::string> TopLevel() const {
    std::set<std::string> out;
    for (const auto& item : fs::directory_iterator(dir_)) {
      out.insert(testutil::PathU8(item.path().filename()));
    }
    return out;
  }

  // The library's changes that add the files below `tree`.
  PckChanges Adding(const std::string& tree) const {
    PckChanges changes;
    changes.baseDirectory = U16(Path(tree)) + host::kPathSeparator;
    for (const auto& item : fs::directory_iterator(Path(tree))) {
      changes.files.push_back(U16(item.path()));
    }
    return changes;
  }

  static const std::set<std::string>& Base() {
    static const std::set<std::string> names = {"x.txt"};
    return names;
  }
  static std::set<std::string> With(std::set<std::string> names, const std::string& tree) {
    for (int i = 0; i < 3; ++i) names.insert(tree.substr(1) + std::to_string(i) + ".bin");
    return names;
  }
};

// Runs the tool on another thread; the result comes within `seconds`, or the test
// fails instead of hanging (and `release` lets the run go on).
RunResult RunWithin(const std::vector<std::string>& args, int seconds,
                    const std::function<void()>& release) {
  auto run = std::async(std::launch::async, [args] { return RunTool(args); });
  if (run.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << args.front() << " did not end while the package was held";
    release();
  }
  return run.get();
}

// A run that finds the package held says so once on stderr, waits, and then makes
// its change to the package the holder left: both changes are in the final package.
// The original's -r keeps its stdout bytes while it waits.
TEST_F(WritersTest, SecondWriterWaitsThenChangesWhatTheFirstLeft) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::set<std::string> after;  // the entries, the holder's "pa" added first
  };
  const std::vector<Case> cases = {
      {{"--add", "pb", "g.pck"}, 0, With(With(Base(), "pa"), "pb")},
      {{"--delete", "x.txt", "g.pck"}, 0, With({}, "pa")},
      {{"-r", "-z", "9", "g.pck"}, 1, With(Base(), "pa")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    MakePackage();
    PckArchive holder;
    ASSERT_PCK_OK(holder.HoldForWriting(u"g.pck"));
    auto run = std::async(std::launch::async, [&] { return RunTool(c.args); });
    // The run waits: however long the holder takes, it writes nothing.
    EXPECT_EQ(std::future_status::timeout, run.wait_for(std::chrono::milliseconds(400)));
    EXPECT_EQ(Base(), Entries());
    // The holder changes the package under its hold, then lets go.
    PckEditResult result;
    ASSERT_PCK_OK(holder.Edit(u"g.pck", Adding("pa"), 1, nullptr, &result));
    EXPECT_EQ(3u, result.added);
    // Closed first: on Windows a package open here could not be replaced there.
    holder.Close();
    holder.LetGo();
    const RunResult done = run.get();
    EXPECT_EQ(c.exitCode, done.exitCode) << done.err;
    EXPECT_EQ(Console(kWaiting), done.err);
    EXPECT_EQ(c.after, Entries());
    if (c.args.front() == "-r") {
      EXPECT_TRUE(done.out.ends_with(Console("\n repack success\n"))) << done.out;
      EXPECT_TRUE(done.out.starts_with(Console(testutil::kBanner))) << done.out;
    }
  }
  // Nothing is left beside the package but what a repack leaves.
  EXPECT_EQ((std::set<std::string>{"base", "g.pck", "g.pck.old", "pa", "pb"}), TopLevel());
}

// Two runs started at once, again and again: both always land, whichever goes first.
TEST_F(WritersTest, WritersStartedAtOnceBothLand) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    MakePackage();
    auto first = std::async(std::launch::async, [] { return RunTool({"--add", "pa", "g.pck"}); });
    const RunResult second = RunTool({"--add", "pb", "g.pck"});
    const RunResult one = first.get();
    EXPECT_EQ(0, one.exitCode) << one.err;
    EXPECT_EQ(0, second.exitCode) << second.err;
    ASSERT_EQ(With(With(Base(), "pa"), "pb"), Entries());
  }
}

// A repack and an --add at once: the added files are in the package, not only in
// its backup, and the repack still reports its success.
TEST_F(WritersTest, RepackAndAddAtOnceBothLand) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    MakePackage();
    auto repack = std::async(std::launch::async, [] {
      return RunTool({"-r", "-z", "9", "g.pck"});
    });
    const RunResult add = RunTool({"--add", "pa", "g.pck"});
    const RunResult repacked = repack.get();
    EXPECT_EQ(0, add.exitCode) << add.err;
    EXPECT_EQ(1, repacked.exitCode);
    EXPECT_TRUE(repacked.out.ends_with(Console("\n repack success\n"))) << repacked.out;
    ASSERT_EQ(With(Base(), "pa"), Entries());
  }
}

// Library writers on threads of one process (as a mount would run them) wait for
// each other too.
TEST_F(WritersTest, EditsOnThreadsOfOneProcessBothLand) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    MakePackage();
    auto edit = [this](const std::string& tree) {
      PckArchive archive;
      PckEditResult result;
      return archive.Edit(u"g.pck", Adding(tree), 1, nullptr, &result);
    };
    auto first = std::async(std::launch::async, edit, "pa");
    EXPECT_PCK_OK(edit("pb"));
    EXPECT_PCK_OK(first.get());
    ASSERT_EQ(With(With(Base(), "pa"), "pb"), Entries());
  }
}

// Readers are never held up: listing and extracting go on while a writer holds the
// package.
TEST_F(WritersTest, ReadersAreNotHeldUp) {
  MakePackage();
  PckArchive holder;
  ASSERT_PCK_OK(holder.HoldForWriting(u"g.pck"));
  const RunResult ls = RunWithin({"--ls", "g.pck"}, 20, [&] { holder.LetGo(); });
  EXPECT_EQ(0, ls.exitCode);
  EXPECT_NE(std::string::npos, ls.out.find("x.txt"));
  const RunResult extract = RunWithin({"-x", "g.pck"}, 20, [&] { holder.LetGo(); });
  EXPECT_EQ(1, extract.exitCode);
  EXPECT_EQ(Text(5000), ReadFile(Path("g.pck.files/x.txt")));
  EXPECT_EQ("", extract.err);
  PckArchive reader;
  EXPECT_PCK_OK(reader.Open(u"g.pck"));
}

// A writer that was killed holds up nobody: one waiting for it goes on when it dies,
// and the lock file it left behind is taken and removed by the next.
TEST_F(WritersTest, KilledHolderDoesNotBlockTheNextRun) {
  SKIP_UNLESS_LINUX("a holder in a forked child, killed with SIGKILL");
#ifndef _WIN32
  MakePackage();
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    close(ready[0]);
    auto hold = host::Host::Default().HoldForWriting(U16(Path("g.pck")), nullptr);
    const char byte = hold ? 1 : 0;
    if (write(ready[1], &byte, 1) != 1) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  close(ready[0]);
  ASSERT_EQ(1, byte);
  EXPECT_TRUE(fs::exists(Path("g.pck.lock")));

  auto run = std::async(std::launch::async, [] { return RunTool({"--add", "pa", "g.pck"}); });
  EXPECT_EQ(std::future_status::timeout, run.wait_for(std::chrono::milliseconds(300)));
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  const RunResult first = run.get();
  EXPECT_EQ(0, first.exitCode) << first.err;
  EXPECT_EQ(Console(kWaiting), first.err);
  EXPECT_EQ(With(Base(), "pa"), Entries());
  EXPECT_FALSE(fs::exists(Path("g.pck.lock")));

  // Killed again, this time with nobody waiting: the lock file stays behind, and
  // the next run takes it without waiting.
  fflush(nullptr);
  const pid_t again = fork();
  ASSERT_NE(-1, again);
  if (again == 0) {
    auto hold = host::Host::Default().HoldForWriting(U16(Path("g.pck")), nullptr);
    kill(getpid(), SIGKILL);
    _exit(3);
  }
  ASSERT_EQ(again, waitpid(again, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::exists(Path("g.pck.lock")));
  const RunResult second = RunTool({"--add", "pb", "g.pck"});
  EXPECT_EQ(0, second.exitCode) << second.err;
  EXPECT_EQ("", second.err);
  EXPECT_EQ(With(With(Base(), "pa"), "pb"), Entries());
  EXPECT_FALSE(fs::exists(Path("g.pck.lock")));
#endif
}

// Someone's own file at the lock file's name is never taken for a lock: left as it
// is, and the writer fails saying why.
TEST_F(WritersTest, FileOfTheLockNameThatIsNotALockIsLeftAlone) {
  MakePackage();
  WriteFile(Path("g.pck.lock"), "my notes");
  const RunResult run = RunTool({"--add", "pa", "g.pck"});
  EXPECT_EQ(2, run.exitCode);
  EXPECT_NE(std::string::npos, run.err.find("cannot be held against other writers")) << run.err;
  EXPECT_EQ("my notes", ReadFile(Path("g.pck.lock")));
  EXPECT_EQ(Base(), Entries());
}

}  // namespace
