// extract_safety_test.cpp - what extraction and --cat make of an entry whose stream
// ends early, of a link planted inside the output tree, and of a run killed while it
// writes a large file. End to end through the built tool; every check is about what
// the run printed, its exit status and what it left on disk.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <map>
#include <thread>

#include "pck_writer.h"
#include "test_util.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;
using pckfix::BuildPackage;
using pckfix::FixtureEntry;
using pckfix::FixturePackage;
using testutil::Console;
using testutil::kBanner;
using testutil::ReadFile;
using testutil::RunResult;
using testutil::RunTool;
using testutil::TempDirTest;
using testutil::Text;
using testutil::TreeContents;
using testutil::WriteFile;

using pckfix::Entry;

std::string Progress(int done, int total) {
  return testutil::Progress("extract data", done, total);
}

std::string ExtractHead(const std::string& package) {
  return kBanner + testutil::ReadModeLine(package, "extract") + " mount pck...done.\n";
}

class ExtractSafetyTest : public TempDirTest {};

// --- A stream that ends early ------------------------------------------------------

// "short" holds a whole zlib stream of 1200 bytes while its record says 1210: it
// decodes without an error, 10 bytes short. Every long-option command calls it
// damaged with the same words and status; the original's -x keeps its bytes.
TEST_F(ExtractSafetyTest, StreamThatEndsEarlyHasOneVerdict) {
  const std::string data = Text(1200, "twelve hundred ");
  FixtureEntry cut = Entry("short", data, pckfix::Form::kZlib);
  cut.dataSize = 1210;
  FixturePackage package;
  package.entries = {cut, Entry("ok", "whole")};
  WriteFile(Path("s.pck"), BuildPackage(package));
  const std::string damage =
      Console("quillo: short: zlib error: the data ends after 1200 of 1210 bytes\n");
  const std::string written = data + std::string(10, '\0');  // as the original writes it

  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exitCode;
    const char* file;  // where the entry's file goes, or nullptr
  };
  const std::vector<Case> cases = {
      {"--test",
       {"--test", "s.pck"},
       "2 entries tested, 1215 bytes, 1 damaged\n",
       damage,
       1,
       nullptr},
      {"-x with long options",
       {"-x", "--include", "short", "--to", "v", "s.pck"},
       "",
       damage,
       1,
       "v/short"},
      {"-x of every entry with long options",
       {"-x", "--to", "w", "s.pck"},
       "",
       damage,
       1,
       "w/short"},
      {"--cat writes nothing", {"--cat", "s.pck", "short"}, "", damage, 1, nullptr},
      {"the original's -x",
       {"-x", "s.pck"},
       ExtractHead("s.pck") + Progress(1, 2) + Progress(2, 2),
       "",
       1,
       "s.pck.files/short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult run = RunTool(c.args);
    EXPECT_EQ(c.exitCode, run.exitCode);
    EXPECT_EQ(c.args[0] == "--cat" ? c.out : Console(c.out), run.out);
    EXPECT_EQ(c.err, run.err);
    if (c.file) {
      EXPECT_EQ(written, ReadFile(Path(c.file)));
    }
  }
  // The whole entry beside it still comes out whole.
  const RunResult whole = RunTool({"--cat", "s.pck", "ok"});
  EXPECT_EQ(0, whole.exitCode);
  EXPECT_EQ("whole", whole.out);
  EXPECT_EQ("whole", ReadFile(Path("w/ok")));
}

// --- Links inside the output tree -------------------------------------------------

// A folder below the output root that is a link is never written through, wherever
// it leads and however deep it is; the entry fails alone, with the original's line
// for a file it cannot write, and the entries after it are written. The root itself
// may be a link (a --to that names one, or "<package>.files" made one by the user).
TEST_F(ExtractSafetyTest, NothingIsWrittenThroughALinkBelowTheRoot) {
  SKIP_UNLESS_LINUX("symbolic links (Windows needs rights a test may not have)");
  FixturePackage package;
  package.entries = {Entry("sub\\evil.txt", "evil"),         Entry("a\\b\\deep.txt", "deep"),
                     Entry("a\\file\\x.txt", "x"),           Entry("top.txt", "top"),
                     Entry("sub\\more\\y.txt", "more evil"), Entry("a\\b\\fine.txt", "fine")};
  WriteFile(Path("game.pck"), BuildPackage(package));
  const std::string refused = " file operation error : ";
  const std::string wantOut = ExtractHead("game.pck") + Progress(1, 6) + refused +
                              "sub\\evil.txt\n" + Progress(2, 6) + refused + "a\\b\\deep.txt\n" +
                              Progress(3, 6) + refused + "a\\file\\x.txt\n" + Progress(4, 6) +
                              Progress(5, 6) + refused + "sub\\more\\y.txt\n" + Progress(6, 6) +
                              refused + "a\\b\\fine.txt\n";
  const auto link = [](const std::string& entry, const std::string& folder) {
    return "quillo: " + entry + ": " + folder + " is a link: nothing is written through it\n";
  };

  for (const bool longRun : {false, true}) {
    SCOPED_TRACE(longRun ? "with long options" : "the original's -x");
    fs::remove_all(Path("game.pck.files"));
    fs::remove_all(Path("outside"));
    fs::create_directories(Path("outside"));
    fs::create_directories(Path("game.pck.files/a"));
    WriteFile(Path("outside/file"), "a file outside");
    fs::create_directory_symlink("../outside", Path("game.pck.files/sub"));
    fs::create_directory_symlink("../../outside", Path("game.pck.files/a/b"));
    fs::create_symlink("../../outside/file", Path("game.pck.files/a/file"));

    const RunResult run = longRun ? RunTool({"-x", "--to", "game.pck.files", "game.pck"})
                                  : RunTool({"-x", "game.pck"});
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ(longRun ? "" : Console(wantOut), run.out);
    EXPECT_EQ(link("sub\\evil.txt", "game.pck.files/sub") +
                  link("a\\b\\deep.txt", "game.pck.files/a/b") +
                  link("a\\file\\x.txt", "game.pck.files/a/file") +
                  link("sub\\more\\y.txt", "game.pck.files/sub") +
                  link("a\\b\\fine.txt", "game.pck.files/a/b"),
              run.err);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"file", "a file outside"}}),
              TreeContents(Path("outside")));
    EXPECT_EQ("top", ReadFile(Path("game.pck.files/top.txt")));
  }

  // The root may be a link, and so may the folders above it.
  const std::vector<std::pair<std::string, std::string>> all = {
      {"a/b/deep.txt", "deep"}, {"a/b/fine.txt", "fine"},        {"a/file/x.txt", "x"},
      {"sub/evil.txt", "evil"}, {"sub/more/y.txt", "more evil"}, {"top.txt", "top"}};
  struct Root {
    const char* label;
    std::vector<std::string> args;
    const char* link;  // the link made to "real"
  };
  for (const Root& r : {Root{"--to a link", {"-x", "--to", "out", "game.pck"}, "out"},
                        Root{"--to below a link", {"-x", "--to", "up/out", "game.pck"}, "up"},
                        Root{"<package>.files a link", {"-x", "game.pck"}, "game.pck.files"}}) {
    SCOPED_TRACE(r.label);
    fs::remove_all(Path("game.pck.files"));
    fs::remove_all(Path("real"));
    fs::create_directories(Path("real"));
    fs::create_directory_symlink("real", Path(r.link));
    const RunResult run = RunTool(r.args);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(r.args[1] == "--to" ? 0 : 1, run.exitCode);
    EXPECT_EQ(all, TreeContents(Path(std::string(r.link) == "up" ? "real/out" : "real")));
    fs::remove(Path(r.link));
  }
}

// --- A run killed while it writes -------------------------------------------------

#ifndef _WIN32
using testutil::StartTool;
#endif

// A kill -9 at any moment of an extraction never leaves a large file cut short under
// its own name: it is there whole or not at all (a temporary file beside it may be
// left). The manual says so.
TEST_F(ExtractSafetyTest, KilledExtractionLeavesNoCutLargeFileUnderItsName) {
  SKIP_UNLESS_LINUX("killing the child with SIGKILL at chosen moments");
#ifndef _WIN32
  // Stored as they are, so that writing, not decoding, takes the time.
  std::map<std::string, std::string> files = {{"big/a.bin", testutil::Noise(16 << 20, 1)},
                                              {"big/b.bin", testutil::Noise(16 << 20, 2)},
                                              {"small.txt", "small"}};
  FixturePackage package;
  for (const auto& [name, data] : files) {
    std::string entry = name;
    std::replace(entry.begin(), entry.end(), '/', '\\');
    package.entries.push_back(Entry(entry, data, pckfix::Form::kPlain));
  }
  WriteFile(Path("game.pck"), BuildPackage(package));
  const fs::path root = Path("game.pck.files");
  const std::vector<std::string> args = {"-x", "game.pck"};

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = StartTool(args);
  ASSERT_NE(-1, pid);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  const auto duration = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status));
  {
    const auto tree = TreeContents(root);
    ASSERT_EQ(files, (std::map<std::string, std::string>(tree.begin(), tree.end())))
        << "a complete run leaves the files and nothing else";
  }

  // Checks what a killed run left: a large file under its own name is whole. Returns
  // how many of them are there.
  const auto check = [&]() {
    size_t whole = 0;
    if (!fs::exists(root)) return whole;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (!item.is_regular_file()) continue;
      const std::string name = testutil::PathU8(fs::relative(item.path(), root).generic_u8string());
      if (name.ends_with(".tmp")) continue;  // a temporary file beside its target
      const auto it = files.find(name);
      EXPECT_NE(files.end(), it) << name;
      if (it == files.end() || it->second.size() < (1u << 20)) continue;  // one write each
      EXPECT_EQ(it->second.size(), item.file_size()) << name << " is cut short";
      ++whole;
    }
    return whole;
  };

  // Killed the moment a large file's name shows: whatever the name shows must be whole.
  for (const std::string name : {"big/a.bin", "big/b.bin"}) {
    SCOPED_TRACE("killed when " + name + " shows");
    fs::remove_all(root);
    pid = StartTool(args);
    ASSERT_NE(-1, pid);
    bool ended = false;
    while (!ended && !fs::exists(root / name)) ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
      kill(pid, SIGKILL);
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
    }
    EXPECT_TRUE(fs::exists(root / name));  // the run may have ended as it showed
    check();
  }

  // And killed at moments spread over the whole run.
  int early = 0;  // kills that came before every large file was written
  for (int point = 0; point < 20; ++point) {
    const auto delay = duration * point / 16;  // on to a little past the end
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(delay).count());
    fs::remove_all(root);
    pid = StartTool(args);
    ASSERT_NE(-1, pid);
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    if (check() < 2) ++early;
  }
  RecordProperty("kills before the end", early);
  EXPECT_GT(early, 0) << "no kill came before the run ended";
#endif
}

}  // namespace
