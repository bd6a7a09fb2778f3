// name_match_test.cpp - entry name patterns and the include/exclude selection.
#include "name_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct MatchCase {
  std::u16string pattern;
  std::u16string name;
  bool matches;
};

TEST(NameMatchTest, PatternsMatchTheNamesTheyDescribe) {
  const MatchCase cases[] = {
      // Plain names: the entry itself, or a folder and everything below it.
      {u"a.txt", u"a.txt", true},
      {u"a.txt", u"b.txt", false},
      {u"a.txt", u"a.txt2", false},
      {u"a.txt", u"x\\a.txt", false},  // a plain name starts at the top
      {u"textures", u"textures\\a.dds", true},
      {u"textures", u"textures\\sub\\b.dds", true},
      {u"textures", u"texturesX\\a.dds", false},  // a folder ends at a separator
      {u"textures", u"textures", true},
      {u"textures\\sub", u"textures\\sub\\b.dds", true},
      {u"textures\\sub", u"textures\\subway\\b.dds", false},
      // '/' means '\'; separators at the ends and repeated ones are tidied away.
      {u"textures/sub/b.dds", u"textures\\sub\\b.dds", true},
      {u"textures/", u"textures\\a.dds", true},
      {u"/textures//sub", u"textures\\sub\\b.dds", true},
      // ASCII letters in either case; other letters must be equal.
      {u"TEXTURES/A.DDS", u"textures\\a.dds", true},
      {u"Textures", u"tEXTURES\\a.dds", true},
      {u"\u00C4.txt", u"\u00E4.txt", false},
      {u"数据\\坏.bin", u"数据\\坏.bin", true},
      {u"数据", u"数据\\坏.bin", true},
      {u"数据", u"数\\坏.bin", false},
      // '*' within one level.
      {u"*.txt", u"a.txt", true},
      {u"*.txt", u"dir\\a.txt", false},
      {u"*.TXT", u"a.txt", true},
      {u"dir\\*.txt", u"dir\\a.txt", true},
      {u"dir\\*.txt", u"dir\\sub\\a.txt", false},
      {u"d*r\\a.txt", u"dir\\a.txt", true},
      {u"d*r\\a.txt", u"d\\r\\a.txt", false},  // '*' never crosses a separator
      {u"*", u"anything\\below", true},        // the first level, and all below it
      {u"a*b*c", u"aXXbYYc", true},
      {u"a*b*c", u"aXXbYY", false},
      {u"tex*", u"textures\\a.dds", true},  // a folder that matches takes its contents
      // '**' across levels; "**\" also matches no level at all.
      {u"**.txt", u"a.txt", true},
      {u"**.txt", u"dir\\sub\\a.txt", true},
      {u"**/*.dds", u"a.dds", true},
      {u"**/*.dds", u"x\\y\\a.dds", true},
      {u"**/*.dds", u"x\\y\\a.txt", false},
      {u"a/**/b", u"a\\b", true},
      {u"a/**/b", u"a\\x\\y\\b", true},
      {u"a/**/b", u"a\\x\\yb", false},
      {u"a/**", u"a\\x\\y", true},
      {u"**", u"any\\name", true},
      // '?' one character, never a separator; a surrogate pair is one character.
      {u"?.txt", u"a.txt", true},
      {u"?.txt", u"ab.txt", false},
      {u"a?b", u"a\\b", false},
      {u"?.txt", u"\U0001F600.txt", true},
      {u"??.txt", u"坏坏.txt", true},
      // An empty pattern matches nothing.
      {u"", u"a.txt", false},
      {u"/", u"a.txt", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(c.matches, PckNamePattern(c.pattern).Matches(c.name))
        << "pattern " << testing::PrintToString(std::string(c.pattern.begin(), c.pattern.end()))
        << " name " << testing::PrintToString(std::string(c.name.begin(), c.name.end()));
  }
}

TEST(NameMatchTest, LongNamesMatchAsShortOnes) {
  std::u16string name(300, u'a');
  name += u"\\z.txt";
  EXPECT_TRUE(PckNamePattern(u"a*\\*.txt").Matches(name));
  EXPECT_FALSE(PckNamePattern(u"a*\\*.dds").Matches(name));
}

std::vector<std::u16string> Selected(PckNameSelection* selection,
                                     const std::vector<std::u16string>& names) {
  std::vector<std::u16string> out;
  for (const std::u16string& name : names) {
    if (selection->Selects(name)) out.push_back(name);
  }
  return out;
}

const std::vector<std::u16string> kNames = {
    u"a.txt", u"Textures\\a.dds", u"textures\\b.png", u"textures\\sub\\c.dds", u"sounds\\d.wav",
};

TEST(NameSelectionTest, IncludesAndExcludesChooseTheEntries) {
  struct Case {
    std::vector<std::u16string> includes;
    std::vector<std::u16string> excludes;
    std::vector<std::u16string> selected;
  };
  const Case cases[] = {
      {{}, {}, kNames},
      {{u"textures"}, {}, {u"Textures\\a.dds", u"textures\\b.png", u"textures\\sub\\c.dds"}},
      {{u"textures"}, {u"**.dds"}, {u"textures\\b.png"}},
      {{}, {u"textures/sub"}, {u"a.txt", u"Textures\\a.dds", u"textures\\b.png", u"sounds\\d.wav"}},
      {{u"a.txt", u"sounds/d.wav"}, {}, {u"a.txt", u"sounds\\d.wav"}},
      {{u"**/*.dds", u"a.txt"}, {u"TEXTURES/SUB"}, {u"a.txt", u"Textures\\a.dds"}},
      {{u"*"},
       {u"*.txt"},
       {u"Textures\\a.dds", u"textures\\b.png", u"textures\\sub\\c.dds", u"sounds\\d.wav"}},
  };
  for (const Case& c : cases) {
    PckNameSelection selection;
    for (const auto& p : c.includes) selection.Include(p);
    for (const auto& p : c.excludes) selection.Exclude(p);
    EXPECT_EQ(c.selected, Selected(&selection, kNames));
  }
}

TEST(NameSelectionTest, IncludesThatMatchedNoNameAreNamedInTheirOrder) {
  PckNameSelection selection;
  selection.Include(u"nothing/here");
  selection.Include(u"textures");
  selection.Include(u"*.none");
  selection.Include(u"a.txt");
  selection.Include(u"a.txt");  // the same name twice: both matched
  selection.Include(u"");       // matches nothing
  selection.Exclude(u"a.txt");  // an include whose only name is excluded still matched
  Selected(&selection, kNames);
  EXPECT_EQ((std::vector<std::u16string>{u"nothing/here", u"*.none", u""}),
            selection.UnmatchedIncludes());
}

TEST(NameSelectionTest, AnEmptyListOfNamesTakesNothing) {
  PckNameSelection selection;
  EXPECT_FALSE(selection.HasIncludes());
  selection.TakeOnlyIncluded();
  EXPECT_TRUE(selection.HasIncludes());
  EXPECT_TRUE(Selected(&selection, kNames).empty());
  EXPECT_TRUE(selection.UnmatchedIncludes().empty());
}

TEST(NameSelectionTest, ManyPlainNamesAreLookedUpNotCompared) {
  // 100,000 names of a list against 100,000 entries: a lookup per folder level.
  PckNameSelection selection;
  std::vector<std::u16string> names;
  for (int i = 0; i < 100000; ++i) {
    const std::string text = "dir" + std::to_string(i % 100) + "\\file" + std::to_string(i);
    names.emplace_back(text.begin(), text.end());
    if (i % 2 == 0) selection.Include(names.back());
  }
  selection.Include(u"DIR7\\FILE7");  // an odd one, in the other case
  const std::vector<std::u16string> taken = Selected(&selection, names);
  EXPECT_EQ(50001u, taken.size());
  EXPECT_TRUE(selection.UnmatchedIncludes().empty());
}

// Patterns grouped by their literal beginning give the answers of trying every
// pattern in turn: which names are taken, and which includes matched none.
TEST(NameSelectionTest, GroupedPatternsAnswerAsEachPatternAlone) {
  const std::vector<std::u16string> patterns = {
      u"dir1/*.txt",
      u"DIR1/a?.txt",
      u"dir12/*",
      u"dir1",
      u"d*/x.txt",
      u"*.txt",
      u"**.dds",
      u"dir2/**/c.dds",
      u"dir2/sub*",
      u"Dir2\\Sub\\*.DDS",
      u"di",
      u"dir",
      u"dir1/a.txt/*",
      u"a/**",
      u"a",
      u"?ir1/*.txt",
      u"dir3/*.none",
      u"/dir1//b*.txt",
      u"**/",
      u"数据/*.bin",
      u"数据*",
      u"textures/*/c.*",
      u"",
  };
  const std::vector<std::u16string> names = {
      u"dir1\\a.txt",
      u"dir1\\ab.txt",
      u"Dir1\\b.TXT",
      u"dir12\\x",
      u"dir1\\sub\\x.txt",
      u"dir2\\c.dds",
      u"dir2\\sub\\c.dds",
      u"dir2\\subway",
      u"dir\\x.txt",
      u"x.txt",
      u"a",
      u"a\\b\\c",
      u"ab",
      u"数据\\坏.bin",
      u"数据x",
      u"textures\\q\\c.dds",
      u"dir1\\a.txt\\z",
      u"di",
      u"dir3\\q.txt",
  };
  // Each include alone, then as an exclude behind an include of everything.
  for (size_t split = 0; split <= patterns.size(); split += 5) {
    PckNameSelection grouped;
    PckNameSelection excluded;
    excluded.Include(u"**");
    for (size_t k = 0; k < patterns.size(); ++k) {
      if (k < split) grouped.Include(patterns[k]);
      if (k >= split) excluded.Exclude(patterns[k]);
    }
    std::vector<bool> matched(split, false);
    for (const std::u16string& name : names) {
      bool anyInclude = split == 0;
      for (size_t k = 0; k < split; ++k) {
        if (PckNamePattern(patterns[k]).Matches(name)) matched[k] = anyInclude = true;
      }
      bool anyExclude = false;
      for (size_t k = split; k < patterns.size(); ++k) {
        anyExclude = anyExclude || PckNamePattern(patterns[k]).Matches(name);
      }
      const std::string shown(name.begin(), name.end());
      EXPECT_EQ(anyInclude, grouped.Selects(name)) << shown << " split " << split;
      EXPECT_EQ(!anyExclude, excluded.Selects(name)) << shown << " split " << split;
    }
    std::vector<std::u16string> unmatched;
    for (size_t k = 0; k < split; ++k) {
      if (!matched[k]) unmatched.push_back(patterns[k]);
    }
    EXPECT_EQ(unmatched, grouped.UnmatchedIncludes()) << "split " << split;
  }
}

// Names given as they are: '*' and '?' are characters, separators stay where they
// are, ASCII letters in either case; a folder's name takes what lies below it.
TEST(NameSelectionTest, NamesHoldNoWildcards) {
  PckNameSelection selection;
  selection.IncludeName(u"a*", u"612a");
  selection.IncludeName(u"Q?/x");
  selection.IncludeName(u"none", u"6e6f6e65");
  selection.IncludeName(u"");
  selection.ExcludeName(u"a*\\skip");
  const std::vector<std::u16string> names = {u"a*",    u"ab",    u"a*\\in",  u"a*\\skip",
                                             u"q?\\x", u"qz\\x", u"Q?\\X\\y"};
  EXPECT_EQ((std::vector<std::u16string>{u"a*", u"a*\\in", u"q?\\x", u"Q?\\X\\y"}),
            Selected(&selection, names));
  EXPECT_EQ((std::vector<std::u16string>{u"6e6f6e65", u""}), selection.UnmatchedIncludes());
}

}  // namespace
