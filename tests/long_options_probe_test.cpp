// long_options_probe_test.cpp - runs with long options where a new user meets their
// edges: names that are no code page 936 text in JSON and asked for again by their
// bytes, --add trees whose files name one entry, --files-from -, a full standard
// output, an empty --add folder, counts of one, and every unstorable name of a
// create named in one run.
#include <nlohmann/json.hpp>
#include <set>

#include "archive.h"
#include "pck_writer.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using pckfix::BuildPackage;
using pckfix::FixtureEntry;
using pckfix::FixturePackage;
using testutil::Console;
using testutil::ReadFile;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::RunTool;
using testutil::TempDirTest;
using testutil::WriteFile;

using testutil::Lines;

class LongOptionsProbeTest : public TempDirTest {
 protected:
  RunResult Run(const std::vector<std::string>& args, int status, const RunOptions& options = {}) {
    RunResult result = RunTool(args, options);
    EXPECT_EQ(status, result.exitCode) << testing::PrintToString(args) << " err: " << result.err;
    return result;
  }

  // A package whose first three names hold bytes that are no code page 936 text:
  // 0xFF is never a character, and 0x81 at the end is a lead byte without its pair.
  void WriteOddNames() {
    FixturePackage package;
    for (const auto& [name, data] : kOddNames) {
      FixtureEntry entry;
      entry.name = name;
      entry.data = data;
      package.entries.push_back(entry);
    }
    WriteFile(Path("n.pck"), BuildPackage(package));
  }

  const std::vector<std::pair<std::string, std::string>> kOddNames = {{"a\xff"
                                                                       "1",
                                                                       "one"},
                                                                      {"a\xff"
                                                                       "2",
                                                                       "two"},
                                                                      {"a\x81", "three"},
                                                                      {"plain.txt", "four"}};
};

// --- names that are no text -----------------------------------------------------------

// Every line is valid UTF-8 JSON (nlohmann's parser refuses anything else); each byte
// that is no character reads as U+FFFD, and "name_bytes" (only then) tells the names
// apart by their stored bytes.
TEST_F(LongOptionsProbeTest, JsonNamesAreTextAndNameBytesTellThemApart) {
  WriteOddNames();
  const std::string replacement = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"a" + replacement + "1", "61ff31"},
      {"a" + replacement + "2", "61ff32"},
      {"a" + replacement, "6181"},
      {"plain.txt", ""}};
  for (const char* command : {"--ls", "--test"}) {
    const RunResult result = Run({command, "--json", "n.pck"}, 0);
    const std::vector<std::string> lines = Lines(result.out, false);
    ASSERT_EQ(shown.size() + 1, lines.size()) << result.out;
    for (size_t i = 0; i < shown.size(); ++i) {
      nlohmann::json object;
      ASSERT_NO_THROW(object = nlohmann::json::parse(lines[i])) << lines[i];
      EXPECT_EQ(shown[i].first, object.at("name").get<std::string>());
      EXPECT_EQ(!shown[i].second.empty(), object.contains("name_bytes")) << lines[i];
      if (object.contains("name_bytes")) {
        EXPECT_EQ(shown[i].second, object.at("name_bytes").get<std::string>());
      }
      // The members of old keep their order; --test's status stays the last.
      const std::vector<std::string> order = {"type",   "name",   "size",
                                              "stored", "offset", "storage"};
      size_t last = 0;
      for (const std::string& key : order) {
        const size_t at = lines[i].find("\"" + key + "\":");
        ASSERT_NE(std::string::npos, at) << key;
        EXPECT_LT(last, at + 1) << key;
        last = at;
      }
      if (std::string(command) == "--test") {
        EXPECT_EQ(lines[i].rfind("\"status\":"), lines[i].find("\"status\":"));
        EXPECT_NE(std::string::npos, lines[i].find(",\"status\":\"ok\"}"));
      }
    }
  }
}

// The hex of "name_bytes" asks for exactly that entry again: --cat, --include,
// --exclude, --files-from and --delete with --hex-names.
TEST_F(LongOptionsProbeTest, HexNamesSelectTheEntryOfThoseBytes) {
  WriteOddNames();
  EXPECT_EQ("two", Run({"--cat", "--hex-names", "n.pck", "61FF32"}, 0).out);
  EXPECT_EQ("three", Run({"--cat", "--hex-names", "n.pck", "6181"}, 0).out);
  EXPECT_EQ("four", Run({"--cat", "--hex-names", "n.pck", "706c61696e2e747874"}, 0).out);

  auto listed = [](const RunResult& result) {
    std::vector<std::string> names;
    for (const std::string& line : Lines(result.out, false)) {
      const nlohmann::json object = nlohmann::json::parse(line);
      if (object.at("type") == "entry") names.push_back(object.value("name_bytes", "clean"));
    }
    return names;
  };
  EXPECT_EQ(std::vector<std::string>({"61ff31", "6181"}),
            listed(Run({"--ls", "--json", "--hex-names", "--include", "61ff31", "--include", "6181",
                        "n.pck"},
                       0)));
  EXPECT_EQ(std::vector<std::string>({"61ff31", "6181", "clean"}),
            listed(Run({"--ls", "--json", "--hex-names", "--exclude", "61ff32", "n.pck"}, 0)));
  WriteFile(Path("list.txt"), "61ff32\r\n6181\n");
  EXPECT_EQ(
      std::vector<std::string>({"61ff32", "6181"}),
      listed(Run({"--test", "--json", "--hex-names", "--files-from", "list.txt", "n.pck"}, 0)));

  // Bad hex is a bad command line; a name of no entry is named as it was given.
  const RunResult bad = Run({"--ls", "--hex-names", "--include", "61f", "n.pck"}, 2);
  EXPECT_NE(std::string::npos, bad.err.find("--include 61f: with --hex-names")) << bad.err;
  const RunResult none = Run({"--ls", "--hex-names", "--include", "61ff33", "n.pck"}, 1);
  EXPECT_NE(std::string::npos, none.err.find("quillo: --include 61ff33: matches no entry"))
      << none.err;

  const std::string before = ReadFile(Path("n.pck"));
  const RunResult unmatched = Run({"--hex-names", "--delete", "61ff33", "n.pck"}, 1);
  EXPECT_NE(std::string::npos, unmatched.err.find("quillo: --delete 61ff33: matches no entry"))
      << unmatched.err;
  EXPECT_EQ(before, ReadFile(Path("n.pck")));
  Run({"--hex-names", "--delete", "61ff31", "n.pck"}, 0);
  EXPECT_EQ(std::vector<std::string>({"61ff32", "6181", "clean"}),
            listed(Run({"--ls", "--json", "n.pck"}, 0)));
}

// A name whose bytes hold '*' is no pattern with --hex-names: it takes that entry only.
TEST_F(LongOptionsProbeTest, HexNamesHoldNoWildcards) {
  FixturePackage package;
  for (const char* name : {"a*", "ab", "a*\\x"}) {
    FixtureEntry entry;
    entry.name = name;
    entry.data = name;
    package.entries.push_back(entry);
  }
  WriteFile(Path("w.pck"), BuildPackage(package));
  Run({"--hex-names", "--delete", "612a", "w.pck"}, 0);  // "a*" and what lies below it
  EXPECT_EQ("ab", Run({"--cat", "w.pck", "ab"}, 0).out);
  EXPECT_NE(std::string::npos, Run({"--ls", "w.pck"}, 0).out.find("1 entry"));
}

// --- --add: files that name one entry ---------------------------------------------------

TEST_F(LongOptionsProbeTest, AddRefusesFilesThatNameOneEntryAndWritesNothing) {
  SKIP_UNLESS_LINUX("file names that differ only in case");
  WriteFile(Path("tree/A.txt"), "1");
  WriteFile(Path("tree/a.txt"), "2");
  WriteFile(Path("tree/D/f"), "3");
  WriteFile(Path("tree/d/f"), "4");
  WriteFile(Path("tree/ok.txt"), "5");
  WriteFile(Path("one/x.txt"), "x");
  Run({"-c", "one", "--sort", "g.pck"}, 0);
  const std::string before = ReadFile(Path("g.pck"));

  for (const char* package : {"g.pck", "new.pck"}) {
    const RunResult result = Run({"--add", "tree", package}, 1);
    EXPECT_EQ("", result.out);
    // Each pair named, whatever order the folder lists them in.
    const std::vector<std::string> lines = Lines(result.err);
    auto named = [&](const std::string& a, const std::string& b) {
      for (const std::string& line : lines) {
        if (line == "quillo: tree/" + a + ": the same entry name as tree/" + b ||
            line == "quillo: tree/" + b + ": the same entry name as tree/" + a) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(named("A.txt", "a.txt")) << result.err;
    EXPECT_TRUE(named("D/f", "d/f")) << result.err;
  }
  EXPECT_EQ(before, ReadFile(Path("g.pck")));
  EXPECT_FALSE(fs::exists(Path("new.pck")));
}

// The library refuses them too, for every user of Edit.
TEST_F(LongOptionsProbeTest, FindNameClashesPairsEachLaterFileWithTheFirst) {
  PckChanges changes;
  changes.baseDirectory = u"base/";
  changes.files = {u"base/A.txt", u"base/b", u"base/a.TXT", u"base/a.txt", u"base/B/c"};
  if (host::kPathSeparator == u'\\') {
    for (std::u16string& path : changes.files) std::replace(path.begin(), path.end(), u'/', u'\\');
    changes.baseDirectory = u"base\\";
  }
  const std::vector<PckNameClash> clashes = PckFindNameClashes(changes);
  ASSERT_EQ(2u, clashes.size());
  EXPECT_EQ(changes.files[0], clashes[0].first);
  EXPECT_EQ(changes.files[2], clashes[0].second);
  EXPECT_EQ(changes.files[0], clashes[1].first);
  EXPECT_EQ(changes.files[3], clashes[1].second);

  PckArchive archive;
  PckEditResult result;
  WriteFile(Path("base/A.txt"), "1");
  WriteFile(Path("base/a.TXT"), "2");
  changes.files = {changes.files[0], changes.files[2]};
  EXPECT_EQ(PckStatus::kFileOperationError,
            archive.Edit(u"made.pck", changes, -1, nullptr, &result));
  EXPECT_EQ(1u, result.clashes.size());
  EXPECT_FALSE(fs::exists(Path("made.pck")));
}

// --- --files-from - --------------------------------------------------------------------

TEST_F(LongOptionsProbeTest, FilesFromDashReadsStandardInput) {
  SKIP_UNLESS_LINUX("standard input redirected to a file");
  WriteOddNames();
  WriteFile(Path("names.txt"), "plain.txt\n");
  RunOptions input;
  input.stdinFile = Path("names.txt");
  const RunResult result = Run({"--ls", "--json", "--files-from", "-", "n.pck"}, 0, input);
  EXPECT_NE(std::string::npos, result.out.find("\"name\":\"plain.txt\"")) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("\"entries\":1,")) << result.out;
  EXPECT_EQ("", result.err);
}

// --- a full standard output ------------------------------------------------------------

// One line on standard error per failure. Where the output is the result (--cat,
// --ls) the run fails; where a package was changed, the status says it holds the
// change and only the summary line is named as lost.
TEST_F(LongOptionsProbeTest, AFullStandardOutputIsOneLineAndAChangedPackageExitsZero) {
  SKIP_UNLESS_LINUX("/dev/full");
  WriteOddNames();
  RunOptions full;
  full.stdoutFull = true;
  const std::string lost = "quillo: standard output: No space left on device\n";
  EXPECT_EQ(lost, Run({"--cat", "n.pck", "plain.txt"}, 1, full).err);
  EXPECT_EQ(lost, Run({"--ls", "n.pck"}, 1, full).err);
  EXPECT_EQ(lost, Run({"--test", "--json", "n.pck"}, 1, full).err);

  WriteFile(Path("tree/new.txt"), "new");
  EXPECT_EQ(lost, Run({"--add", "tree", "n.pck"}, 0, full).err);
  EXPECT_EQ("new", Run({"--cat", "n.pck", "new.txt"}, 0).out);
  EXPECT_EQ(lost, Run({"--delete", "plain.txt", "n.pck"}, 0, full).err);
  EXPECT_EQ(lost, Run({"-c", "tree", "--sort", "made.pck"}, 0, full).err);
  EXPECT_EQ("new", Run({"--cat", "made.pck", "new.txt"}, 0).out);
}

// --- --add of a folder without files ----------------------------------------------------

TEST_F(LongOptionsProbeTest, AddOfNoFilesMakesNoPackageAndLeavesOneAsItWas) {
  fs::create_directories(Path("empty/sub"));
  const RunResult missing = Run({"--add", "empty", "new.pck"}, 1);
  EXPECT_EQ("", missing.out);
  EXPECT_EQ(Console("quillo: new.pck: not made: no files below empty\n"), missing.err);
  EXPECT_FALSE(fs::exists(Path("new.pck")));

  WriteOddNames();
  const std::string before = ReadFile(Path("n.pck"));
  const RunResult existing = Run({"--add", "empty", "n.pck"}, 0);
  EXPECT_EQ(Console("replaced 0, added 0, deleted 0, copied 0 bytes, encoded 0 bytes\n"),
            existing.out);
  EXPECT_EQ(before, ReadFile(Path("n.pck")));
}

// --- counts ---------------------------------------------------------------------------

TEST_F(LongOptionsProbeTest, ACountOfOneIsOneEntry) {
  WriteFile(Path("one/x.txt"), "abc");
  EXPECT_EQ(Console("created g.pck: 1 entry, 3 bytes, stored in 3 bytes\n"),
            Run({"-c", "one", "--sort", "g.pck"}, 0).out);
  EXPECT_EQ(Console("1 entry tested, 3 bytes, 0 damaged\n"), Run({"--test", "g.pck"}, 0).out);
  EXPECT_NE(std::string::npos, Run({"--ls", "g.pck"}, 0).out.find(Console(" 1 entry\n")));
  WriteFile(Path("two/x.txt"), "abc");
  WriteFile(Path("two/y.txt"), "de");
  EXPECT_EQ(Console("created h.pck: 2 entries, 5 bytes, stored in 5 bytes\n"),
            Run({"-c", "two", "--sort", "h.pck"}, 0).out);
}

// --- every name a package cannot hold ---------------------------------------------------

// On Linux '\' is a character of a file name and separates levels in an entry name:
// 25 such files are named 20 at a time and then counted, worded alike by -c, -c
// --sort and --add; the original's command line keeps its standard output.
TEST_F(LongOptionsProbeTest, EveryUnstorableNameIsNamedInOneRun) {
  SKIP_UNLESS_LINUX("'\\' in a file name");
  for (int i = 0; i < 25; ++i) WriteFile(Path("tree/n" + std::to_string(i) + "\\x"), "x");
  WriteFile(Path("tree/fine.txt"), "ok");
  const std::string reason = ": '\\' in a file name cannot be stored in a package";

  auto check = [&](const RunResult& result) {
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(21u, lines.size()) << result.err;
    std::set<std::string> named;
    for (size_t k = 0; k < 20; ++k) {
      ASSERT_EQ(0u, lines[k].rfind("quillo: tree/n", 0)) << lines[k];
      ASSERT_NE(std::string::npos, lines[k].find(reason)) << lines[k];
      named.insert(lines[k]);
    }
    EXPECT_EQ(20u, named.size());
    EXPECT_EQ("quillo: and 5 more files whose names cannot be stored", lines[20]);
  };
  const RunResult original = RunTool({"-c", "tree", "g.pck"});
  EXPECT_EQ(1, original.exitCode);
  EXPECT_EQ(std::string(testutil::kBanner) +
                "       pck : g.pck\n      mode : create\ncomp level : -1\n"
                " serching files...done\n\n pck create error : file operation error",
            original.out);
  check(original);
  check(Run({"-c", "tree", "--sort", "g.pck"}, 1));
  check(Run({"--add", "tree", "g.pck"}, 1));
  EXPECT_FALSE(fs::exists(Path("g.pck")));
}

}  // namespace
