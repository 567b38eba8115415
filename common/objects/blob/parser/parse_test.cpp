/*
 * Runs package reading against real files in temporary directories and checks the BLOB, or the
 * exact error, that comes back. Most tests write a description file and an object, then go through
 * from_path on a runtime shared by the suite. The test of refused description files mostly calls
 * read_zelk_file directly, on a thread of its own, so that a stuck read can be noticed and
 * released. Later tests cover how object paths resolve, which bindings survive, and how a BLOB
 * changes when its package breaks and is repaired. Error texts are compared in full, so rewording
 * a message in the parser fails here.
 */
#include "common/objects/blob/parser/parse.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "common/toml_map/toml_map.hpp"
#include "tests/support/temp_dir.hpp"

namespace common::objects::blob::parser {
namespace {

namespace fs = std::filesystem;

// Log target that the captured lines are filtered by. It has to match the target of the builder's
// warnings, or the letter-case test finds no lines.
constexpr std::string_view kBuilderTarget = "common::objects::blob::parser::blob_builder";

// GoogleTest makes a new fixture object for each test, so tmp_ starts fresh every time, while the
// static runtime_ is shared from suite set-up to tear-down.
class ParseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = std::make_unique<common::sync::Runtime>(
        common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  }
  // Ends the runtime at suite tear-down instead of leaving it to static destruction.
  static void TearDownTestSuite() { runtime_.reset(); }

  // Blocks the test thread until from_path has finished on the pool. The id is fixed, and
  // PackageDirectoryBuildsTheBlob expects to find it in the BLOB.
  std::expected<Blob, ParserError> read(const fs::path& path,
                                        std::optional<std::string> registry_id = {}) {
    return runtime_->block_on(from_path("lumpy_plant", path, std::move(registry_id)));
  }
  std::expected<void, ParserError> update(Blob& blob) {
    return runtime_->block_on(blob.parse_update());
  }

  // Replaces "{dir}" by the temporary directory.
  std::string with_dir(std::string text) const {
    const std::string dir = tmp_.path().string();
    // The search resumes after the inserted text, so a directory name that itself held the
    // placeholder could not make the loop run forever. The 5 below is the length of the
    // placeholder.
    for (auto pos = text.find("{dir}"); pos != std::string::npos;
         pos = text.find("{dir}", pos + dir.size())) {
      text.replace(pos, 5, dir);
    }
    return text;
  }

  static std::unique_ptr<common::sync::Runtime> runtime_;
  zelk::test::TempDir tmp_{"zelk-zelk-file"};
};

std::unique_ptr<common::sync::Runtime> ParseTest::runtime_;

// One binding with options and one without, so both forms are covered. The update test looks up
// the word "probe" in this text to rename the package, so the name has to stay in step with it.
constexpr const char* kValid = R"(
[info]
name = "probe"
object = "prog.o"

[[bind]]
name = "events"
kind = "ring_buf"
opts = { size = 4096 }

[[bind]]
name = "counters"
kind = "data"
)";

// Each row lays out a small package, reads it and compares both the message and the kind. Where a
// row holds two faults, the expected message shows which check comes first: an empty info name
// wins over a bad bind, and the first bad bind in file order wins over a later one.
TEST_F(ParseTest, RefusedFilesGiveTheirErrorText) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>>
        files;         // relative path, content ("/" suffix: directory)
    std::string read;  // path to read, relative to the temp dir
    std::string message;
    ParserError::Kind kind;
  };
  const std::string prog = "pkg/prog.o";
  auto zelk = [](std::string body) {
    return std::pair<std::string, std::string>{"pkg/ZELK", std::move(body)};
  };
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // E of "ELF" would become part of the escape.
  const std::pair<std::string, std::string> object{prog,
                                                   "\x7f"
                                                   "ELF"};
  using K = ParserError::Kind;
  // The first two rows differ in how far the lookup gets: pkg exists but holds no ZELK, while
  // "nothing" fails at the first status call. Missing objects differ in a similar way. A relative
  // one has to be canonicalized, so it fails as Canonicalize, while an absolute one goes straight
  // to the status check and fails as MissingObjectFile. "RingBuf" is refused since it lower-cases
  // to "ringbuf", which lacks the underscore.
  const std::vector<Case> cases = {
      {"no ZELK file", {object}, "pkg", "Missing ZELK file: {dir}/pkg/ZELK", K::MissingZelkFile},
      {"no such path", {}, "nothing", "File IO error.", K::FileIo},
      {"not UTF-8",
       {zelk("[info]\nname = \"\xff\"\nobject = \"prog.o\"\n"), object},
       "pkg",
       "File IO error.",
       K::FileIo},
      {"ZELK is a directory", {{"pkg/ZELK/", ""}}, "pkg", "File IO error.", K::FileIo},
      {"bad TOML", {zelk("[info\n"), object}, "pkg", "Unable to deserialize TOML.", K::Toml},
      {"no info",
       {zelk("[other]\nname = \"x\"\n"), object},
       "pkg",
       "Unable to deserialize TOML.",
       K::Toml},
      {"no object key",
       {zelk("[info]\nname = \"x\"\n"), object},
       "pkg",
       "Unable to deserialize TOML.",
       K::Toml},
      {"number for name",
       {zelk("[info]\nname = 5\nobject = \"prog.o\"\n"), object},
       "pkg",
       "Unable to deserialize TOML.",
       K::Toml},
      {"string for opts",
       {zelk("[info]\nname = \"x\"\nobject = \"prog.o\"\n[[bind]]\nname = \"m\"\nkind = "
             "\"data\"\nopts = \"x\"\n"),
        object},
       "pkg",
       "Unable to deserialize TOML.",
       K::Toml},
      {"key given twice",
       {zelk("[info]\nname = \"x\"\nname = \"y\"\nobject = \"prog.o\"\n"), object},
       "pkg",
       "Unable to deserialize TOML.",
       K::Toml},
      {"bind as a table",
       {zelk("[info]\nname = \"x\"\nobject = \"prog.o\"\n[bind]\nname = \"m\"\nkind = \"data\"\n"),
        object},
       "pkg",
       "Unable to deserialize TOML.",
       K::Toml},
      {"bind array too short",
       {zelk("info = [\"x\", \"prog.o\"]\nbind = [[\"m\", \"data\"]]\n"), object},
       "pkg",
       "Unable to deserialize TOML.",
       K::Toml},
      {"empty name",
       {zelk("[info]\nname = \"\"\nobject = \"prog.o\"\n"), object},
       "pkg",
       "Info member `name` is not set to a valid value: ``",
       K::InvalidInfoMember},
      {"empty object",
       {zelk("[info]\nname = \"x\"\nobject = \"\"\n"), object},
       "pkg",
       "Info member `object` is not set to a valid value: ``",
       K::InvalidInfoMember},
      {"relative object missing",
       {zelk("[info]\nname = \"x\"\nobject = \"missing.o\"\n")},
       "pkg",
       "Unable to canonicalize path: {dir}/pkg/missing.o",
       K::Canonicalize},
      {"absolute object missing",
       {zelk("[info]\nname = \"x\"\nobject = \"{dir}/nowhere.o\"\n")},
       "pkg",
       "Object file {dir}/nowhere.o is missing.",
       K::MissingObjectFile},
      {"empty bind name",
       {zelk("[info]\nname = \"x\"\nobject = \"prog.o\"\n[[bind]]\nname = \"\"\nkind = \"data\"\n"),
        object},
       "pkg",
       "Bind member `name` is not set to a valid value: ``",
       K::InvalidBindMember},
      {"empty bind kind",
       {zelk("[info]\nname = \"x\"\nobject = \"prog.o\"\n[[bind]]\nname = \"m\"\nkind = \"\"\n"),
        object},
       "pkg",
       "Bind member `kind` is not set to a valid value: ``",
       K::InvalidBindMember},
      {"unknown kind",
       {zelk("[info]\nname = \"x\"\nobject = \"prog.o\"\n[[bind]]\nname = \"m\"\nkind = \"rb\"\n"),
        object},
       "pkg",
       "Bind member `kind` is not set to a valid value: `rb`",
       K::InvalidBindMember},
      {"JSON word as kind",
       {zelk("[info]\nname = \"x\"\nobject = \"prog.o\"\n[[bind]]\nname = \"m\"\nkind = "
             "\"RingBuf\"\n"),
        object},
       "pkg",
       "Bind member `kind` is not set to a valid value: `RingBuf`",
       K::InvalidBindMember},
      {"info checked before binds",
       {zelk("[info]\nname = \"\"\nobject = \"prog.o\"\n[[bind]]\nname = \"\"\nkind = \"rb\"\n"),
        object},
       "pkg",
       "Info member `name` is not set to a valid value: ``",
       K::InvalidInfoMember},
      {"binds checked in file order",
       {zelk("[info]\nname = \"x\"\nobject = \"prog.o\"\n[[bind]]\nname = \"a\"\nkind = \"rb\"\n"
             "[[bind]]\nname = \"\"\nkind = \"data\"\n"),
        object},
       "pkg",
       "Bind member `kind` is not set to a valid value: `rb`",
       K::InvalidBindMember},
      {"relative object above the package",
       {zelk("[info]\nname = \"x\"\nobject = \"../outside.o\"\n"), {"outside.o", "elf"}},
       "pkg",
       "Object file {dir}/pkg/../outside.o is outside the package directory.",
       K::ObjectOutsidePackage},
      {"relative object is the package directory",
       {zelk("[info]\nname = \"x\"\nobject = \".\"\n")},
       "pkg",
       "Object file {dir}/pkg/. is outside the package directory.",
       K::ObjectOutsidePackage},
      {"relative object is a directory",
       {zelk("[info]\nname = \"x\"\nobject = \"sub\"\n"), {"pkg/sub/", ""}},
       "pkg",
       "Object file {dir}/pkg/sub is not a regular file.",
       K::ObjectNotRegularFile},
      {"absolute object is a directory",
       {zelk("[info]\nname = \"x\"\nobject = \"{dir}/pkg\"\n")},
       "pkg",
       "Object file {dir}/pkg is not a regular file.",
       K::ObjectNotRegularFile},
      {"absolute object is a device",
       {zelk("[info]\nname = \"x\"\nobject = \"/dev/null\"\n")},
       "pkg",
       "Object file /dev/null is not a regular file.",
       K::ObjectNotRegularFile},
  };
  for (const auto& c : cases) {
    // A new directory for each row, so that a file left by one row cannot satisfy the next.
    zelk::test::TempDir dir("zelk-case");
    // Does the same as with_dir, but for this row's directory instead of tmp_.
    auto expand = [&](std::string s) {
      const std::string d = dir.path().string();
      for (auto pos = s.find("{dir}"); pos != std::string::npos;
           pos = s.find("{dir}", pos + d.size())) {
        s.replace(pos, 5, d);
      }
      return s;
    };
    for (const auto& [rel, content] : c.files) {
      // A trailing slash asks for a directory: "pkg/ZELK/" puts one where the description file is
      // expected.
      if (rel.ends_with("/")) {
        fs::create_directories(dir / rel);
      } else {
        // The content is expanded too, because the rows with an absolute object name {dir} inside
        // the ZELK text.
        dir.write(rel, expand(content));
      }
    }
    auto r = read(dir / c.read);
    // Stops the whole test if a row is read successfully, as the lines below may not ask a result
    // that holds a value for its error.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), expand(c.message)) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
}

// By name link.o lies inside the package, but its canonical path is elsewhere/prog.o, and that is
// what gets compared with the package directory. The message still names the link as joined from
// the ZELK file, not its target.
TEST_F(ParseTest, SymbolicLinkLeavingThePackageIsRefused) {
  tmp_.write("elsewhere/prog.o", "elf");
  tmp_.write("pkg/ZELK", "[info]\nname = \"x\"\nobject = \"link.o\"\n");
  fs::create_symlink(tmp_ / "elsewhere/prog.o", tmp_ / "pkg/link.o");
  auto r = read(tmp_ / "pkg");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            with_dir("Object file {dir}/pkg/link.o is outside the package directory."));
}

TEST_F(ParseTest, ZelkFilesAreReadOnlyWhenRegularSmallAndInsideThePackage) {
  const std::string body = "[info]\nname = \"x\"\nobject = \"prog.o\"\n";
  // A complete description file, so that a link wrongly followed to it would read successfully and
  // fail the refusal check.
  tmp_.write("outside/ZELK", body);
  struct Case {
    std::string name;
    std::function<void(const fs::path& pkg)> make;  // makes pkg/ZELK
    std::optional<ZelkFileErrc> refusal;            // none: read
  };
  const std::vector<Case> cases = {
      {"regular", [&](const fs::path& p) { tmp_.write(p.filename() / "ZELK", body); }, {}},
      {"link inside the package",
       [&](const fs::path& p) {
         // Only the last part of the package path is passed, since tmp_.write takes names relative
         // to tmp_.
         tmp_.write(p.filename() / "real.toml", body);
         // A relative link target is resolved from the link's own directory, so this one stays
         // inside the package.
         fs::create_symlink("real.toml", p / "ZELK");
       },
       {}},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo((p / "ZELK").c_str(), 0600), 0); },
       ZelkFileErrc::NotRegularFile},
      {"directory", [](const fs::path& p) { fs::create_directory(p / "ZELK"); },
       ZelkFileErrc::NotRegularFile},
      {"one byte over the cap",
       [&](const fs::path& p) {
         // The padding brings the total to exactly the cap plus one: body is 36 bytes, so 1048541
         // '#' characters make 1048577 bytes against a cap of 1048576.
         tmp_.write(p.filename() / "ZELK",
                    body + std::string(kMaxZelkFileSize - body.size() + 1, '#'));
       },
       ZelkFileErrc::TooLarge},
      {"absolute link out",
       [&](const fs::path& p) { fs::create_symlink(tmp_ / "outside/ZELK", p / "ZELK"); },
       ZelkFileErrc::OutsidePackage},
      {"relative link out",
       [](const fs::path& p) { fs::create_symlink("../outside/ZELK", p / "ZELK"); },
       ZelkFileErrc::OutsidePackage},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own directory, pkg0, pkg1 and so on, because they all make an entry
    // called ZELK.
    const fs::path pkg = tmp_ / ("pkg" + std::to_string(n++));
    fs::create_directories(pkg);
    // A failed ASSERT inside one of these lambdas leaves just the lambda, so the read below still
    // runs and is checked.
    c.make(pkg);
    // A read that waited on the FIFO would never come back: run it aside and release it if so.
    auto reading = std::async(std::launch::async, [&] { return read_zelk_file(pkg); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Opening the write end lets a reader stuck in open() go on, and closing it gives that
      // reader end of file. O_NONBLOCK keeps this call from waiting in turn: on a FIFO without a
      // reader it fails at once, hence the test of fd. Without the release, reading.get() would
      // hang.
      const int fd = ::open((pkg / "ZELK").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << c.name << ": the read waited on the file";
    }
    auto r = reading.get();
    if (!c.refusal) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
      EXPECT_EQ(r->text, body) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ParserError::Kind::FileIo) << c.name;
    // Equality covers the category as well as the number, so a system error with the same value
    // would not pass.
    EXPECT_EQ(r.error().io_error(), make_error_code(*c.refusal)) << c.name;
    ASSERT_NE(r.error().source(), nullptr) << c.name;
    EXPECT_FALSE(r.error().source()->display().empty()) << c.name;
  }
  // Through the whole parse, the refusal says why.
  fs::create_directories(tmp_ / "big");
  // Twice the cap, and all one TOML comment. If the size were not checked, this would parse and
  // then fail as a Toml error for want of info, so the FileIo cause below can come from the cap
  // alone.
  tmp_.write("big/ZELK", std::string(2 * kMaxZelkFileSize, '#'));
  auto big = read(tmp_ / "big");
  ASSERT_FALSE(big);
  ASSERT_NE(big.error().source(), nullptr);
  EXPECT_EQ(big.error().source()->display(), "the ZELK file is larger than 1048576 bytes");
}

TEST_F(ParseTest, PackageDirectoryBuildsTheBlob) {
  tmp_.write("pkg/ZELK", kValid);
  tmp_.write("pkg/prog.o", "elf");
  auto r = read(tmp_ / "pkg", "registry-7");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const Blob& b = *r;
  EXPECT_EQ(b.id, "lumpy_plant");
  EXPECT_EQ(b.registry_id, "registry-7");
  EXPECT_EQ(b.name, "probe");
  // The parser canonicalizes a relative object, so the expected text is canonicalized too; a link
  // in the temporary directory's own path would otherwise make the two differ.
  EXPECT_EQ(b.object, fs::canonical(tmp_ / "pkg/prog.o").string());
  // Unlike the object, the path is kept as given.
  EXPECT_EQ(b.path, tmp_ / "pkg");
  EXPECT_EQ(b.status, BlobStatus::Stopped);
  EXPECT_TRUE(b.flags.empty());
  EXPECT_FALSE(b.message.has_value());
  EXPECT_TRUE(b.progs.empty());
  EXPECT_TRUE(b.maps.empty());
  ASSERT_EQ(b.bindings.size(), 2u);
  const auto& events = b.bindings.at("events");
  EXPECT_EQ(events.name, "events");
  EXPECT_EQ(events.kind, BindingKind::RingBuf);
  EXPECT_EQ(events.opts.get("size")->as_integer()->get(), 4096);
  const auto& counters = b.bindings.at("counters");
  EXPECT_EQ(counters.kind, BindingKind::Data);
  // The "counters" record has no opts key, and its binding ends up with an empty table.
  EXPECT_TRUE(counters.opts.empty());
}

// The file may have any name when the path points at it directly. Its parent directory then serves
// as the package directory, against which the relative object is resolved.
TEST_F(ParseTest, FilePathIsReadAsTheZelkFile) {
  tmp_.write("pkg/custom.toml", "[info]\nname = \"x\"\nobject = \"prog.o\"\n");
  tmp_.write("pkg/prog.o", "elf");
  auto r = read(tmp_ / "pkg/custom.toml");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->path, tmp_ / "pkg/custom.toml");
  EXPECT_EQ(r->object, fs::canonical(tmp_ / "pkg/prog.o").string());
  EXPECT_FALSE(r->registry_id.has_value());
}

TEST_F(ParseTest, ObjectPathsAreResolvedOrKept) {
  // A link inside the package resolves to its target.
  tmp_.write("pkg/build/real.o", "elf");
  // The target is relative to pkg, where the link lies, and so leads to pkg/build/real.o.
  fs::create_symlink("build/real.o", tmp_ / "pkg/link.o");
  tmp_.write("pkg/ZELK", "[info]\nname = \"x\"\nobject = \"./sub/../link.o\"\n");
  // Canonicalizing walks the path through the file system, so "sub" has to exist before "sub/.."
  // can be resolved. Without it the read would fail with a Canonicalize error.
  fs::create_directories(tmp_ / "pkg/sub");
  auto linked = read(tmp_ / "pkg");
  ASSERT_TRUE(linked.has_value()) << linked.error().display();
  EXPECT_EQ(linked->object, fs::canonical(tmp_ / "pkg/build/real.o").string());

  // An absolute path is kept exactly as written, wherever it points.
  tmp_.write("other/abs.o", "elf");
  // Canonicalizing would drop the "/./", so finding it again in the BLOB proves the text was left
  // alone. The object also lies outside pkg2, which is refused for relative paths but allowed for
  // absolute ones.
  const std::string absolute = (tmp_ / "other/./abs.o").string();
  tmp_.write("pkg2/ZELK", "[info]\nname = \"x\"\nobject = \"" + absolute + "\"\n");
  auto kept = read(tmp_ / "pkg2");
  ASSERT_TRUE(kept.has_value()) << kept.error().display();
  EXPECT_EQ(kept->object, absolute);
}

// A ZELK file named by a bare relative path has an empty directory part: a relative object is then
// the object as written, resolved against the working directory.
TEST_F(ParseTest, BareZelkFileNameJoinsNothingBeforeTheObject) {
  // The working directory belongs to the whole process, so the pool thread that does the reading
  // sees the change as well. The destructor puts the old one back even when a failed ASSERT
  // returns early from the test.
  struct WorkingDirectory {
    // The old directory is saved in the initializer, before the body moves away from it.
    explicit WorkingDirectory(const fs::path& dir) : saved(fs::current_path()) {
      fs::current_path(dir);
    }
    ~WorkingDirectory() { fs::current_path(saved); }
    fs::path saved;
  };
  tmp_.write("pkg/ZELK", "[info]\nname = \"x\"\nobject = \"missing.o\"\n");
  tmp_.write("good/ZELK", "[info]\nname = \"x\"\nobject = \"prog.o\"\n");
  tmp_.write("good/prog.o", "elf");
  {
    WorkingDirectory cwd(tmp_ / "pkg");
    auto r = read("ZELK");
    ASSERT_FALSE(r.has_value());
    // With an empty parent, joining adds nothing in front, so the message shows the object just as
    // the ZELK file wrote it.
    EXPECT_EQ(r.error().display(), "Unable to canonicalize path: missing.o");
  }
  {
    // The block above has closed by now and restored the first directory, so the two guards do not
    // overlap.
    WorkingDirectory cwd(tmp_ / "good");
    auto r = read("ZELK");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->object, fs::canonical(tmp_ / "good/prog.o").string());
    EXPECT_EQ(r->path, fs::path("ZELK"));
  }
}

TEST_F(ParseTest, ArrayFormsExtraKeysAndRepeatedBindings) {
  tmp_.write("pkg/prog.o", "elf");
  // Arrays are read by position: ["first", "data", { a = 1 }] gives name, kind and options. Array
  // and table records may be mixed in one list, and the unknown keys version, colour and meta are
  // ignored. Three records give two bindings, because "first" appears twice.
  tmp_.write("pkg/ZELK", R"(
version = 3
info = ["arrays", "prog.o"]
bind = [
  ["first", "data", { a = 1 }],
  { name = "first", kind = "ring_buf", opts = { b = 2 }, colour = "blue" },
  ["second", "ring_buf", {}],
]
[meta]
author = "someone"
)");
  auto r = read(tmp_ / "pkg");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->name, "arrays");
  ASSERT_EQ(r->bindings.size(), 2u);
  const auto& first = r->bindings.at("first");
  EXPECT_EQ(first.kind, BindingKind::RingBuf);
  // The later record replaces the earlier one as a whole. Its options are not merged, so "a" is
  // gone and the kind has changed from data to ring_buf.
  EXPECT_EQ(first.opts.get("a"), nullptr);
  EXPECT_EQ(first.opts.get("b")->as_integer()->get(), 2);
  EXPECT_EQ(r->bindings.at("second").kind, BindingKind::RingBuf);
}

// The check compares kinds in lower case, so "Data" passes validate_bind. The builder then cannot
// resolve it as written and drops that binding with warnings, while the rest of the package still
// loads.
TEST_F(ParseTest, KindsInOtherLetterCaseAreSkippedWithWarnings) {
  // Has to be in place before the read, or the warnings would be logged with nothing capturing
  // them.
  common::log::CaptureSink capture;
  tmp_.write("pkg/prog.o", "elf");
  tmp_.write("pkg/ZELK",
             "[info]\nname = \"x\"\nobject = \"prog.o\"\nauthor = \"me\"\n"
             "[[bind]]\nname = \"upper\"\nkind = \"Data\"\n"
             "[[bind]]\nname = \"lower\"\nkind = \"data\"\n");
  auto r = read(tmp_ / "pkg");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->bindings.size(), 1u);
  EXPECT_EQ(r->bindings.at("lower").kind, BindingKind::Data);
  const auto lines = capture.lines(kBuilderTarget);
  // Both lines concern the one skipped binding: the first quotes its kind, the second its name.
  // The extra author key adds none under this target.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].message, "Unable to resolve type of binding: Data");
  EXPECT_EQ(lines[1].message, "Skipping binding: upper. Unable to resolve binding type.");
}

// Follows one BLOB through a failed update and a successful one, to show which fields an update
// rewrites and which it leaves alone.
TEST_F(ParseTest, ParseUpdateMarksBrokenAndRecoversButKeepsTheFlag) {
  tmp_.write("pkg/ZELK", kValid);
  tmp_.write("pkg/prog.o", "elf");
  auto parsed = runtime_->block_on(Blob::parse("exotic_winter", tmp_ / "pkg", std::string("reg")));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  Blob blob = std::move(*parsed);
  // Run-time state that does not come from the description file. It is set by hand here so that
  // the checks below can tell whether an update touched it.
  blob.status = BlobStatus::Started;
  blob.message = "running";
  blob.progs.emplace(3, bpf::Prog{.id = 3, .name = "handler"});
  blob.maps.emplace(4, bpf::Map{.id = 4, .name = "events"});

  // The ZELK file stays valid, so the update gets as far as resolving the object and fails there.
  fs::remove(tmp_ / "pkg/prog.o");
  auto failed = update(blob);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), with_dir("Unable to canonicalize path: {dir}/pkg/prog.o"));
  // What came from the package is replaced by a marker or emptied, while the id, registry id,
  // status, message, programs and maps stay as they were.
  EXPECT_EQ(blob.name, "(BROKEN)");
  EXPECT_EQ(blob.object, "(BROKEN)");
  EXPECT_TRUE(blob.flags.contains(BlobFlags::BROKEN));
  EXPECT_TRUE(blob.bindings.empty());
  EXPECT_EQ(blob.status, BlobStatus::Started);
  EXPECT_EQ(blob.message, "running");
  EXPECT_EQ(blob.progs.size(), 1u);
  EXPECT_EQ(blob.maps.size(), 1u);
  EXPECT_EQ(blob.id, "exotic_winter");
  EXPECT_EQ(blob.registry_id, "reg");

  tmp_.write("pkg/prog.o", "elf");
  // Two equal copies of the text are made: the second supplies the offset at which the first is
  // edited. The 5 is the length of "probe".
  tmp_.write("pkg/ZELK",
             std::string(kValid).replace(std::string(kValid).find("probe"), 5, "renamed"));
  auto restored = update(blob);
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  EXPECT_EQ(blob.name, "renamed");
  EXPECT_EQ(blob.object, fs::canonical(tmp_ / "pkg/prog.o").string());
  EXPECT_EQ(blob.bindings.size(), 2u);
  // The successful update brings back name, object and bindings but leaves the flag set, so the
  // flag alone does not mean that the last update failed.
  EXPECT_TRUE(blob.flags.contains(BlobFlags::BROKEN));
  EXPECT_EQ(blob.status, BlobStatus::Started);
  EXPECT_EQ(blob.progs.size(), 1u);
  EXPECT_EQ(blob.path, tmp_ / "pkg");
}

// Needs neither files nor a runtime, so it is a plain TEST outside the fixture.
TEST(ParserError, PathTextsReplaceInvalidUtf8AndEscapeControlCharacters) {
  const auto e = ParserError::missing_zelk_file(fs::path("/pkg/\xff\xfe/ZELK"));
  // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(e.display(), "Missing ZELK file: /pkg/\xEF\xBF\xBD\xEF\xBF\xBD/ZELK");
  // Logged by the BLOB store: no line break or escape of a path's reaches the log raw.
  const auto odd = ParserError::canonicalize(fs::path("/pkg/a\nb\x1b[2J\x07"));
  // The doubled backslashes stand for visible text: the line break turns into a backslash and an
  // "n", and the escape byte into the four characters \x1b.
  EXPECT_EQ(odd.display(), "Unable to canonicalize path: /pkg/a\\nb\\x1b[2J\\x07");
  const auto io = ParserError::file_io(std::make_error_code(std::errc::permission_denied));
  // The display text is the same for every FileIo error; the actual cause has to be read from
  // source().
  EXPECT_EQ(io.display(), "File IO error.");
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->display(), "Permission denied (os error 13)");
  const auto toml = ParserError::toml(
      common::traits::share_error(common::toml_map::Error::missing_field("object")));
  EXPECT_EQ(toml.display(), "Unable to deserialize TOML.");
  ASSERT_NE(toml.source(), nullptr);
  EXPECT_EQ(toml.source()->display(), "missing field `object`");
  // The debug form names the cause inside the outer kind, so it tells more than display() does.
  EXPECT_EQ(toml.debug(), "Toml(MissingField(\"object\"))");
}

}  // namespace
}  // namespace common::objects::blob::parser
