// diff_test.cpp - what changed between two packages (--diff), the package of the
// changes (--patch), taking another package's entries as stored (--merge), and the
// SHA-256 of entry data (--hash): the comparison by content whatever the storage,
// the names as the edit matches them, the last of a name counting, damage on either
// side, and the round trip of a patch and the printed deletions back to NEW.
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "archive.h"
#include "names.h"
#include "package_diff.h"
#include "pck_writer.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using pckfix::Entry;
using pckfix::FixtureEntry;
using pckfix::FixturePackage;
using pckfix::Form;
using testutil::Noise;
using testutil::ReadFile;
using testutil::RunResult;
using testutil::RunTool;
using testutil::TempDirTest;
using testutil::Text;
using testutil::U16;
using testutil::U8;
using testutil::WriteFile;

using testutil::NameOf;

using testutil::Folded;

// What a package holds, as a reader sees it: per name (folded), the data and the
// stored bytes of the last entry of that name, and the name as that entry spells it.
struct Held {
  std::string name;
  std::string data;
  std::string stored;
  bool operator==(const Held&) const = default;
};
std::map<std::string, Held> Content(const fs::path& package) {
  const std::string bytes = ReadFile(package);
  PckArchive archive;
  EXPECT_PCK_OK(archive.Open(U16(package)));
  std::map<std::string, Held> content;
  for (const PckEntry& entry : archive.entries()) {
    ByteBuffer data;
    EXPECT_PCK_OK(archive.ReadEntry(entry, &data));
    content[Folded(NameOf(entry))] = Held{NameOf(entry), std::string(data.begin(), data.end()),
                                          bytes.substr(entry.offset, entry.storedSize)};
  }
  return content;
}

// The differences as lines: "A name", "M name", "D name", with " (old damaged)",
// " (new damaged)" where a side could not be read.
std::vector<std::string> Lines(const PckArchive& older, const PckArchive& newer,
                               const PckDiffResult& result) {
  std::vector<std::string> lines;
  for (const PckDifference& d : result.differences) {
    std::string line = d.change == PckChange::kAdded      ? "A "
                       : d.change == PckChange::kModified ? "M "
                                                          : "D ";
    line += NameOf(d.change == PckChange::kDeleted ? older.entries()[d.older]
                                                   : newer.entries()[d.newer]);
    if (d.olderDamaged) line += " (old damaged)";
    if (d.newerDamaged) line += " (new damaged)";
    lines.push_back(line);
  }
  return lines;
}

FixtureEntry At(const std::string& name, const std::string& data, int level) {
  return Entry(name, data, level);
}

// An entry whose stored bytes are a stream that ends before its dataSize.
FixtureEntry Cut(const std::string& name, const std::string& data) {
  FixtureEntry e = Entry(name, data, Form::kZlib);
  e.dataSize = static_cast<uint32_t>(data.size() + 100);
  return e;
}

class DiffTest : public TempDirTest {
 protected:
  void Write(const std::string& name, const std::vector<FixtureEntry>& entries) {
    FixturePackage package;
    package.entries = entries;
    WriteFile(Path(name), pckfix::BuildPackage(package));
  }

  RunResult Run(const std::vector<std::string>& args, int status) {
    RunResult result = RunTool(args);
    EXPECT_EQ(status, result.exitCode) << testing::PrintToString(args) << " err: " << result.err;
    return result;
  }
};

// The cases of the comparison: what counts as a change, what is decoded to tell,
// and what is listed in which order.
TEST_F(DiffTest, ComparesContentWhateverTheStorage) {
  const std::string text = Text(20000, "some words ");
  const std::string other = Text(20000, "Some words ");  // the same size, other bytes
  const std::string noise = Noise(3000, 5);
  struct Case {
    const char* what;
    std::vector<FixtureEntry> older;
    std::vector<FixtureEntry> newer;
    std::vector<std::string> lines;
    uint64_t decoded;
  };
  const std::vector<Case> cases = {
      {"the same stored bytes: decided without decoding",
       {At("a.txt", text, 6), Entry("n.bin", noise)},
       {At("a.txt", text, 6), Entry("n.bin", noise)},
       {},
       0},
      {"the same data at another level", {At("a.txt", text, 1)}, {At("a.txt", text, 9)}, {}, 1},
      {"plain against compressed",
       {Entry("a.txt", text, Form::kPlain)},
       {At("a.txt", text, 9)},
       {},
       1},
      {"other data of the same size is decoded and found",
       {At("a.txt", text, 9)},
       {At("a.txt", other, 9)},
       {"M a.txt"},
       1},
      {"another size: modified without decoding",
       {At("a.txt", text, 9)},
       {At("a.txt", text + "x", 9)},
       {"M a.txt"},
       0},
      {"a case-only rename is a change of the stored name",
       {At("Data\\A.txt", text, 9)},
       {At("data\\a.txt", text, 9)},
       {"M data\\a.txt"},
       0},
      {"'/' and '\\' are one separator",
       {At("data/a.txt", text, 9)},
       {At("data\\a.txt", text, 9)},
       {},
       0},
      {"the last entry of a name counts, in the new package",
       {At("a.txt", text, 9)},
       {At("a.txt", other, 9), At("a.txt", text, 9)},
       {},
       0},
      {"the last entry of a name counts, in the old package",
       {At("a.txt", text, 9), At("A.TXT", other, 9)},
       {At("A.TXT", text, 1)},
       {"M A.TXT"},
       1},
      {"added in the new order, then deleted in the old order",
       {At("d2", "two", 0), Entry("same", noise), At("d1", "one", 0)},
       {At("b", "bee", 0), Entry("same", noise), At("a", "ay", 0)},
       {"A b", "A a", "D d2", "D d1"},
       0},
      {"an empty old package", {}, {At("a", "x", 0), At("b", "y", 0)}, {"A a", "A b"}, 0},
      {"an empty new package", {At("a", "x", 0)}, {}, {"D a"}, 0},
      {"two empty packages", {}, {}, {}, 0},
      {"a damaged old entry is a change, named",
       {pckfix::DamagedEntry("d.bin")},
       {Entry("d.bin", Noise(100, 3), Form::kPlain)},
       {"M d.bin (old damaged)"},
       1},
      {"a damaged new entry whose stream ends early",
       {At("c.txt", text + std::string(100, ' '), 9)},
       {Cut("c.txt", text)},
       {"M c.txt (new damaged)"},
       1},
      {"the same damaged bytes on both sides are the same",
       {pckfix::DamagedEntry("d.bin")},
       {pckfix::DamagedEntry("d.bin")},
       {},
       0},
  };
  for (const Case& c : cases) {
    Write("old.pck", c.older);
    Write("new.pck", c.newer);
    PckArchive older;
    PckArchive newer;
    ASSERT_PCK_OK(older.Open(U16(Path("old.pck"))));
    ASSERT_PCK_OK(newer.Open(U16(Path("new.pck"))));
    PckDiffResult result;
    ASSERT_PCK_OK(PckDiffPackages(&older, &newer, nullptr, &result)) << c.what;
    EXPECT_EQ(c.lines, Lines(older, newer, result)) << c.what;
    EXPECT_EQ(c.decoded, result.decoded) << c.what;
  }
}

// The tool's lines and statuses: 0 the same, 1 differs, 2 trouble; damage named.
TEST_F(DiffTest, ToolListsChangesAndTellsByItsStatus) {
  const std::string text = Text(9000, "text ");
  Write("old.pck", {At("keep.txt", text, 1), At("gone.txt", "old", 0), At("chg.txt", "one", 0),
                    pckfix::DamagedEntry("bad.bin")});
  Write("new.pck", {At("keep.txt", text, 9), At("chg.txt", "two", 0), At("new.txt", "new", 0),
                    Entry("bad.bin", Noise(100, 1), Form::kPlain)});
  RunResult run = Run({"--diff", "old.pck", "new.pck"}, 1);
  EXPECT_EQ((std::vector<std::string>{"M\tchg.txt", "A\tnew.txt", "M\tbad.bin", "D\tgone.txt"}),
            testutil::Lines(run.out));
  EXPECT_NE(std::string::npos, run.err.find("old.pck: bad.bin: zlib error")) << run.err;

  run = Run({"--diff", "old.pck", "old.pck"}, 0);
  EXPECT_EQ("", run.out);
  run = Run({"--diff", "--include", "keep.txt", "old.pck", "new.pck"}, 0);
  EXPECT_EQ("", run.out);
  run = Run({"--diff", "--exclude", "bad.bin", "--exclude", "gone.txt", "old.pck", "new.pck"}, 1);
  EXPECT_EQ((std::vector<std::string>{"M\tchg.txt", "A\tnew.txt"}), testutil::Lines(run.out));

  // Trouble: a package that does not open, a bad command line, a pattern for nothing.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--diff", "old.pck", "missing.pck"},
           {"--diff", "old.pck"},
           {"--diff", "--hash", "old.pck", "new.pck"},
           {"--diff", "--include", "nothing*", "old.pck", "new.pck"},
           {"--diff", "old.pck", "new.pck", "--patch", "old.pck"},
           {"--merge", "new.pck", "--add", ".", "old.pck"},
           {"--merge", "old.pck", "old.pck"},
           {"--merge", "missing.pck", "old.pck"},
           {"--patch", "p.pck", "old.pck"}}) {
    run = Run(args, 2);
    EXPECT_NE("", run.err) << testing::PrintToString(args);
  }
  EXPECT_FALSE(fs::exists(Path("p.pck")));
}

// --json: one object per difference with the sizes, the SHA-256 with --hash (the
// system's, checked against the standard's own examples), and the summary.
TEST_F(DiffTest, JsonLinesWithHashes) {
  const std::string abc = "abc";
  const std::string sha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string sha256Empty =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  PckDigest digest;
  ASSERT_TRUE(PckSha256(reinterpret_cast<const uint8_t*>(abc.data()), abc.size(), &digest));
  EXPECT_EQ(sha256Abc, PckDigestHex(digest));
  ASSERT_TRUE(PckSha256(nullptr, 0, &digest));
  EXPECT_EQ(sha256Empty, PckDigestHex(digest));

  Write("old.pck", {At("m.txt", "old data", 0), At("d.txt", "", 0), At("Case.txt", "same", 0)});
  Write("new.pck", {At("m.txt", abc, 0), At("a.txt", abc, 9), At("case.txt", "same", 0)});
  const RunResult run = Run({"--diff", "--json", "--hash", "old.pck", "new.pck"}, 1);
  const std::vector<std::string> lines = testutil::Lines(run.out, false);
  ASSERT_EQ(5u, lines.size()) << run.out;
  const nlohmann::json modified = nlohmann::json::parse(lines[0]);
  EXPECT_EQ("modified", modified.at("type"));
  EXPECT_EQ("m.txt", modified.at("name"));
  EXPECT_EQ(3, modified.at("size"));
  EXPECT_EQ(8, modified.at("old_size"));
  EXPECT_EQ(sha256Abc, modified.at("sha256"));
  const nlohmann::json added = nlohmann::json::parse(lines[1]);
  EXPECT_EQ("added", added.at("type"));
  EXPECT_EQ(sha256Abc, added.at("sha256"));
  const nlohmann::json renamed = nlohmann::json::parse(lines[2]);
  EXPECT_EQ("case.txt", renamed.at("name"));
  EXPECT_EQ("Case.txt", renamed.at("old_name"));
  EXPECT_EQ(renamed.at("sha256"), renamed.at("old_sha256"));
  const nlohmann::json deleted = nlohmann::json::parse(lines[3]);
  EXPECT_EQ("deleted", deleted.at("type"));
  EXPECT_EQ(sha256Empty, deleted.at("sha256"));
  const nlohmann::json summary = nlohmann::json::parse(lines[4]);
  EXPECT_EQ(1, summary.at("added"));
  EXPECT_EQ(2, summary.at("modified"));
  EXPECT_EQ(1, summary.at("deleted"));
  EXPECT_EQ(0, summary.at("unchanged"));
}

// --ls --json --hash and --test --json --hash give each entry's SHA-256, null for a
// damaged one (named on standard error, status 1).
TEST_F(DiffTest, ListAndTestGiveTheHashOfEachEntry) {
  Write("p.pck", {At("a.txt", "abc", 9), pckfix::DamagedEntry("bad.bin")});
  for (const char* command : {"--ls", "--test"}) {
    const RunResult run = Run({command, "--json", "--hash", "p.pck"}, 1);
    const std::vector<std::string> lines = testutil::Lines(run.out, false);
    ASSERT_EQ(3u, lines.size()) << run.out;
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              nlohmann::json::parse(lines[0]).at("sha256"))
        << command;
    EXPECT_TRUE(nlohmann::json::parse(lines[1]).at("sha256").is_null()) << command;
    EXPECT_NE(std::string::npos, run.err.find("bad.bin")) << command;
  }
  Run({"--ls", "--hash", "p.pck"}, 2);  // --hash belongs to JSON
}

// The round trip: --merge of the patch of OLD to NEW, with the printed deletions,
// onto OLD gives NEW's content, and every entry the patch brought holds NEW's
// stored bytes; a missing package becomes a copy of the patch.
TEST_F(DiffTest, PatchAndDeletionsMergedIntoOldGiveNew) {
  const std::string text = Text(30000, "words and more words ");
  std::vector<FixtureEntry> older = {
      At("same.txt", text, 6),
      At("relevel.txt", text + "r", 1),
      At("dir\\changed.bin", Noise(5000, 1), 0),
      At("gone.txt", "going", 0),
      At("dup.txt", "first", 0),
      At("Case.TXT", "case", 0),
      At("sub\\gone2.txt", Text(4000, "away "), 9),
      At("dup.txt", "second", 0),
  };
  std::vector<FixtureEntry> newer = {
      At("added.txt", Text(7000, "new "), 9),
      At("dup.txt", "other", 0),
      At("same.txt", text, 6),
      At("dir\\changed.bin", Noise(5000, 2), 0),
      At("relevel.txt", text + "r", 9),
      At("case.txt", "case", 0),
      At("dup.txt", "third", 0),
      At("sub\\added2.bin", Noise(20000, 3), 0),
  };
  Write("old.pck", older);
  Write("new.pck", newer);
  RunResult run = Run({"--diff", "old.pck", "new.pck", "--patch", "patch.pck"}, 0);
  std::vector<std::string> deletions;
  std::set<std::string> patched;
  for (const std::string& line : testutil::Lines(run.out)) {
    ASSERT_GT(line.size(), 2u);
    if (line[0] == 'D') {
      deletions.push_back(line.substr(2));
    } else {
      patched.insert(Folded(line.substr(2)));
    }
  }
  EXPECT_EQ((std::vector<std::string>{"gone.txt", "sub\\gone2.txt"}), deletions);
  EXPECT_EQ((std::set<std::string>{"added.txt", "dup.txt", "dir\\changed.bin", "case.txt",
                                   "sub\\added2.bin"}),
            patched);
  // The patch holds exactly those, as NEW stores them, in NEW's order.
  const std::map<std::string, Held> want = Content(Path("new.pck"));
  const std::map<std::string, Held> patch = Content(Path("patch.pck"));
  ASSERT_EQ(patched.size(), patch.size());
  for (const auto& [name, held] : patch) EXPECT_EQ(want.at(name), held) << name;

  fs::copy_file(Path("old.pck"), Path("work.pck"));
  std::vector<std::string> args = {"--merge", "patch.pck"};
  for (const std::string& name : deletions) {
    args.push_back("--delete");
    args.push_back(name);
  }
  args.push_back("work.pck");
  run = Run(args, 0);
  // dup.txt's first entry takes the patch's, its second goes; nothing is encoded.
  EXPECT_EQ(0u, run.out.rfind("replaced 3, added 2, deleted 3, copied ", 0)) << run.out;
  EXPECT_NE(std::string::npos, run.out.find(" bytes, encoded 0 bytes")) << run.out;
  const std::map<std::string, Held> got = Content(Path("work.pck"));
  ASSERT_EQ(want.size(), got.size());
  for (const auto& [name, held] : want) {
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_EQ(held.data, got.at(name).data) << name;
    if (patched.count(name)) {
      EXPECT_EQ(held, got.at(name)) << name << ": the stored bytes and name of NEW";
    }
  }
  run = Run({"--diff", "work.pck", "new.pck"}, 0);
  EXPECT_EQ("", run.out);

  // A missing package becomes the patch's entries, laid out as the patch is.
  run = Run({"--merge", "patch.pck", "copy.pck"}, 0);
  EXPECT_EQ(ReadFile(Path("patch.pck")), ReadFile(Path("copy.pck")));
  // An empty patch changes nothing and makes nothing.
  Run({"--diff", "new.pck", "new.pck", "--patch", "empty.pck"}, 0);
  EXPECT_EQ(292u, fs::file_size(Path("empty.pck")));
  const std::string before = ReadFile(Path("work.pck"));
  Run({"--merge", "empty.pck", "work.pck"}, 0);
  EXPECT_EQ(before, ReadFile(Path("work.pck")));
  Run({"--merge", "empty.pck", "none.pck"}, 1);
  EXPECT_FALSE(fs::exists(Path("none.pck")));
}

// The edit takes another package's entries as they are stored: in the place of the
// entry of their name (a later entry of that name dropped), or appended; the last
// entry of a name of the other package is the one taken.
TEST_F(DiffTest, MergeCopiesStoredBytesInPlace) {
  const std::string text = Text(8000, "merge ");
  Write("pkg.pck",
        {At("a.txt", "a", 0), At("b.txt", text, 1), At("c.txt", "c", 0), At("B.txt", "dup", 0)});
  Write("patch.pck", {At("x.txt", "shadowed", 0), At("B.TXT", text + "!", 9), At("x.txt", "x", 0)});
  PckArchive patch;
  ASSERT_PCK_OK(patch.Open(U16(Path("patch.pck"))));
  PckChanges changes;
  changes.mergeFrom = &patch;
  PckArchive archive;
  PckEditResult result;
  ASSERT_PCK_OK(archive.Edit(U16(Path("pkg.pck")), changes, -1, nullptr, &result));
  EXPECT_EQ(1u, result.replaced);
  EXPECT_EQ(1u, result.added);
  EXPECT_EQ(1u, result.deleted);
  EXPECT_EQ(0u, result.encoded);
  std::vector<std::string> names;
  for (const PckEntry& entry : archive.entries()) names.push_back(NameOf(entry));
  EXPECT_EQ((std::vector<std::string>{"a.txt", "B.TXT", "c.txt", "x.txt"}), names);
  const std::map<std::string, Held> theirs = Content(Path("patch.pck"));
  const std::map<std::string, Held> got = Content(Path("pkg.pck"));
  EXPECT_EQ(theirs.at("b.txt"), got.at("b.txt"));
  EXPECT_EQ(theirs.at("x.txt"), got.at("x.txt"));
  EXPECT_EQ("a", got.at("a.txt").data);

  // Stored bytes of the patch beyond its end: nothing is written, the package stays.
  FixtureEntry beyond = At("far.txt", "far", 0);
  beyond.offset = 1u << 20;
  Write("bad-patch.pck", {At("a.txt", "new a", 0), beyond});
  const std::string before = ReadFile(Path("pkg.pck"));
  const RunResult run = Run({"--merge", "bad-patch.pck", "pkg.pck"}, 1);
  EXPECT_NE(std::string::npos, run.err.find("far.txt")) << run.err;
  EXPECT_EQ(before, ReadFile(Path("pkg.pck")));

  // The object merged from must be another one, and open.
  PckArchive closed;
  changes.mergeFrom = &closed;
  EXPECT_EQ(PckStatus::kFileOpenError,
            archive.Edit(U16(Path("pkg.pck")), changes, -1, nullptr, &result));
}

}  // namespace
