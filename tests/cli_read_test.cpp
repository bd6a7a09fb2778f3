// cli_read_test.cpp - the tool end to end: options, mode line and usage text, and
// the list and extract commands on fixture packages, checked byte for byte.
#include "pck_writer.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using pckfix::BuildPackage;
using pckfix::BuildSimplePackage;
using pckfix::DamagedEntry;
using pckfix::FixtureEntry;
using pckfix::FixturePackage;
using pckfix::Gbk;
using pckfix::Zlib;
using testutil::Console;
using testutil::HostPath;
using testutil::kBanner;
using testutil::PathU8;
using testutil::ReadFile;
using testutil::RunResult;
using testutil::RunTool;
using testutil::TempDirTest;
using testutil::TreeContents;
using testutil::TreeListing;
using testutil::WriteFile;

// The usage text expected after the banner whenever a run has no mode letter or no package path.
// Tests compare it byte for byte once Console() has turned it into console form.
const std::string kUsage =
    " usage : quillo [cmd] [opt] [pck file]\n"
    "   cmd : -x       Extract\n"
    "         -c [dir] Create\n"
    "         -r       Repack\n"
    "   opt : -z [0-9] Compress level\n";

using testutil::ReadModeLine;
using testutil::WriteModeLine;

// One progress line per finished entry, labelled "extract data". For example, Progress(2, 4) is
// the line printed after the second of four entries.
std::string Progress(int done, int total) {
  return testutil::Progress("extract data", done, total);
}

// UTF-16LE bytes of a list file line: the name's code units, then CR LF.
std::string ListLine(const std::u16string& name) {
  // Each UTF-16 code unit is written low byte first. For example, 'a' (0x0061) becomes "a\0" and a
  // CJK unit becomes its two bytes in little-endian order.
  std::string out;
  for (char16_t unit : name) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  // The explicit length 4 is needed because the literal holds NUL bytes, and a plain char*
  // constructor would stop at the first one.
  return out + std::string("\r\0\n\0", 4);
}

using pckfix::Entry;

std::string Text(size_t size) {
  std::string out;
  for (size_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i) + "\n";
  out.resize(size);
  return out;
}

class CliReadTest : public TempDirTest {
 protected:
  // Every run of the tool is expected to exit with status 1, successful ones included. A run ended
  // by a signal shows that signal in the failure message. Only standard output is returned.
  std::string Run(const std::vector<std::string>& args) {
    const RunResult result = RunTool(args);
    EXPECT_EQ(1, result.exitCode) << "signal " << result.signal;
    return result.out;
  }
  void WritePackage(const std::string& name, const FixturePackage& package) {
    WriteFile(Path(name), BuildPackage(package));
  }
};

// --- Options, mode line and usage text --------------------------------------------

TEST_F(CliReadTest, NoArgumentsPrintBannerAndUsage) {
  // With no arguments at all, the banner and the usage text are the whole output.
  EXPECT_EQ(Console(std::string(kBanner) + kUsage), Run({}));
}

TEST_F(CliReadTest, ArgumentsWithoutModeOrPackagePrintTheUsage) {
  // Each case lacks either a mode letter or a package path. A value option (-c, -z) takes the next
  // argument as its value even when that looks like a package or an option, so a value option at
  // the end leaves nothing behind.
  const std::vector<std::vector<std::string>> cases = {
      {"a.pck"},
      {"-x"},
      {"-X", "a.pck"},  // capital letters are no option letters
      {"/X", "a.pck"},
      {"-x", "-c", "a.pck"},  // -c swallows the package path
      {"-v", "-d", "-q", "a.pck"},
      {"-", "/", "a.pck"},
      {"-x", "a.pck", "-c"},  // a value option as the last argument
      {"-x", "a.pck", "-z"},
      {"-z", "3", "-r", "a.pck", "-z"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(Console(std::string(kBanner) + kUsage), Run(args)) << testing::PrintToString(args);
  }
  // None of these runs may leave a file behind, such as a list, a log or an extraction root.
  EXPECT_TRUE(TreeListing(dir_).empty());
}

TEST_F(CliReadTest, ModeLineFollowsTheOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string modeLine;
  };
  // No package exists, so every run stops at the open error right after the mode line, which
  // isolates the option parsing.
  const std::string missing = " mount pck...file open error\n";
  // These cases show the rules. The first mode letter wins ("-x -l" extracts, "-l -x" lists, "-xl"
  // extracts). Unknown letters are ignored. The first non-option argument is the package. The last
  // -z wins, and its level is clamped: "-3" gives -1, text gives 0, "12" or an overflowing number
  // gives 9, and " +7x" reads as 7. After -z, "-x" is the level's value and not a mode letter.
  const Case cases[] = {
      {{"-x", "a.pck"}, ReadModeLine("a.pck", "extract")},
      {{"-x", "-l", "a.pck"}, ReadModeLine("a.pck", "extract")},
      {{"-l", "-x", "a.pck"}, ReadModeLine("a.pck", "list")},
      {{"-xl", "a.pck"}, ReadModeLine("a.pck", "extract")},
      {{"/x", "a.pck"}, ReadModeLine("a.pck", "extract")},
      {{"/l", "a.pck"}, ReadModeLine("a.pck", "list")},
      {{"a.pck", "b.pck", "-x"}, ReadModeLine("a.pck", "extract")},
      {{"-l", "-c", "dir", "a.pck"}, ReadModeLine("a.pck", "list")},
      {{"-x", "-", "/", "-q", "a.pck"}, ReadModeLine("a.pck", "extract")},
      {{"-v", "-x", "-d", "a.pck"}, ReadModeLine("a.pck", "extract")},
      {{"-r", "a.pck"}, WriteModeLine("a.pck", "repack", -1)},
      {{"-z", "-3", "-r", "a.pck"}, WriteModeLine("a.pck", "repack", -1)},
      {{"-z", "abc", "-r", "a.pck"}, WriteModeLine("a.pck", "repack", 0)},
      {{"-z", "12", "-r", "a.pck"}, WriteModeLine("a.pck", "repack", 9)},
      {{"-r", "-z", "3", "-z", "12", "a.pck"}, WriteModeLine("a.pck", "repack", 9)},
      {{"-r", "-z", "12", "-z", "3", "a.pck"}, WriteModeLine("a.pck", "repack", 3)},
      {{"-r", "-z", " +7x", "a.pck"}, WriteModeLine("a.pck", "repack", 7)},
      {{"-r", "-z", "-x", "a.pck"}, WriteModeLine("a.pck", "repack", 0)},
      {{"-r", "-z", "99999999999", "a.pck"}, WriteModeLine("a.pck", "repack", 9)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Console(kBanner + c.modeLine + missing), Run(c.args))
        << testing::PrintToString(c.args);
  }
}

// On Windows any argument that begins with '/' is an option, as on the original; on
// Linux, where '/' begins every absolute path, only "/" and "/x" are.
TEST_F(CliReadTest, LongerArgumentBeginningWithSlashIsAnOptionOnlyOnWindows) {
  // On Windows "/lost.pck" is taken as option letters, which leaves no package and so prints the
  // usage. Elsewhere it is an absolute path that does not exist.
  const std::string out = Run({"-x", "/lost.pck"});
  if (testutil::kWindowsHost) {
    EXPECT_EQ(Console(std::string(kBanner) + kUsage), out);  // "/lost.pck" is option 'l'
  } else {
    EXPECT_EQ(
        Console(kBanner + ReadModeLine("/lost.pck", "extract") + " mount pck...file open error\n"),
        out);
  }
  // "/lx": the mode letter 'l' after '/' on Windows, so that a.pck is listed there.
  const std::string list = Run({"/lx", "a.pck"});
  // On Windows "/lx" sets the mode 'l' first, and a.pck is the package. Elsewhere "/lx" is the
  // package path and no mode letter is given.
  if (testutil::kWindowsHost) {
    EXPECT_EQ(Console(kBanner + ReadModeLine("a.pck", "list") + " mount pck...file open error\n"),
              list);
  } else {
    EXPECT_EQ(Console(std::string(kBanner) + kUsage), list);  // "/lx" is a path, a.pck too
  }
}

// A level of 12 shows as 9 in the create mode line. Only that prefix is compared; whatever follows
// for the missing "dir" is not checked.
TEST_F(CliReadTest, CreateModeLineShowsTheClampedLevel) {
  const std::string out = Run({"-z", "12", "-c", "dir", "out.pck"});
  const std::string expected = Console(kBanner + WriteModeLine("out.pck", "create", 9));
  EXPECT_EQ(expected, out.substr(0, expected.size()));
}

// --- List -------------------------------------------------------------------------

TEST_F(CliReadTest, ListWritesEveryNameAsUtf16InTableOrder) {
  // The table holds a duplicate name, a name with '/', and a code page 936 name; all four must
  // appear in the list.
  WriteFile(
      Path("game.pck"),
      BuildSimplePackage(
          {{"a.txt", "1"}, {"models/a.ski", "2"}, {Gbk("数据\\测试.txt"), "3"}, {"a.txt", "4"}}));
  // The older list is longer than the new one, so the expected bytes prove it is truncated rather
  // than overwritten in place.
  WriteFile(Path("game.lst.txt"), "an older list that is longer than the new one");
  EXPECT_EQ(Console(kBanner + ReadModeLine("game.pck", "list") +
                    " mount pck...done.\n\nwrite file list to 'game.lst.txt'\n"),
            Run({"-l", "game.pck"}));
  // The list starts with the UTF-16LE byte order mark, then one line per table record in table
  // order, duplicates included. The name given as "models/a.ski" appears with a backslash.
  EXPECT_EQ("\xFF\xFE" + ListLine(u"a.txt") + ListLine(u"models\\a.ski") +
                ListLine(u"数据\\测试.txt") + ListLine(u"a.txt"),
            ReadFile(Path("game.lst.txt")));
}

// A list of more than a megabyte is held in several pieces: no name is lost, cut
// or repeated where one piece ends and the next begins.
TEST_F(CliReadTest, LongListKeepsEveryNameInOrder) {
  std::vector<std::pair<std::string, std::string>> files;
  std::string want = "\xFF\xFE";
  // There are 6000 ASCII names of 97 to 133 letters plus the index; each character takes two bytes
  // in the list, which together pass one megabyte.
  for (int i = 0; i < 6000; ++i) {
    std::string name = "folder\\" + std::string(90 + i % 37, 'a' + i % 26) + std::to_string(i);
    // Widening each byte to a char16_t is exact here only because every name is ASCII.
    want += ListLine(std::u16string(name.begin(), name.end()));
    files.emplace_back(std::move(name), "");
  }
  // This guards the test's premise: a list under a megabyte would not cross a piece boundary.
  ASSERT_GT(want.size(), size_t{1} << 20);
  WriteFile(Path("game.pck"), BuildSimplePackage(files));
  Run({"-l", "game.pck"});
  EXPECT_EQ(want, ReadFile(Path("game.lst.txt")));
}

TEST_F(CliReadTest, ListOfAnEmptyPackageIsTheByteOrderMarkAlone) {
  WriteFile(Path("empty.pck"), BuildPackage(FixturePackage{}));
  Run({"-l", "empty.pck"});
  // A package with no entries still gets a list file, containing only the byte order mark.
  EXPECT_EQ("\xFF\xFE", ReadFile(Path("empty.lst.txt")));
}

// The list path is cut at the last dot of the whole path, even when that dot is in a directory
// name. "save.dir/game" gives "save.lst.txt", "./game" gives ".lst.txt", and a path with no dot,
// such as "game", gets ".lst.txt" appended.
TEST_F(CliReadTest, ListPathIsThePackagePathCutAtItsLastDot) {
  struct Case {
    std::string package;
    std::string list;
  } cases[] = {
      {"game.pck", "game.lst.txt"},      {"game", "game.lst.txt"}, {"a.b.pck", "a.b.lst.txt"},
      {"save.dir/game", "save.lst.txt"}, {"./game", ".lst.txt"},   {"sub/x.pck", "sub/x.lst.txt"},
  };
  fs::create_directories(Path("save.dir"));
  fs::create_directories(Path("sub"));
  for (const Case& c : cases) {
    WriteFile(Path(c.package), BuildSimplePackage({{"n", "v"}}));
    EXPECT_EQ(Console(kBanner + ReadModeLine(c.package, "list") +
                      " mount pck...done.\n\nwrite file list to '" + c.list + "'\n"),
              Run({"-l", c.package}))
        << c.package;
    EXPECT_EQ("\xFF\xFE" + ListLine(u"n"), ReadFile(Path(c.list))) << c.package;
    // "game.pck" and "game" both map to game.lst.txt, so each case removes its list before the
    // next one writes.
    fs::remove(Path(c.list));
  }
}

TEST_F(CliReadTest, ListOfAPackageThatDoesNotOpenWritesNoFile) {
  EXPECT_EQ(Console(kBanner + ReadModeLine("game.pck", "list") + " mount pck...file open error\n"),
            Run({"-l", "game.pck"}));
  // 400 bytes of 'x' open but are not a package, so the run reports "not supported" rather than an
  // open error.
  WriteFile(Path("game.pck"), std::string(400, 'x'));
  EXPECT_EQ(Console(kBanner + ReadModeLine("game.pck", "list") + " mount pck...not supported\n"),
            Run({"-l", "game.pck"}));
  // Neither failed run may leave a list file; only the package remains.
  EXPECT_EQ(std::vector<std::string>{"game.pck"}, TreeListing(dir_));
}

TEST_F(CliReadTest, ListFileThatCannotBeOpenedEndsTheRunSilently) {
  WriteFile(Path("game.pck"), BuildSimplePackage({{"n", "v"}}));
  // The list path is a directory, so opening the list fails. The run then ends after "done." with
  // no "write file list" line and no message, and the directory is left as it was.
  fs::create_directories(Path("game.lst.txt"));  // a directory where the list should go
  EXPECT_EQ(Console(kBanner + ReadModeLine("game.pck", "list") + " mount pck...done.\n"),
            Run({"-l", "game.pck"}));
  EXPECT_TRUE(fs::is_directory(Path("game.lst.txt")));
}

// --- Extract ----------------------------------------------------------------------

TEST_F(CliReadTest, ExtractWritesEveryEntryByteForByte) {
  std::string noise(3000, '\0');
  // The noise is a deterministic byte pattern: (i * 7919) >> 3 truncated to a char, which gives
  // bytes that do not compress away.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) >> 3);
  FixturePackage package;
  package.entries.push_back(Entry("a.txt", "abc", 0));
  package.entries.push_back(Entry("sub\\b.txt", Text(20000), 9));
  package.entries.push_back(Entry(Gbk("数据\\测试.txt"), "测试 data", 1));
  package.entries.push_back(Entry(Gbk("数据\\子\\深\\x.bin"), noise));
  package.entries.push_back(Entry("empty.dat", ""));
  package.entries.push_back(Entry("models/a.ski", Text(500)));
  FixtureEntry shortStream = Entry("short.bin", "");
  // The stored stream holds 3000 bytes while the record claims 5000. The file is still written at
  // 5000 bytes, and only its first 3000 are checked.
  shortStream.stored = Zlib(Text(3000));  // ends after 3000 of its 5000 bytes
  shortStream.dataSize = 5000;
  package.entries.push_back(shortStream);
  WritePackage("game.pck", package);
  // This stale longer a.txt must be truncated to "abc", not overwritten in place.
  WriteFile(Path("game.pck.files/a.txt"), "an older, longer file");

  std::string expected = kBanner + ReadModeLine("game.pck", "extract") + " mount pck...done.\n";
  // There is one progress line for each of the seven entries, the short stream included, since it
  // is not reported as an error.
  for (int n = 1; n <= 7; ++n) expected += Progress(n, 7);
  EXPECT_EQ(Console(expected), Run({"-x", "game.pck"}));

  const fs::path root = Path("game.pck.files");
  const std::string shortFile = ReadFile(root / "short.bin");
  EXPECT_EQ(5000u, shortFile.size());
  EXPECT_EQ(Text(3000), shortFile.substr(0, 3000));
  // short.bin is removed before comparing the tree because only its first 3000 bytes are
  // specified.
  fs::remove(root / "short.bin");
  // The expected tree is sorted by path with '/' separators. The empty entry is written as an
  // empty file.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a.txt", "abc"},           {"empty.dat", ""},           {"models/a.ski", Text(500)},
      {"sub/b.txt", Text(20000)}, {"数据/子/深/x.bin", noise}, {"数据/测试.txt", "测试 data"},
  };
  EXPECT_EQ(want, TreeContents(root));
}

// The extraction root is the package argument with ".files" appended, whether the path has no
// extension or sits in a subdirectory.
TEST_F(CliReadTest, ExtractionRootIsThePackagePathWithFilesAppended) {
  const std::string bytes = BuildSimplePackage({{"a.txt", "abc"}});
  WriteFile(Path("game"), bytes);
  WriteFile(Path("data/game.pck"), bytes);
  WriteFile(Path("abs.pck"), bytes);
  Run({"-x", "game"});
  Run({"-x", "data/game.pck"});
  // On Linux an argument beginning with '/' and longer than two characters is a path;
  // on Windows an absolute path begins with its drive.
  const std::string absolute = PathU8(Path("abs.pck"));
  if (!testutil::kWindowsHost) {
    // On Linux this path starts with '/' and is longer than two characters, so it must be read as
    // a package path and not as an option.
    ASSERT_EQ('/', absolute[0]);
  }
  // The "-v" after the mode letter makes the run announce the root it creates, spelled from the
  // absolute argument.
  EXPECT_EQ(Console(kBanner + ReadModeLine(absolute, "extract") + " mount pck...done.\n" +
                    Progress(1, 1) + " make dir : " + absolute + ".files\n"),
            Run({"-x", "-v", absolute}));
  EXPECT_EQ("abc", ReadFile(Path("game.files/a.txt")));
  EXPECT_EQ("abc", ReadFile(Path("data/game.pck.files/a.txt")));
  EXPECT_EQ("abc", ReadFile(Path("abs.pck.files/a.txt")));
}

TEST_F(CliReadTest, FailingEntriesArePrintedAndExtractionGoesOn) {
  FixturePackage package;
  package.entries.push_back(Entry("first.txt", "first"));
  package.entries.push_back(DamagedEntry(Gbk("数据\\坏.bin")));
  FixtureEntry past = Entry("past.bin", "p", 0);
  // The stored size runs past the package's end, so reading this entry fails.
  past.storedSize = 1000000;  // beyond the end of the package
  past.dataSize = 1000000;
  package.entries.push_back(past);
  package.entries.push_back(Entry("last.txt", "last"));
  WritePackage("game.pck", package);

  // Each failed entry prints "zlib error : name" after its own progress line, and extraction
  // continues with the next entry. The damaged and truncated entries therefore leave no file,
  // while first.txt and last.txt are written.
  EXPECT_EQ(Console(kBanner + ReadModeLine("game.pck", "extract") + " mount pck...done.\n" +
                    Progress(1, 4) + Progress(2, 4) + " zlib error : 数据\\坏.bin\n" +
                    Progress(3, 4) + " zlib error : past.bin\n" + Progress(4, 4)),
            Run({"-x", "game.pck"}));
  const std::vector<std::pair<std::string, std::string>> want = {{"first.txt", "first"},
                                                                 {"last.txt", "last"}};
  EXPECT_EQ(want, TreeContents(Path("game.pck.files")));
}

// Sent to /dev/null, the run forms no progress lines, and nothing else changes:
// the files, the diagnostics on standard error and the status are those of a run
// whose output is kept.
TEST_F(CliReadTest, ExtractWithOutputThrownAwayWritesTheSameFilesAndDiagnostics) {
  if (testutil::kWindowsHost) GTEST_SKIP() << "no null device for standard output on Windows";
  FixturePackage package;
  package.entries.push_back(Entry("a\\first.txt", "first"));
  package.entries.push_back(DamagedEntry("a\\bad.bin"));
  package.entries.push_back(Entry("b\\last.txt", Text(5000)));
  WritePackage("game.pck", package);

  // This is the reference run, with standard output kept. Its tree is saved and then removed so
  // that the second run must build it again.
  const RunResult kept = RunTool({"-x", "game.pck"});
  const auto keptTree = TreeContents(Path("game.pck.files"));
  fs::remove_all(Path("game.pck.files"));
  testutil::RunOptions options;
  // Standard output goes to the null device for this run.
  options.stdoutDiscarded = true;
  const RunResult thrown = RunTool({"-x", "game.pck"}, options);
  EXPECT_EQ(1, thrown.exitCode);
  EXPECT_EQ("", thrown.out);
  EXPECT_EQ(kept.err, thrown.err);
  // The damaged entry's name reaches standard error, so the equal streams above compare a real
  // diagnostic.
  EXPECT_NE(std::string::npos, kept.err.find("bad.bin")) << kept.err;
  EXPECT_EQ(keptTree, TreeContents(Path("game.pck.files")));
  // Two files are written: the damaged entry gives none.
  EXPECT_EQ(2u, keptTree.size());
}

TEST_F(CliReadTest, PackageThatDoesNotOpenOrIsEmptyCreatesNothing) {
  WriteFile(Path("log.txt"), "old log\r\n");
  FixturePackage guarded;
  // A zeroed guard field makes the open fail with "guard byte error".
  guarded.guard2 = 0;
  WritePackage("bad.pck", guarded);
  EXPECT_EQ(
      Console(kBanner + ReadModeLine("bad.pck", "extract") + " mount pck...guard byte error\n"),
      Run({"-x", "-d", "bad.pck"}));
  EXPECT_EQ(
      Console(kBanner + ReadModeLine("none.pck", "extract") + " mount pck...file open error\n"),
      Run({"-x", "-d", "none.pck"}));
  // An empty package opens ("done.") but prints no progress lines and creates no extraction root.
  WritePackage("empty.pck", FixturePackage{});
  EXPECT_EQ(Console(kBanner + ReadModeLine("empty.pck", "extract") + " mount pck...done.\n"),
            Run({"-x", "-d", "empty.pck"}));
  // Even with -d, none of these runs creates an extraction root or rewrites log.txt.
  EXPECT_EQ((std::vector<std::string>{"bad.pck", "empty.pck", "log.txt"}), TreeListing(dir_));
  EXPECT_EQ("old log\r\n", ReadFile(Path("log.txt")));
}

// A "make dir" line follows the progress line of the entry that needed the new directory. The last
// entry's directory "sub" already exists, so it is announced once. Paths are shown with the host's
// separators.
TEST_F(CliReadTest, VerboseAnnouncesOnlyTheDirectoriesReallyMade) {
  WriteFile(Path("game.pck"), BuildSimplePackage({{"a.txt", "a"},
                                                  {"sub\\b.txt", "b"},
                                                  {"sub\\deep\\c.txt", "c"},
                                                  {"other\\d.txt", "d"},
                                                  {"sub\\e.txt", "e"}}));
  const std::string head = kBanner + ReadModeLine("game.pck", "extract") + " mount pck...done.\n";
  EXPECT_EQ(Console(head + Progress(1, 5) + " make dir : game.pck.files\n" + Progress(2, 5) +
                    " make dir : " + HostPath("game.pck.files/sub") + "\n" + Progress(3, 5) +
                    " make dir : " + HostPath("game.pck.files/sub/deep") + "\n" + Progress(4, 5) +
                    " make dir : " + HostPath("game.pck.files/other") + "\n" + Progress(5, 5)),
            Run({"-x", "-v", "game.pck"}));

  // The tree exists now: nothing to announce.
  std::string quiet = head;
  for (int n = 1; n <= 5; ++n) quiet += Progress(n, 5);
  EXPECT_EQ(Console(quiet), Run({"-x", "-v", "game.pck"}));

  // "-v" before the mode letter is wiped out by it.
  fs::remove_all(Path("game.pck.files"));
  // A "-v" given before the mode letter is cleared by it, so this run prints no "make dir" lines
  // while still building the tree.
  EXPECT_EQ(Console(quiet), Run({"-v", "-x", "game.pck"}));
  EXPECT_EQ("c", ReadFile(Path("game.pck.files/sub/deep/c.txt")));
}

TEST_F(CliReadTest, LogListsEveryEntryInCodePage936WithCrLf) {
  const std::string text = Text(5000);
  // This computes the entry's stored size as the fixture writes it at level 9, for the log line.
  const uint32_t stream = static_cast<uint32_t>(Zlib(text, 9).size());
  FixturePackage package;
  package.entries.push_back(Entry("a.txt", "abc", 0));
  package.entries.push_back(Entry(Gbk("数据\\测试.txt"), text, 9));
  FixtureEntry far = Entry("far", "f", 0);
  // The offset sets the top bit of 32 bits.
  far.offset = 0x80000000;  // printed as a signed number; the read fails
  package.entries.push_back(far);
  WritePackage("game.pck", package);
  // The earlier log line must disappear: -d replaces log.txt rather than appending to it.
  WriteFile(Path("log.txt"), "a line from an earlier run\r\n");

  EXPECT_EQ(Console(kBanner + ReadModeLine("game.pck", "extract") + " mount pck...done.\n" +
                    Progress(1, 3) + Progress(2, 3) + Progress(3, 3) + " zlib error : far\n"),
            Run({"-x", "-d", "game.pck"}));
  // Each log line is name bytes, stored size, data size and offset, ending in CR LF. a.txt is
  // stored plain: 3 stored bytes, 3 data bytes, at offset 12. The next entry then starts at 12 + 3
  // = 15. The far entry shows its offset 0x80000000 as the signed value -2147483648.
  const std::string expected = "a.txt,3,3,12\r\n" + Gbk("数据\\测试.txt") + "," +
                               std::to_string(stream) + ",5000,15\r\n" + "far,1,1,-2147483648\r\n";
  EXPECT_EQ(expected, ReadFile(Path("log.txt")));

  // Without -d the log is left alone.
  Run({"-x", "game.pck"});
  EXPECT_EQ(expected, ReadFile(Path("log.txt")));
}

TEST_F(CliReadTest, NamesLeavingTheOutputRootAreNotWritten) {
  // Refused names: a parent step, a leading backslash or slash, a drive letter, nested parent
  // steps that climb out, and an empty name.
  const std::vector<std::string> refused = {"..\\x", "\\abs", "/abs", "C:\\x", "a\\..\\..\\x", ""};
  FixturePackage package;
  package.entries.push_back(Entry("ok.txt", "ok"));
  for (const std::string& name : refused) package.entries.push_back(Entry(name, "bad " + name));
  package.entries.push_back(Entry("..ok\\a..b.txt", "dots"));
  WritePackage("game.pck", package);

  std::string expected = kBanner + ReadModeLine("game.pck", "extract") + " mount pck...done.\n";
  // The total is 8 entries: one good one, six refused, and the last good one.
  const int total = static_cast<int>(package.entries.size());
  expected += Progress(1, total);
  for (size_t i = 0; i < refused.size(); ++i) {
    std::string shown = refused[i];
    // A refused name beginning with '/' is shown with a backslash in its place, the form the other
    // refused names already use.
    if (!shown.empty() && shown[0] == '/') shown[0] = '\\';
    expected +=
        Progress(static_cast<int>(i) + 2, total) + " file operation error : " + shown + "\n";
  }
  // The last line is the progress line of the final good entry.
  expected += Progress(total, total);
  EXPECT_EQ(Console(expected), Run({"-x", "game.pck"}));

  EXPECT_EQ((std::vector<std::string>{"game.pck", "game.pck.files", "game.pck.files/..ok",
                                      "game.pck.files/..ok/a..b.txt", "game.pck.files/ok.txt"}),
            TreeListing(dir_));
  // The "/abs" entry must not reach the filesystem root either.
  EXPECT_FALSE(fs::exists("/abs"));
}

// Only an ASCII letter followed by ':' is a drive letter; other names with ':' as
// their second character stay below the output root and are written.
TEST_F(CliReadTest, OnlyAnAsciiLetterAndAColonIsADriveLetter) {
  struct Case {
    std::string name;  // code page 936 bytes
    std::string shown;
    const char* written;  // the file below the root, or null when refused
  };
  // Each case holds the stored code page 936 bytes, the console form of the name, and the path
  // expected below the root.
  const Case cases[] = {
      {"1:\\digit.txt", "1:\\digit.txt", "1:/digit.txt"},
      {"\x80:\\euro.txt", "\xE2\x82\xAC:\\euro.txt", "\xE2\x82\xAC:/euro.txt"},
      {"::\\x", "::\\x", "::/x"},
      {"\xA8\xA6:x.txt", "\xC3\xA9:x.txt", "\xC3\xA9:x.txt"},
      {"_:x", "_:x", "_:x"},
      {"C:\\x", "C:\\x", nullptr},
      {"z:x", "z:x", nullptr},
  };
  FixturePackage package;
  for (const Case& c : cases) package.entries.push_back(Entry(c.name, "data " + c.shown));
  WritePackage("game.pck", package);

  // On Windows ':' in a component names an alternate data stream, so there every
  // one of these names is refused.
  std::string expected = kBanner + ReadModeLine("game.pck", "extract") + " mount pck...done.\n";
  const int total = static_cast<int>(package.entries.size());
  for (int i = 0; i < total; ++i) {
    expected += Progress(i + 1, total);
    // A name is refused when the case has no written path, and on Windows every one of these names
    // is refused.
    if (!cases[i].written || testutil::kWindowsHost) {
      expected += " file operation error : " + cases[i].shown + "\n";
    }
  }
  EXPECT_EQ(Console(expected), Run({"-x", "game.pck"}));
  if (testutil::kWindowsHost) {
    // With every entry refused on Windows, not even the extraction root is left behind.
    EXPECT_EQ(std::vector<std::string>{"game.pck"}, TreeListing(dir_));
    return;
  }
  for (const Case& c : cases) {
    if (c.written) {
      EXPECT_EQ("data " + c.shown, ReadFile(Path(std::string("game.pck.files/") + c.written)));
    }
  }
  // Neither drive-letter name leaves a directory or a file below the root.
  EXPECT_FALSE(fs::exists(Path("game.pck.files/C:")));
  EXPECT_FALSE(fs::exists(Path("game.pck.files/z:x")));
}

}  // namespace
