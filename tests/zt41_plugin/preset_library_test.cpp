// The merged preset list, its cache, search and tags; file operations and
// overlay edits, on a temporary preset folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.hpp"
#include "zt41_plugin/library/factory.hpp"
#include "zt41_plugin/library/library.hpp"
#include "zt41_plugin/library/text.hpp"

namespace {

using namespace zt41_plugin::library;
using zt41_plugin_test::slurp;
using zt41_plugin_test::spit;
using zt41_plugin_test::TempDir;

// Keeps the order of the listing, so comparing the result with a list of names checks order as
// well as content.
std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.sound.name);
  return out;
}

// Compares the exact bytes, unlike the library's own lookup, which ignores case; tests can thus
// tell "felt bass" from "Felt Bass". The pointer goes into the vector passed in: on a temporary it
// is good only until the end of the statement.
const Entry* named(const std::vector<Entry>& entries, std::string_view name) {
  for (const auto& e : entries)
    if (e.sound.name == name) return &e;
  return nullptr;
}

// The name goes between the quotes unescaped, so it must hold no quote or backslash. The extra
// text becomes further top-level TOML lines and brings its own newlines.
std::string preset(std::string_view name, std::string_view extra = "") {
  return "name = \"" + std::string(name) + "\"\n" + std::string(extra);
}

// A folder that does not exist is no problem: the list is then the 19 factory presets alone.
TEST(Listing, NoFolderGivesTheFactorySorted) {
  TempDir dir;
  Library lib(dir / "missing");
  const auto [entries, problems] = lib.entries();
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(entries.size(), 19u);
  const auto n = names(entries);
  // Order is checked on case-folded names; a plain byte comparison would put every capital before
  // the small letters.
  EXPECT_TRUE(std::is_sorted(n.begin(), n.end(), [](const std::string& a, const std::string& b) {
    return lower(a) < lower(b);
  }));
  EXPECT_LT(std::find(n.begin(), n.end(), "Brass Choir"), std::find(n.begin(), n.end(), "Bright Xylo"));
  EXPECT_LT(std::find(n.begin(), n.end(), "Warp Field"), std::find(n.begin(), n.end(), "White Lotus"));
  for (const auto& e : entries) EXPECT_EQ(e.kind, FACTORY_KIND);
}

TEST(Listing, CacheHitReadsNothingAndAnyChangeRereads) {
  TempDir dir;
  Library lib(dir.path());
  spit(dir / "mine.toml", preset("Mine"));
  ASSERT_NE(named(lib.entries().first, "Mine"), nullptr);

  // Same size and modification time: the cached list stands, the file is not read.
  const auto when = std::filesystem::last_write_time(dir / "mine.toml");
  // Mine and Nope have four letters each, so the file keeps its size, and setting the time back
  // removes the other sign of the rewrite.
  spit(dir / "mine.toml", preset("Nope"));
  std::filesystem::last_write_time(dir / "mine.toml", when);
  const auto again = lib.entries();
  EXPECT_NE(named(again.first, "Mine"), nullptr);
  EXPECT_EQ(named(again.first, "Nope"), nullptr);

  // A file that is not a preset counts as a change.
  spit(dir / "notes.txt", "x");
  // The new file forces a full reread, which now also finds the rewrite of mine.toml that the
  // cached list had hidden.
  EXPECT_NE(named(lib.entries().first, "Nope"), nullptr);
}

// Runs each case in a folder of its own. Names are compared with case, so listing "felt bass"
// while "Felt Bass" is absent shows that the file took the factory preset's place. A preset
// accepts its format as the number 1 or the text "1"; 2 is refused with a problem.
TEST(Listing, Scenarios) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> listed;      // names that must be listed
    std::vector<std::string> absent;      // names that must not be
    // Only a part of each message is given, since the rest may be the TOML parser's wording, as
    // for d.toml. The order follows the file names.
    std::vector<std::string> problems;    // substrings, one per problem, in order
  } cases[] = {
      {"extensions and the overlay's stem",
       {{"a.TOML", preset("Upper")}, {"Factory.toml", preset("Stem")}, {"b.toml.tmp", preset("Tmp")}},
       {},
       {"Upper", "Stem", "Tmp"},
       {}},
      {"formats",
       {{"a.toml", "format = 2\n" + preset("Two")}, {"b.toml", "format = \"1\"\n" + preset("Text")}},
       {"Text"},
       {"Two"},
       {"a.toml: format 2"}},
      {"a name in other case replaces",
       {{"felt bass.toml", preset("felt bass")}},
       {"felt bass"},
       {"Felt Bass"},
       {}},
      {"a dangling replaces",
       {{"x.toml", preset("Own", "replaces = \"Nothing\"\n")}},
       {"Own", "Felt Bass"},
       {},
       {}},
      {"second preset by case",
       {{"a.toml", preset("Dup")}, {"b.toml", preset("DUP")}},
       {"Dup"},
       {"DUP"},
       {"b.toml: a second preset DUP"}},
      {"device name and bad files",
       {{"c.toml", preset("con")}, {"d.toml", "name = ["}, {"e.toml", preset("E", "tags = 1\n")}},
       {},
       {"con", "E"},
       {"c.toml: \"con\": con is a name Windows keeps for a device", "d.toml: ", "e.toml: E: `tags` is a list"}},
      // A value running into a quote before text beyond ASCII (found by
      // fuzzing) is a problem of its file, never undefined behaviour.
      {"text beyond ASCII",
       {{"f.toml", "g=-\"\xd0\x96"}, {"g.toml", preset("\xd0\x96\xd0\xb0\xd1\x80-\xd0\xbf\xd1\x82\xd0\xb8\xd1\x86\xd0\xb0")}},
       {"\xd0\x96\xd0\xb0\xd1\x80-\xd0\xbf\xd1\x82\xd0\xb8\xd1\x86\xd0\xb0"},
       {},
       {"f.toml: "}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [file, text] : c.files) spit(dir / file, text);
    // The binding copies the returned pair, so the lists stay valid after the temporary Library is
    // gone.
    const auto [entries, problems] = Library(dir.path()).entries();
    for (const auto& n : c.listed) EXPECT_NE(named(entries, n), nullptr) << c.what << ": " << n;
    for (const auto& n : c.absent) EXPECT_EQ(named(entries, n), nullptr) << c.what << ": " << n;
    // Must be fatal: the loop below uses the same index for both lists.
    ASSERT_EQ(problems.size(), c.problems.size()) << c.what;
    for (std::size_t k = 0; k < problems.size(); ++k)
      EXPECT_NE(problems[k].find(c.problems[k]), std::string::npos) << c.what << ": " << problems[k];
  }
}

// The kind of an entry depends on whether its file stands in for a factory preset, either by a
// `replaces` key or by having the same name in any case.
TEST(Listing, KindsAndReplacement) {
  TempDir dir;
  // There is no `replaces` key here. The name alone links the file to the factory preset, and the
  // entry then reports the factory's spelling, Felt Bass, as what it replaces.
  spit(dir / "felt.toml", preset("felt bass"));
  spit(dir / "own.toml", preset("Own", "favorite = true\n"));
  // Named like one factory preset, standing in for another.
  spit(dir / "xylo.toml", preset("Tight Hat", "replaces = \"bright xylo\"\n"));
  const auto [entries, problems] = Library(dir.path()).entries();
  EXPECT_TRUE(problems.empty());

  const Entry* felt = named(entries, "felt bass");
  ASSERT_NE(felt, nullptr);
  EXPECT_EQ(felt->kind, EDITED_KIND);
  EXPECT_EQ(felt->replaces, "Felt Bass");
  EXPECT_EQ(named(entries, "Felt Bass"), nullptr);

  const Entry* own = named(entries, "Own");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->kind, YOURS_KIND);
  EXPECT_FALSE(own->replaces.has_value());
  EXPECT_TRUE(own->favorite);

  EXPECT_EQ(named(entries, "Bright Xylo"), nullptr);
  // An explicit `replaces` wins over the name: the file takes the place of Bright Xylo, so the
  // factory's Tight Hat stays and two entries share one name.
  const auto hats = std::count_if(entries.begin(), entries.end(),
                                  [](const Entry& e) { return e.sound.name == "Tight Hat"; });
  EXPECT_EQ(hats, 2);
  // Of two entries with equal names the factory one is listed first, and a lookup by name gives
  // that one too.
  const auto first = std::find_if(entries.begin(), entries.end(),
                                  [](const Entry& e) { return e.sound.name == "Tight Hat"; });
  EXPECT_EQ(first->kind, FACTORY_KIND);
  EXPECT_EQ(Library(dir.path()).find("tight hat")->kind, FACTORY_KIND);
}

// Opening a FIFO for reading normally blocks until someone writes to it, so a listing that simply
// opened whatever ends in .toml would never return. One FIFO takes the place of a preset and one
// that of the overlay, because the two are reported in different words.
TEST(Listing, FifoIsAProblemNotAHang) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.toml").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir / "factory.toml").c_str(), 0644), 0);
  const auto [entries, problems] = Library(dir.path()).entries();
  // Neither FIFO costs a factory preset: an overlay that cannot be read is left out and the 19 are
  // listed as if it were not there.
  EXPECT_EQ(entries.size(), 19u);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("factory.toml cannot be read (not a regular file): left as it is"), std::string::npos)
      << problems[0];
  EXPECT_NE(problems[1].find("pipe.toml: not a regular file"), std::string::npos) << problems[1];
}

// The overlay changes how factory presets are listed without copying them. Its keys match names in
// any case, and a setting of the wrong type is passed over without a problem being reported.
TEST(Overlay, AppliesInListing) {
  TempDir dir;
  // Covers one entry that hides, one with an empty tag list, one whose tags are all numbers, one
  // that is no table at all, and one that mixes good and wrong types.
  spit(dir / "factory.toml", R"(format = 1
other = "kept"
[presets]
"tight hat" = { hidden = true }
"Loose Hat" = { tags = [] }
"Felt Bass" = { tags = [1, 2], favorite = true }
"Wide Crash" = 7
"Swarm Riser" = { tags = ["a", 3, "b"], hidden = "yes" }
)");
  const auto [entries, problems] = Library(dir.path()).entries();
  EXPECT_TRUE(problems.empty());
  // The key is written "tight hat", yet it hides Tight Hat.
  EXPECT_EQ(named(entries, "Tight Hat"), nullptr);
  EXPECT_TRUE(named(entries, "Loose Hat")->sound.tags.empty());
  // A tag list that holds only numbers still replaces the factory tags. Both items of [1, 2] are
  // dropped, which leaves an empty list rather than the original tags.
  EXPECT_TRUE(named(entries, "Felt Bass")->sound.tags.empty());
  EXPECT_TRUE(named(entries, "Felt Bass")->favorite);
  // Only the strings are kept, in their order: ["a", 3, "b"] gives a and b. That the preset is
  // listed at all shows that hidden = "yes", being text and not a boolean, hides nothing.
  EXPECT_EQ(named(entries, "Swarm Riser")->sound.tags, (std::vector<std::string>{"a", "b"}));
  // The 7 is not a table, so the entry is skipped and the factory tags stand.
  EXPECT_FALSE(named(entries, "Wide Crash")->sound.tags.empty());
}

// An overlay that cannot be understood is refused whole, and every edit tried here fails with that
// same message before anything is written or deleted. Rewriting it would lose what the user or a
// newer format put there. The format must be the integer 1: both "1" and 1.0 are refused, although
// a preset file may say "1".
TEST(Overlay, RefusedFilesAndEveryEditLeavesThemAsTheyAre) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"format = 2\n", "a format this does not know"},
      {"format = \"1\"\n", "a format this does not know"},
      {"format = 1.0\n", "a format this does not know"},
      {"presets = 3\n", "`presets` is not a table"},
      {"presets = [\n", ""},
      {"name = \"\xff\"\n", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Own replaces a factory preset, so removing or reverting it concerns the overlay as well as
    // a.toml. Checking later that a.toml still exists proves that the overlay is read before the
    // file is deleted.
    spit(dir / "a.toml", preset("Own", "replaces = \"Felt Bass\"\n"));
    spit(dir / "factory.toml", c.text);
    Library lib(dir.path());
    const auto message = lib.overlay_table();
    ASSERT_FALSE(message.has_value()) << c.text;
    const std::string head = (dir / "factory.toml").string() + " cannot be read (";
    EXPECT_TRUE(message.error().starts_with(head)) << message.error();
    EXPECT_TRUE(message.error().ends_with("): left as it is")) << message.error();
    EXPECT_NE(message.error().find(c.reason), std::string::npos) << message.error();
    // The overlay's problem comes first in the listing's problems.
    EXPECT_EQ(lib.entries().second.front(), message.error());

    EXPECT_EQ(lib.favorite("Tight Hat", true).error(), message.error());
    EXPECT_EQ(lib.tag("Tight Hat", {"x"}).error(), message.error());
    EXPECT_EQ(lib.remove("Own").error(), message.error());
    EXPECT_EQ(lib.revert("Own").error(), message.error());
    EXPECT_EQ(lib.restore().error(), message.error());
    EXPECT_EQ(slurp(dir / "factory.toml"), c.text);
    EXPECT_TRUE(std::filesystem::exists(dir / "a.toml"));
  }
}

// Follows one overlay file through a series of edits; each step starts from what the one before
// left, so the order matters.
TEST(Overlay, EditsOfFactoryPresets) {
  TempDir dir;
  Library lib(dir.path());
  const auto overlay = dir / "factory.toml";

  // No file: restore and a no-op edit write nothing.
  EXPECT_TRUE(lib.restore()->empty());
  // Felt Bass is no favourite to begin with, so there is nothing to record and no file is made.
  EXPECT_TRUE(lib.favorite("Felt Bass", false).has_value());
  EXPECT_FALSE(std::filesystem::exists(overlay));

  ASSERT_TRUE(lib.favorite("felt bass", true).has_value());
  // The call said "felt bass", but a new key takes the factory's spelling.
  EXPECT_EQ(slurp(overlay), "format = 1\n\n[presets]\n\n[presets.\"Felt Bass\"]\nfavorite = true\n");
  EXPECT_TRUE(lib.find("Felt Bass")->favorite);
  ASSERT_TRUE(lib.favorite("Felt Bass", false).has_value());
  // Going back to the default removes the key, and the entry left empty goes with it; only the
  // format and the empty `presets` table remain.
  EXPECT_EQ(slurp(overlay), "format = 1\n\n[presets]\n");

  // An empty tag list is a setting of its own, not the absence of one: it overrides the factory
  // tags.
  ASSERT_TRUE(lib.tag("Tight Hat", {}).has_value());
  EXPECT_TRUE(lib.find("Tight Hat")->sound.tags.empty());

  // A hand-written key in other case is the one edited; foreign keys survive.
  spit(overlay, "format = 1\nmine = [1, 2]\n[presets.\"tight HAT\"]\nnote = \"x\"\n");
  ASSERT_TRUE(lib.favorite("Tight Hat", true).has_value());
  const auto doc = lib.overlay_table();
  ASSERT_TRUE(doc.has_value());
  const toml::table& presets = *doc->get_as<toml::table>("presets");
  // A size of one proves that the existing "tight HAT" entry was edited and no second "Tight Hat"
  // was added beside it.
  EXPECT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets["tight HAT"]["favorite"].value<bool>(), true);
  EXPECT_EQ(presets["tight HAT"]["note"].value<std::string>(), "x");
  EXPECT_TRUE(doc->contains("mine"));

  // Remove, then restore.
  ASSERT_TRUE(lib.remove("Loose Hat").has_value());
  // Removing a factory preset only hides it, as there is no file to delete. Restore undoes this
  // and returns the names it brought back.
  EXPECT_EQ(lib.find("Loose Hat"), std::nullopt);
  EXPECT_EQ(lib.restore().value(), std::vector<std::string>{"Loose Hat"});
  EXPECT_TRUE(lib.find("Loose Hat").has_value());
  const std::string before = slurp(overlay);
  // With nothing hidden, a second restore returns no names and leaves the text as it was.
  EXPECT_TRUE(lib.restore()->empty());
  EXPECT_EQ(slurp(overlay), before);
}

// Walks an edited copy of a factory preset through its life: saving makes the file, removing
// deletes it and hides the original, and restoring or reverting brings the original back.
TEST(Overlay, EditedCopiesRemoveRevertAndMark) {
  TempDir dir;
  Library lib(dir.path());
  // The spaces around the name are trimmed before it is matched and used for the file. No tags are
  // passed, so the copy takes over the factory preset's own, here bass.
  const auto saved = lib.save_with_curve("  Felt Bass ", {{"cutoff", 1}}, std::nullopt,
                                         Curve::hi({-1, -2, -3, -4}));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->kind, EDITED_KIND);
  EXPECT_EQ(saved->replaces, "Felt Bass");
  EXPECT_EQ(saved->sound.tags, std::vector<std::string>{"bass"});
  EXPECT_EQ(saved->file, dir / "Felt Bass.toml");

  // Marking a preset with a file of its own rewrites that file.
  ASSERT_TRUE(lib.favorite("Felt Bass", true).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "factory.toml"));
  EXPECT_TRUE(lib.find("Felt Bass")->favorite);

  // Revert needs an edited copy. An untouched factory preset and an unknown name get different
  // errors.
  EXPECT_EQ(lib.revert("Tight Hat").error(), "Tight Hat is not a factory preset edited");
  EXPECT_EQ(lib.revert("nothing").error(), "No preset nothing");

  // Deleting the copy alone would make the factory preset show up again under the same name, so
  // remove also hides it. That is why the lookup finds nothing and restore has a name to return.
  ASSERT_TRUE(lib.remove("felt bass").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "Felt Bass.toml"));
  EXPECT_EQ(lib.find("Felt Bass"), std::nullopt);
  EXPECT_EQ(lib.restore().value(), std::vector<std::string>{"Felt Bass"});
  EXPECT_EQ(lib.find("Felt Bass")->kind, FACTORY_KIND);

  // The renamed copy still replaces Felt Bass, so removing it hides that original, and the restore
  // after it is needed before Felt Bass can be saved anew.
  ASSERT_TRUE(lib.rename("Felt Bass", "Felt Bass 2").has_value());
  EXPECT_TRUE(lib.remove("Felt Bass 2").has_value());
  ASSERT_TRUE(lib.restore().has_value());
  ASSERT_TRUE(lib.save_with_curve("Felt Bass", {}, std::nullopt, Curve::none()).has_value());
  ASSERT_TRUE(lib.remove("Felt Bass").has_value());  // hidden, copy gone
  // Puts a copy back by hand while the overlay still hides the original. Revert must delete the
  // file and also lift the hiding; with the first alone, the lookup below would find no Felt Bass
  // at all.
  spit(dir / "Felt Bass.toml", preset("Felt Bass"));
  EXPECT_EQ(lib.revert("Felt Bass").value(), "Felt Bass");
  EXPECT_FALSE(std::filesystem::exists(dir / "Felt Bass.toml"));
  EXPECT_EQ(lib.find("Felt Bass")->kind, FACTORY_KIND);
}

// The drawer marks from its listing, which may be seconds old: the mark goes
// onto what the file holds now, and a file gone meanwhile stays gone.
TEST(Operations, MarkingRereadsTheFileAndNeverBringsOneBack) {
  TempDir dir;
  Library lib(dir.path());
  spit(dir / "mine.toml", preset("Mine", "description = \"old\"\n"));
  // Copied out of the temporary listing on purpose: it plays the stale entry that the drawer still
  // holds.
  const Entry listed = *named(lib.entries().first, "Mine");
  // Another instance saves over it.
  spit(dir / "mine.toml", preset("Mine", "description = \"newer\"\ntags = [\"kept\"]\n"));
  // No tags are passed, so only the favourite changes; the tags and the description come from the
  // file as it is now, not from the old entry.
  ASSERT_TRUE(lib.mark(listed, std::nullopt, true).has_value());
  const auto marked = lib.find("Mine");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->sound.description, "newer");
  EXPECT_EQ(marked->sound.tags, std::vector<std::string>{"kept"});
  EXPECT_TRUE(marked->favorite);

  // Renamed elsewhere, then deleted elsewhere: nothing is written.
  std::filesystem::rename(dir / "mine.toml", dir / "moved.toml");
  // The mark goes by the entry's file, not by its name. With mine.toml gone it reports success and
  // writes nothing, even though moved.toml still holds a preset called Mine.
  ASSERT_TRUE(lib.mark(listed, std::vector<std::string>{"x"}, false).has_value());
  std::filesystem::remove(dir / "moved.toml");
  ASSERT_TRUE(lib.mark(listed, std::nullopt, false).has_value());
  EXPECT_EQ(lib.users(), std::vector<std::filesystem::path>{dir / ".lock"}) << "only the folder's lock";
  EXPECT_EQ(lib.find("Mine"), std::nullopt);

  // A file damaged since is reported and left as it is.
  spit(dir / "mine.toml", "name = = \n");
  const auto damaged = lib.mark(listed, std::nullopt, true);
  ASSERT_FALSE(damaged);
  // Searching backwards from position 0 can only match at the start, so this checks that the
  // message begins with the path.
  EXPECT_EQ(damaged.error().rfind((dir / "mine.toml").string() + ": ", 0), 0u) << damaged.error();
  EXPECT_EQ(slurp(dir / "mine.toml"), "name = = \n");
}

TEST(Operations, SaveAndRename) {
  TempDir dir;
  Library lib(dir.path());
  // This name would need factory.toml, the file that holds the overlay.
  EXPECT_EQ(lib.save_with_curve("factory", {}, std::nullopt, Curve::none()).error(),
            "factory is the library's own file");

  ASSERT_TRUE(lib.save_with_curve("Mine", {{"volume", 10}}, std::vector<std::string>{"a"},
                                  Curve::hi({-1, -2, -3, -4}))
                  .has_value());
  ASSERT_TRUE(lib.favorite("Mine", true).has_value());
  // A save at LO over a preset with a HI curve writes only the LO one; other
  // case renames the file and keeps tags and favourite.
  const auto lo = lib.save_with_curve("MINE", {{"volume", 9}}, std::nullopt, Curve::lo({-5, -6, -7, -8}));
  ASSERT_TRUE(lo.has_value()) << lo.error();
  EXPECT_EQ(lo->file, dir / "MINE.toml");
  EXPECT_FALSE(std::filesystem::exists(dir / "Mine.toml"));
  EXPECT_EQ(lo->sound.tags, std::vector<std::string>{"a"});
  EXPECT_TRUE(lo->favorite);
  EXPECT_FALSE(lo->sound.drive_curve.has_value());
  EXPECT_EQ(lo->sound.drive_curve_lo, (DriveCurve{-5, -6, -7, -8}));

  EXPECT_EQ(lib.rename("nothing", "X").error(), "No preset nothing");
  // The factory's names count as taken too, though no file in the folder bears them.
  EXPECT_EQ(lib.rename("MINE", "Tight Hat").error(), "There is already a preset Tight Hat");
  EXPECT_EQ(lib.rename("MINE", "a/b").error(), "A name is 1 to 64 characters, without / \\ : * ? \" < > |");
  // A change of case alone does not clash with the preset's own name, and the file follows the new
  // spelling.
  const auto renamed = lib.rename("MINE", "mine");
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ(renamed->file, dir / "mine.toml");

  // A factory preset renamed becomes an edited copy under the new name.
  const auto felt = lib.rename("Felt Bass", "Felt Bass 2");
  ASSERT_TRUE(felt.has_value()) << felt.error();
  EXPECT_EQ(felt->replaces, "Felt Bass");
  // Relies on Felt Bass being first in the built-in table. The listing is sorted by name and
  // starts with another preset.
  EXPECT_EQ(felt->sound.drive_curve, factory()[0].drive_curve);
  EXPECT_EQ(lib.find("Felt Bass"), std::nullopt);

  // A folder taking the name: a new preset is refused, a rename keeps the old file.
  std::filesystem::create_directory(dir / "Busy.toml");
  // The folder on disk is Busy.toml; the message shows the path the save asked for, busy.toml. The
  // two clash although they differ in case.
  EXPECT_EQ(lib.save_with_curve("busy", {}, std::nullopt, Curve::none()).error(),
            "There is already a file " + (dir / "busy.toml").string());
  // The rename still succeeds: the new name is written into mine.toml, so from here on the name
  // inside and the file's name differ.
  const auto kept = lib.rename("mine", "BUSY");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->file, dir / "mine.toml");
  EXPECT_EQ(kept->sound.name, "BUSY");
}

// A rename or save whose write fails after the checks leaves the folder as it
// was: no file of the new name holding the old text.
TEST(Operations, ARenameOrSaveWhoseWriteFailsLeavesTheFolderAsItWas) {
  TempDir dir;
  Library lib(dir.path());
  // The description alone is 20000 characters, well past the 4096 bytes the child may write to a
  // file.
  const std::string big = preset("Big", "description = \"" + std::string(20000, 'x') + "\"\n");
  spit(dir / "Big.toml", big);
  // In a child whose file size limit the text exceeds: the writes fail.
  const pid_t pid = ::fork();
  // The limit applies to a whole process, so a child takes it and the test itself stays free to
  // write. The child leaves through _exit, which runs no destructors, so its copies of the folder
  // and library objects are not torn down while the parent still needs the folder.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past this size returns an error instead of ending the process,
    // so the library's own error handling gets to run.
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto renamed = lib.rename("Big", "Bigger");
    const auto saved = lib.save_with_curve("BIG", {{"volume", 1}}, std::nullopt, Curve::none());
    ::_exit(!renamed && !saved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit status 0 means that both the rename and the save reported an error; a crash or a success
  // of either fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The exact list shows that neither Bigger.toml nor a file under the other spelling was left
  // behind.
  EXPECT_EQ(lib.users(), (std::vector<std::filesystem::path>{dir / ".lock", dir / "Big.toml"}));
  EXPECT_EQ(slurp(dir / "Big.toml"), big);
}

// `place` only decides where a preset goes; the write moves it there whole,
// and never over a file that appeared after the check.
TEST(Operations, APresetMovesWithItsWriteAndNeverOverAFileTakenAfterTheCheck) {
  TempDir dir;
  Library lib(dir.path());
  const auto sound = [](std::string name) {
    Sound s;
    s.name = std::move(name);
    return s;
  };
  spit(dir / "old.toml", preset("Old"));
  // The second argument is the preset's current file. It need not exist: the answer is simply
  // where the name belongs.
  EXPECT_EQ(lib.place("New", dir / "gone.toml").value(), dir / "New.toml");
  // The preset's own file does not stand in its own way, so a mere change of case gets the new
  // spelling.
  EXPECT_EQ(lib.place("Old", dir / "old.toml").value(), dir / "Old.toml");
  EXPECT_TRUE(std::filesystem::exists(dir / "old.toml")) << "nothing moves before the write";
  ASSERT_TRUE(lib.write_placed(dir / "Old.toml", dir / "old.toml", sound("Old"), true, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir / "old.toml"));
  EXPECT_TRUE(lib.find("Old")->favorite);
  // A file already in the right place stays there.
  EXPECT_EQ(lib.place("Old", dir / "Old.toml").value(), dir / "Old.toml");
  // The current file gone meanwhile: the write creates the preset's file.
  ASSERT_TRUE(lib.write_placed(dir / "New.toml", dir / "gone.toml", sound("New"), false, std::nullopt));
  EXPECT_EQ(lib.find("New")->file, dir / "New.toml");

  // A target that exists although the check found it free (another instance
  // wrote it in between; here the exception hides it): it is never replaced,
  // and the new text stays in the current file.
  std::filesystem::create_directory(dir / "sub");
  spit(dir / "sub" / "Taken.toml", preset("Mover"));
  spit(dir / "Taken.toml", preset("Taken"));
  // The current file in `sub` has the same file name as the one in the way, so the check takes
  // that one for the preset's own and calls the place free.
  EXPECT_EQ(lib.place("Taken", dir / "sub" / "Taken.toml").value(), dir / "Taken.toml");
  // Success means that the text was stored, not that the file moved: a caller cannot take the
  // target for the final place.
  ASSERT_TRUE(lib.write_placed(dir / "Taken.toml", dir / "sub" / "Taken.toml", sound("Moved"), false,
                               std::nullopt));
  EXPECT_EQ(slurp(dir / "Taken.toml"), preset("Taken"));
  EXPECT_NE(slurp(dir / "sub" / "Taken.toml").find("Moved"), std::string::npos);

  // Not free by case: the current file stays.
  spit(dir / "other.toml", preset("Other"));
  // OLD.toml would differ from the existing Old.toml only by case. That counts as taken even where
  // the file system could hold both.
  EXPECT_EQ(lib.place("OLD", dir / "other.toml").value(), dir / "other.toml");

  // The three arguments are the folder, the wanted path and a file to disregard. OTHER.TOML is
  // taken because of other.toml, and free once other.toml is the one disregarded; a missing folder
  // holds nothing that could clash.
  EXPECT_TRUE(Library::free(dir.path(), dir / "x.toml", std::nullopt));
  EXPECT_FALSE(Library::free(dir.path(), dir / "OTHER.TOML", std::nullopt));
  EXPECT_TRUE(Library::free(dir.path(), dir / "OTHER.TOML", dir / "other.toml"));
  EXPECT_TRUE(Library::free(dir / "missing", dir / "x.toml", std::nullopt));
  EXPECT_FALSE(Library::free(dir.path(), dir.path() / "", std::nullopt));
}

// What a writer killed between writing its temporary and renaming it leaves
// (a whole preset text under a hidden name, no lock on it) goes at the next
// change of the folder once it is a minute old, whichever operation makes it.
TEST(Operations, EveryChangeOfTheFolderRemovesAKilledWritersLeftover) {
  // The child ends at once and is waited for, so its process id belongs to a writer that has
  // ended. The leftover's name carries that id.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string leftover = ".writing.toml." + std::to_string(gone) + "-0.tmp";
  struct Case {
    const char* what;
    std::function<bool(const Library&)> change;
  };
  const Case cases[] = {
      {"save", [](const Library& l) { return l.save_with_curve("New", {}, std::nullopt, Curve::none()).has_value(); }},
      {"rename", [](const Library& l) { return l.rename("Mine", "Yours").has_value(); }},
      {"tag", [](const Library& l) { return l.tag("Mine", {"a"}).has_value(); }},
      {"favourite of a factory preset", [](const Library& l) { return l.favorite("Felt Bass", true).has_value(); }},
      {"delete", [](const Library& l) { return l.delete_(*l.find("Mine")->file).has_value(); }},
  };
  // Every operation needs a new folder and a new leftover, since the first change would already
  // have cleaned up for the rest.
  for (const Case& c : cases) {
    TempDir dir;
    Library lib(dir.path());
    spit(dir / "Mine.toml", preset("Mine"));
    spit(dir / leftover, preset("Mine", "tags = [\"lost\"]\n"));
    // 61 seconds is just past the minute; a younger file could still belong to a write in
    // progress.
    std::filesystem::last_write_time(dir / leftover,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(61));
    ASSERT_TRUE(lib.find("Mine").has_value()) << c.what;
    ASSERT_TRUE(c.change(lib)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / leftover)) << c.what;
  }
}

// A delete that fails must still drop the cached list, because the failure means that the folder
// is not what the list says.
TEST(Operations, DeleteForgetsOnFailure) {
  TempDir dir;
  Library lib(dir.path());
  spit(dir / "a.toml", preset("A"));
  EXPECT_TRUE(lib.find("A").has_value());
  const auto when = std::filesystem::last_write_time(dir / "a.toml");
  // A and B have the same length and the time is set back, so the cache alone would go on
  // answering A. Finding B below proves that the failed delete caused a reread.
  spit(dir / "a.toml", preset("B"));
  std::filesystem::last_write_time(dir / "a.toml", when);
  EXPECT_EQ(lib.delete_(dir / "none.toml").error(), (dir / "none.toml").string() + ": No such file or directory");
  EXPECT_TRUE(lib.find("B").has_value());
}

TEST(Search, MatchingAndTags) {
  TempDir dir;
  spit(dir / "a.toml", preset("Mine", "favorite = true\ntags = [\"BASS\", \"zz\"]\n"));
  const auto entries = Library(dir.path()).entries().first;
  // The query is split at blanks and every word must match, in any case. Mine has the tag BASS but
  // nothing with felt, so it drops out.
  EXPECT_EQ(names(matching(entries, "  felt \t BASS ", {}, false, false)), std::vector<std::string>{"Felt Bass"});
  const auto bass = matching(entries, "", {"BASS"}, false, false);
  EXPECT_GT(bass.size(), 3u);
  for (const auto& e : bass)
    EXPECT_TRUE(std::any_of(e.sound.tags.begin(), e.sound.tags.end(), [](const auto& t) { return same(t, "bass"); }));
  // Mine is both the only favourite and the only preset of the user's own, so either flag by
  // itself leaves just that one.
  EXPECT_EQ(names(matching(entries, "", {}, true, false)), std::vector<std::string>{"Mine"});
  EXPECT_EQ(names(matching(entries, "", {}, false, true)), std::vector<std::string>{"Mine"});
  // Several tags narrow the result: a preset must carry all of them, and none here is both bass
  // and drums.
  EXPECT_TRUE(matching(entries, "", {"bass", "drums"}, false, false).empty());
  EXPECT_EQ(matching(entries, "", {}, false, false).size(), entries.size());
  // Search covers the description and tags too.
  EXPECT_EQ(names(matching(entries, "xylophone", {}, false, false)), std::vector<std::string>{"Bright Xylo"});

  std::vector<Entry> tagged(3);
  tagged[0].sound.tags = {"drums", "bass"};
  tagged[1].sound.tags = {"Bass", "fx"};
  tagged[2].sound.tags = {"Drums"};
  // Five tags become three: bass and Bass count as one, as do drums and Drums.
  EXPECT_EQ(tags_of(tagged), (std::vector<std::string>{"bass", "drums", "fx"}));
}

} // namespace
