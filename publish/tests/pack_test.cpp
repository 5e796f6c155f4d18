#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <regex>
#include <thread>

#include "../src/object_store.hpp"
#include "fixture.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/verify.hpp"

namespace quenwold::publish::testing {
namespace {

std::vector<std::string> partial_files(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().extension() == ".part") found.push_back(e.path().string());
    return found;
}

// Objects whose content is not what their name says: half-written ones.
std::vector<std::string> wrong_objects(const fs::path& out) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(out / "files"))
        if (sha256_file_hex(e.path()) != e.path().filename().string()) found.push_back(e.path().string());
    return found;
}

// A file of `size` bytes whose content no other test file has.
void write_big(const fs::path& file, std::size_t size) {
    std::string bytes(size, 'q');
    bytes.replace(0, file.string().size(), file.string());
    write_all(file, bytes);
}

// Starts a program without waiting for it, its output dropped.
pid_t start_program(const std::string& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string first_program(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates)
        if (fs::exists(c)) return c;
    return {};
}

TEST_F(ReleaseTest, PackWritesWhatTheLauncherReadsAndVerifyAgrees) {
    Outcome packed = pack("1042");
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::uint64_t whole_bytes = launcher_bytes.size(), chunk_bytes = 0, chunk_objects = 0;
    for (const char* file : {"Z first.txt", "data/b.pak", "data/level.1/a..b.pak", "quenwold.exe"})
        whole_bytes += fs::file_size(game / file);
    for (const auto& e : fs::directory_iterator(out / "chunks"))
        if (e.is_regular_file()) chunk_bytes += e.file_size(), ++chunk_objects;
    EXPECT_EQ(packed.out, "packed release 1.4.2 (build 1042): 6 files, 5 objects written to " + out.string() +
                              "\nfiles/: 5 objects added, " + std::to_string(whole_bytes) +
                              " bytes\nchunks/: " + std::to_string(chunk_objects) + " objects added, " +
                              std::to_string(chunk_bytes) + " bytes; 0 reused, 0 bytes" +
                              "\nserial 1, never expires\nmanifest.json is " +
                              std::to_string(fs::file_size(out / "manifest.json")) +
                              " bytes, under 0.1% of the 64 MiB a launcher reads\n");

    Manifest m = written_manifest();
    EXPECT_EQ(m.version, "1.4.2");
    EXPECT_EQ(m.build, "1042");
    EXPECT_EQ(m.notes, notes_text);
    EXPECT_EQ(m.launcher, (FileEntry{"launcher.exe", sha256_hex(launcher_bytes), launcher_bytes.size()}));
    std::vector<std::string> paths;
    for (const FileEntry& e : m.game) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"Z first.txt", "copy-of-b.pak", "data/b.pak",
                                               "data/level.1/a..b.pak", "quenwold.exe"}));
    for (const FileEntry& e : m.game) {
        std::string content = read_all(game / e.path);
        EXPECT_EQ(e.sha256, sha256_hex(content)) << e.path;
        EXPECT_EQ(e.size, content.size()) << e.path;
        EXPECT_EQ(read_all(out / "files" / e.sha256), content) << e.path;
    }
    EXPECT_EQ(read_all(out / "files" / m.launcher.sha256), launcher_bytes);

    std::string signature = read_all(out / "manifest.json.sig");
    EXPECT_TRUE(std::regex_match(signature, std::regex("[0-9a-f]{128}\n"))) << signature;
    auto verified = verify_manifest(read_all(out / "manifest.json"), signature, public_key);
    ASSERT_TRUE(verified);
    // The launcher reads the same release, chunks included.
    EXPECT_EQ(*verified, m);
    EXPECT_EQ(partial_files(out), std::vector<std::string>{});

    Outcome checked = verify();
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, verdict());
}

TEST_F(ReleaseTest, TheManifestIsReadableTextWithTheFieldsInOrder) {
    ASSERT_EQ(pack("1042").status, 0);
    std::string json = read_all(out / "manifest.json");
    auto at = [&](const char* key) { return json.find(std::string("\n  \"") + key + "\": "); };
    EXPECT_EQ(json.find("{\n  \"version\": \"1.4.2\",\n  \"build\": \"1042\",\n"), 0u) << json;
    EXPECT_LT(at("version"), at("build"));
    EXPECT_LT(at("build"), at("notes"));
    EXPECT_LT(at("notes"), at("launcher"));
    EXPECT_LT(at("launcher"), at("game"));
    // Escaped where JSON needs it, UTF-8 left as it is, one line per file.
    EXPECT_NE(json.find(R"("Fixed \"quotes\", back\\slashes,\ttabs,\r\nline ends,\u0001 and )"
                        "\xc3\xa9t\xc3\xa9.\\n\""),
              std::string::npos)
        << json;
    const FileEntry b = written_manifest().game[2];
    ASSERT_TRUE(b.chunks);
    EXPECT_NE(json.find("\n    {\"path\": \"data/b.pak\", \"sha256\": \"" + sha256_hex("bbb") +
                        "\", \"size\": 3, \"chunks\": {\"sha256\": \"" + b.chunks->sha256 +
                        "\", \"size\": 64}},\n"),
              std::string::npos)
        << json;
    EXPECT_TRUE(json.ends_with("}\n  ]\n}\n")) << json;
}

TEST_F(ReleaseTest, NotesAndGameAreOptional) {
    Outcome r = publish({"pack", "--key", key.string(), "--version", "0.1", "--build", "1", "--launcher",
                         launcher.string(), "--serial", "0", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    Manifest m = written_manifest();
    EXPECT_EQ(m.notes, "");
    EXPECT_TRUE(m.game.empty());
    EXPECT_NE(read_all(out / "manifest.json").find("\"game\": []\n}\n"), std::string::npos);
    EXPECT_EQ(verify().out, "release 0.1 (build 1)\nserial 0, never expires\n");
}

TEST_F(ReleaseTest, PackingTwiceIntoOneFolderKeepsBothReleases) {
    ASSERT_EQ(pack("1042").status, 0);
    std::string first_manifest = read_all(out / "manifest.json"),
                first_signature = read_all(out / "manifest.json.sig");
    Manifest first = written_manifest();
    // An object that is already right is not written again.
    fs::path kept = out / "files" / sha256_hex("bbb");
    auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(kept, long_ago);
    // One that has the wrong content is put right.
    fs::path damaged = out / "files" /
                       sha256_hex(
                           "\x7f"
                           "ELF the game");
    write_all(damaged, "damaged");

    write_all(game / "data" / "b.pak", "bbb, patched");
    write_all(game / "data" / "new.pak", "new in 1043");
    Outcome second = pack("1043");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find(": 7 files, 3 objects written to "), std::string::npos) << second.out;
    EXPECT_EQ(verify().out, verdict("1043"));
    EXPECT_EQ(fs::last_write_time(kept), long_ago);
    EXPECT_EQ(read_all(damaged),
              "\x7f"
              "ELF the game");

    // A server still offering the first release has every object it names.
    write_all(out / "manifest.json", first_manifest);
    write_all(out / "manifest.json.sig", first_signature);
    Outcome again = verify();
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out, "release 1.4.2 (build 1042)\nserial 1, never expires\n");
    for (const FileEntry& e : first.game) EXPECT_TRUE(fs::exists(out / "files" / e.sha256)) << e.path;
}

TEST_F(ReleaseTest, RefusesWhatTheLauncherWouldRefuseAndWritesNothing) {
    struct Case {
        std::string build;
        std::vector<std::string> extra_files;  // game files to add
        std::string message;
    };
    const Case cases[] = {
        {"..",
         {},
         "build \"..\" would be refused by the launcher: a build is one folder name, and it has an empty, "
         "'.' or '..' part"},
        {".", {}, "build \".\" would be refused by the launcher"},
        {"", {}, "build \"\" would be refused by the launcher: a build is one folder name, and it is empty"},
        {"1042/x",
         {},
         "build \"1042/x\" would be refused by the launcher: a build is one folder name, and it contains a "
         "separator"},
        {"1042\\x",
         {},
         "build \"1042\\x\" would be refused by the launcher: a build is one folder name, and it contains a "
         "separator"},
        {"C:1042", {}, "it contains ':'"},
        {"/1042", {}, "it begins with a separator"},
        {"1042",
         {"data/c:evil.dll"},
         "game file \"data/c:evil.dll\" would be refused by the launcher: it contains ':'"},
        {"1042",
         {"\\evil.dll"},
         "game file \"\\evil.dll\" would be refused by the launcher: it begins with a separator"},
        {"1042", {"ok/\xff.pak"}, "the file name is not UTF-8"},
        {"1042",
         {"ok/a\\..\\b.pak"},
         "game file \"ok/a\\..\\b.pak\" would be refused by the launcher: it has an empty, '.' or '..' part"},
    };
    for (const Case& c : cases) {
        for (const std::string& f : c.extra_files) write_all(game / f, "x");
        Outcome r = pack(c.build);
        EXPECT_EQ(r.status, 1) << c.build;
        EXPECT_NE(r.err.find("quenwold-publish pack: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.build;
        for (const std::string& f : c.extra_files) fs::remove(game / f);
    }
    // "1042-hotfix.2" and names with dots or backslashes inside are fine.
    write_all(game / "a\\b", "backslash inside");
    write_all(game / "...x", "dots");
    EXPECT_EQ(pack("1042-hotfix.2").status, 0);
}

// Play starts quenwold.exe at the top of the release folder, by that exact name.
TEST_F(ReleaseTest, RefusesAGameFolderWithoutTheGameExecutable) {
    const fs::path exe = game / "quenwold.exe";
    const std::string refused =
        game.string() + ": no quenwold.exe at the top of the game folder; the launcher starts that file";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string message;
    };
    const Case cases[] = {
        {"a script of another name", [&] { fs::rename(exe, game / "studiogame.sh"); },
         refused + "; --no-game-executable packs without it"},
        {"a capital Q", [&] { fs::rename(exe, game / "Quenwold.exe"); },
         refused +
             " (found Quenwold.exe: the name must match in case); --no-game-executable packs without it"},
        {"only in a subfolder", [&] { fs::rename(exe, game / "data" / "quenwold.exe"); }, refused},
        {"a folder of that name",
         [&] {
             fs::remove(exe);
             write_all(exe / "inside.txt", "x");
         },
         refused},
    };
    auto fresh_game = [&] {
        fs::remove_all(game);
        write_all(exe, "the game");
        write_all(game / "data" / "b.pak", "bbb");
    };
    for (const Case& c : cases) {
        fresh_game();
        c.change();
        Outcome r = pack("1042");
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err.rfind("quenwold-publish pack: " + c.message, 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.name;
    }

    // Knowingly without it: packed, and verify accepts it with a warning.
    Outcome r = pack("1042", {"--no-game-executable"});
    ASSERT_EQ(r.status, 0) << r.err;
    Outcome checked = verify();
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out.substr(0, checked.out.find('\n') + 1), "release 1.4.2 (build 1042)\n");
    EXPECT_EQ(
        checked.err,
        "quenwold-publish verify: warning: the release lists no quenwold.exe at the top of its game files; "
        "the launcher starts that file, so Play will fail\n");
    fresh_game();
    fs::rename(exe, game / "Quenwold.exe");
    ASSERT_EQ(pack("1043", {"--no-game-executable"}).status, 0);
    EXPECT_NE(verify().err.find("so Play will fail (it lists Quenwold.exe: the case differs)\n"),
              std::string::npos);
}

// Names every launcher installs but a player's Windows cannot hold, or a game
// cannot open there: refused, naming the path and why, and nothing written.
TEST_F(ReleaseTest, RefusesNamesThatSomePlayersSystemCannotHold) {
    struct Case {
        std::string build;
        std::vector<std::pair<std::string, std::string>> files;  // game files to add, with their content
        std::string message;                                     // what follows "quenwold-publish pack: "
    };
    const std::string refused = "\" cannot be installed on every player's system: ";
    auto holds = [&](const std::string& name, const std::string& what) {
        return Case{"1042", {{name, "x"}}, "\"" + name + refused + "\"" + name + "\" holds " + what};
    };
    const std::string long_name = std::string(223, 'x') + ".pak";
    std::vector<Case> cases;
    for (char c : std::string("<>\"|?*"))
        cases.push_back(holds(std::string("a") + c + "b", std::string("'") + c + "'"));
    for (auto [c, shown] : {std::pair{"\t", "\\u0009"}, {"\n", "\\u000A"}, {"\x01", "\\u0001"}}) {
        const std::string name = std::string("a") + c + "b";
        cases.push_back(Case{"1042",
                             {{"dir/" + name, "x"}},
                             "\"dir/a" + std::string(shown) + "b" + refused + "\"a" + shown +
                                 "b\" holds a control character (U+00" + std::string(shown).substr(4) +
                                 "), which Windows does not allow in a name"});
    }
    cases.insert(
        cases.end(),
        {
            {"1042",
             {{"CON", "x"}},
             "\"CON" + refused +
                 "\"CON\" is the device CON on Windows (as is any name that begins with it and a dot), "
                 "so a game cannot open it as a file"},
            {"1042", {{"dir/aux.txt", "x"}}, "\"dir/aux.txt" + refused + "\"aux.txt\" is the device AUX"},
            {"1042", {{"COM1.dat", "x"}}, "\"COM1.dat" + refused + "\"COM1.dat\" is the device COM1"},
            {"1042", {{"lpt9", "x"}}, "\"lpt9" + refused + "\"lpt9\" is the device LPT9"},
            {"1042", {{"CONIN$", "x"}}, "\"CONIN$" + refused + "\"CONIN$\" is the device CONIN$"},
            {"1042",
             {{"trail.", "x"}},
             "\"trail." + refused +
                 "\"trail.\" ends in a dot, which Windows drops from a name, so a game cannot open it by "
                 "that name"},
            {"1042", {{"sp /x", "x"}}, "\"sp /x" + refused + "\"sp \" ends in a space"},
            {"1042", {{"...", "x"}}, "\"..." + refused + "\"...\" ends in a dot"},
            {"1042",
             {{long_name, "x"}},
             "\"" + long_name + refused + "\"" + std::string(24, 'x') +
                 "...\" is 227 bytes long; a name may have 226 at most, so that the launcher's partial files "
                 "beside it stay within the 255 a file system allows"},
            // Two names of one file: the launcher refuses these too.
            {"1042",
             {{"readme", "1"}, {"README/notes.txt", "2"}},
             "\"readme" + refused +
                 "Windows takes it and \"README/notes.txt\" for one name, as a file and as a folder above a "
                 "file"},
            {"1042",
             {{"Äpfel.pak", "1"}, {"äpfel.pak", "2"}},
             "\"äpfel.pak" + refused + "Windows takes it and \"Äpfel.pak\" for one file, since letter case"},
            {"1042",
             {{"dir/Σ", "1"}, {"dir/σ", "2"}},
             "\"dir/σ" + refused + "Windows takes it and \"dir/Σ\""},
            {"1042", {{"\xEF\xBC\xA1", "1"}, {"\xEF\xBD\x81", "2"}}, "\"\xEF\xBD\x81" + refused},
            {"aux", {}, "build \"aux" + refused + "\"aux\" is the device AUX on Windows"},
            {"1.0.", {}, "build \"1.0." + refused + "\"1.0.\" ends in a dot"},
            {"1.0 ", {}, "build \"1.0 " + refused + "\"1.0 \" ends in a space"},
        });
    for (const Case& c : cases) {
        for (const auto& [path, content] : c.files) write_all(game / path, content);
        Outcome r = pack(c.build);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err.rfind("quenwold-publish pack: " + c.message, 0), 0u) << c.message << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.message;
        for (const auto& [path, content] : c.files) fs::remove_all(game / fs::path(path).begin()->string());
    }

    // What Windows holds as distinct names, and one file under two spellings
    // with the same bytes: whichever Windows writes, the file is right.
    for (const char* name :
         {"straße", "STRASSE", "\xC3\xA9", "e\xCC\x81", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"})
        write_all(game / name, name);
    write_all(game / "data" / "Twice.pak", "one");
    write_all(game / "data" / "twice.pak", "one");
    write_all(game / (std::string(222, 'x') + ".pak"), "the longest name");
    Outcome r = pack("1042");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(verify().status, 0);
}

// The launcher reads at most 64 MiB of manifest; pack refuses more and says how close a release is.
TEST_F(ReleaseTest, RefusesAManifestOverTheLaunchersLimit) {
    // Each control character is six bytes in the manifest ("\u0001"), so the notes stay small.
    write_all(notes, std::string((std::size_t{64} << 20) / 6 + 1, '\x01'));
    Outcome r = pack("1042");
    EXPECT_EQ(r.status, 1);
    const std::regex over(
        "quenwold-publish pack: manifest\\.json is 671[0-9]{5} bytes, 100\\.0% of the 64 MiB a launcher "
        "reads, "
        "more than every launcher would read; ship fewer files \\(pack them into archives\\) or shorter "
        "paths\n");
    EXPECT_TRUE(std::regex_match(r.err, over)) << r.err;
    EXPECT_FALSE(fs::exists(out));

    write_all(notes, std::string(std::size_t{1} << 20, 'n'));
    r = pack("1042");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nmanifest.json is " + std::to_string(fs::file_size(out / "manifest.json")) +
                         " bytes, 1.5% of the 64 MiB a launcher reads\n"),
              std::string::npos)
        << r.out;
}

TEST_F(ReleaseTest, RefusesBadInputsWithOneLine) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    write_all(dir / "latin1.txt", "caf\xe9");
    fs::create_directories(dir / "a-folder");
    fs::create_symlink(dir / "a-folder", game / "linked");
    const std::string k = key.string(), l = launcher.string(), o = out.string();
    const Case cases[] = {
        {"notes not UTF-8",
         {"--key", k, "--version", "1", "--build", "1", "--launcher", l, "--notes",
          (dir / "latin1.txt").string(), o},
         ": not UTF-8 text"},
        {"notes missing",
         {"--key", k, "--version", "1", "--build", "1", "--launcher", l, "--notes",
          (dir / "none.txt").string(), o},
         "none.txt: No such file or directory (os error 2)"},
        {"launcher missing",
         {"--key", k, "--version", "1", "--build", "1", "--launcher", (dir / "none.exe").string(), o},
         "none.exe: No such file or directory (os error 2)"},
        {"launcher is a folder",
         {"--key", k, "--version", "1", "--build", "1", "--launcher", game.string(), o},
         ": not a plain file"},
        {"version not UTF-8",
         {"--key", k, "--version", "\xc3", "--build", "1", "--launcher", l, o},
         "the version is not UTF-8"},
        {"game missing",
         {"--key", k, "--version", "1", "--build", "1", "--launcher", l, "--game", (dir / "none").string(),
          o},
         "none: not a folder"},
        {"game has a linked folder",
         {"--key", k, "--version", "1", "--build", "1", "--launcher", l, "--game", game.string(), o},
         "linked: a link to a folder"},
        {"output inside the game",
         {"--key", k, "--version", "1", "--build", "1", "--launcher", l, "--game", game.string(),
          (game / "out").string()},
         "lies inside the game folder"},
        {"output inside the game, said otherwise",
         {"--key", k, "--version", "1", "--build", "1", "--launcher", l, "--game", game.string() + "/",
          (dir / "." / "game" / "data" / ".." / "out").string()},
         "lies inside the game folder"},
        {"output is the game",
         {"--key", k, "--version", "1", "--build", "1", "--launcher", l, "--game", game.string(),
          game.string()},
         "lies inside the game folder"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"pack"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = publish(args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.name;
        EXPECT_FALSE(fs::exists(game / "out")) << c.name;
    }
}

// The same image with one field changed.
std::string changed(std::string image, std::size_t at, std::uint32_t value, int size) {
    put_le(image, at, value, size);
    return image;
}

TEST_F(ReleaseTest, TheReleaseIsForTheProductAskedForAndTheLaunchersPlatform) {
    struct Case {
        const char* name;
        std::string launcher;
        std::vector<std::string> extra;
        std::string product, platform;
    };
    const Case cases[] = {
        {"a Windows program", launcher_bytes, {}, "quenwold", "windows-x64"},
        {"a Windows console program",
         changed(launcher_bytes, optional_at + 68, 3, 2),
         {"--product", "Other_Game-2.x"},
         "Other_Game-2.x",
         "windows-x64"},
        {"a Linux program",
         program_for(linux_x64, "launcher build 1"),
         {"--product=quenwold"},
         "quenwold",
         "linux-x64"},
    };
    for (const Case& c : cases) {
        fs::remove_all(out);
        write_all(launcher, c.launcher);
        Outcome r = pack("1042", c.extra);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        Manifest m = written_manifest();
        EXPECT_EQ(m.product, c.product) << c.name;
        EXPECT_EQ(m.platform, c.platform) << c.name;
        EXPECT_NE(read_all(out / "manifest.json")
                      .find("\n  \"build\": \"1042\",\n  \"product\": \"" + c.product +
                            "\",\n  \"platform\": \"" + c.platform + "\",\n  \"serial\": "),
                  std::string::npos)
            << c.name;
        EXPECT_EQ(verify().status, 0) << c.name;
    }
    for (const char* product : {"", "my game", "caf\xc3\xa9", "a/b"}) {
        Outcome r = pack("1043", {"--product", product});
        EXPECT_EQ(r.status, 2) << product;
        EXPECT_NE(
            r.err.find("quenwold-publish pack: --product takes a name of 1 to 64 letters, digits, '.', '_' "
                       "and '-'"),
            std::string::npos)
            << r.err;
    }
    EXPECT_EQ(pack("1043", {"--product", std::string(65, 'q')}).status, 2);
    EXPECT_EQ(pack("1043", {"--product", std::string(64, 'q')}).status, 0);
}

// Every launcher would fetch such a file and refuse to put it in its place,
// and one without the check would never start again.
TEST_F(ReleaseTest, RefusesALauncherThatIsNoProgramForEitherSystem) {
    const std::string windows = program_for(windows_x64, "launcher"),
                      linux = program_for(linux_x64, "launcher");
    constexpr std::size_t coff = 0x44, optional = coff + 20;
    struct Case {
        const char* name;
        std::string launcher;
    };
    const Case cases[] = {
        {"empty", ""},
        {"a shell script", "#!/bin/sh\nexec ./game\n"},
        {"a text", "launcher build 1"},
        {"PE headers cut short", windows.substr(0, coff + 10)},
        {"a 32-bit Windows program", changed(windows, coff, 0x14c, 2)},
        {"a Windows DLL", changed(windows, coff + 18, 0x2022, 2)},
        {"no executable image", changed(windows, coff + 18, 0x20, 2)},
        {"a PE32 optional header", changed(windows, optional, 0x10b, 2)},
        {"an EFI application", changed(windows, optional + 68, 10, 2)},
        {"PE headers beyond the first 4096 bytes",
         [&] {
             std::string far = std::string(0x1000, '\0') + windows.substr(0x40);
             far.replace(0, 2, "MZ");
             put_le(far, 0x3c, 0x1000, 4);
             return far;
         }()},
        {"a 32-bit ELF", changed(linux, 4, 1, 1)},
        {"a big-endian ELF", changed(linux, 5, 2, 1)},
        {"an ELF object file", changed(linux, 16, 1, 2)},
        {"an ELF for 64-bit ARM", changed(linux, 18, 183, 2)},
        {"an ELF for FreeBSD", changed(linux, 7, 9, 1)},
        {"an ELF header cut short", linux.substr(0, 63)},
    };
    for (const Case& c : cases) {
        write_all(launcher, c.launcher);
        Outcome r = pack("1042");
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "quenwold-publish pack: " + launcher.string() +
                             ": not a launcher for windows-x64 or linux-x64: it is neither an x86-64 Windows "
                             "program (PE) nor an x86-64 Linux one (ELF), so no launcher could start it\n")
            << c.name;
        EXPECT_FALSE(fs::exists(out)) << c.name;
    }
}

TEST_F(ReleaseTest, RefusesAFolderWhoseReleaseIsForTheOtherPlatform) {
    ASSERT_EQ(pack("1042").status, 0);
    const std::string manifest = read_all(out / "manifest.json"),
                      signature = read_all(out / "manifest.json.sig");
    const std::string linux_launcher = program_for(linux_x64, "launcher build 1");
    write_all(launcher, linux_launcher);

    Outcome r = pack("1043");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "quenwold-publish pack: " + (out / "manifest.json").string() +
                  ": the release there is for windows-x64, but the launcher is a linux-x64 program; pack "
                  "each platform's releases into a folder of their own\n");
    EXPECT_EQ(read_all(out / "manifest.json"), manifest);
    EXPECT_EQ(read_all(out / "manifest.json.sig"), signature);
    EXPECT_FALSE(fs::exists(out / "files" / sha256_hex(linux_launcher)));

    // A folder of its own takes it; so does one whose release names no platform
    // (packed before releases named one).
    fs::path elsewhere = out;
    out = dir / "linux";
    EXPECT_EQ(pack("1043").status, 0);
    std::string unbound = manifest;
    const std::string member = "\n  \"platform\": \"windows-x64\",";
    unbound.erase(unbound.find(member), member.size());
    write_all(elsewhere / "manifest.json", unbound);
    out = elsewhere;
    r = pack("1044");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(written_manifest().platform, "linux-x64");
}

// Packing the next release over a published one, failing halfway: the
// published release stays exactly as it was.
TEST_F(ReleaseTest, AFailedPackLeavesThePublishedReleaseAsItWas) {
    ASSERT_EQ(pack("1042").status, 0);
    const std::string manifest = read_all(out / "manifest.json"),
                      signature = read_all(out / "manifest.json.sig");
    write_all(game / "aa-new.pak", "first new object");
    write_all(game / "zz-new.pak", "last new object");
    fs::path added = out / "files" / sha256_hex("first new object");

    // The last object cannot be moved into place: a folder holds its name.
    fs::path blocker = out / "files" / sha256_hex("last new object");
    fs::create_directories(blocker / "x");
    Outcome r = pack("1043");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(sha256_hex("last new object")), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(added));
    EXPECT_EQ(read_all(out / "manifest.json"), manifest);
    EXPECT_EQ(read_all(out / "manifest.json.sig"), signature);
    fs::remove_all(blocker);
    EXPECT_EQ(partial_files(out), std::vector<std::string>{});
    EXPECT_EQ(verify().status, 0);

    // The manifest cannot be moved into place after the signature was: the
    // earlier signature is put back.
    fs::remove(out / "manifest.json");
    fs::create_directories(out / "manifest.json" / "x");
    r = pack("1043");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find((out / "manifest.json").string() + ": "), std::string::npos) << r.err;
    EXPECT_EQ(read_all(out / "manifest.json.sig"), signature);
    EXPECT_FALSE(fs::exists(added));
    EXPECT_EQ(partial_files(out), std::vector<std::string>{});
}

TEST_F(ReleaseTest, RefusesALinkToAFileOutsideTheGameFolder) {
    write_all(dir / "private.txt", "not for players");
    const fs::path private_file = fs::canonical(dir / "private.txt");
    const std::string refused = ": a link to " + private_file.string() +
                                ", outside the game folder; copy the file in, or pack with --follow-links\n";
    struct Case {
        const char* name;
        fs::path link, target;
    };
    const Case cases[] = {
        {"absolute", game / "notes.txt", private_file},
        {"relative", game / "data" / "notes.txt", "../../private.txt"},
        {"through a link inside", game / "data" / "chain.txt", "../notes.txt"},
    };
    for (const Case& c : cases) {
        fs::create_symlink(c.target, c.link);
        Outcome r = pack("1042");
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "quenwold-publish pack: " + c.link.string() + refused) << c.name;
        EXPECT_FALSE(fs::exists(out)) << c.name;
        if (c.link != game / "notes.txt") fs::remove(c.link);
    }

    // A link within the game folder is the game's own file.
    fs::create_symlink("b.pak", game / "data" / "alias.pak");
    fs::remove(game / "notes.txt");
    Outcome inside = pack("1042");
    ASSERT_EQ(inside.status, 0) << inside.err;
    FileEntry alias = written_manifest().game[2];
    alias.chunks.reset();
    EXPECT_EQ(alias, (FileEntry{"data/alias.pak", sha256_hex("bbb"), 3}));

    fs::create_symlink(private_file, game / "notes.txt");
    Outcome followed = pack("1043", {"--follow-links"});
    ASSERT_EQ(followed.status, 0) << followed.err;
    Manifest m = written_manifest();
    auto notes =
        std::find_if(m.game.begin(), m.game.end(), [](const FileEntry& e) { return e.path == "notes.txt"; });
    ASSERT_NE(notes, m.game.end());
    EXPECT_EQ(notes->sha256, sha256_hex("not for players"));
    EXPECT_EQ(verify().status, 0);
}

// A real pack process killed while it copies a file in: the release already
// published stays in force, and the next pack leaves no trace of the killed one.
TEST_F(ReleaseTest, APackKilledMidwayIsClearedByTheNext) {
    ASSERT_EQ(pack("1042").status, 0);
    const std::string published = read_all(out / "manifest.json");
    write_big(game / "data" / "zz-big.pak", std::size_t{160} << 20);

    pid_t pid = start_program(QUENWOLD_PUBLISH_TOOL, pack_args("1043"));
    ASSERT_GT(pid, 0);
    auto staging = [&] {
        std::error_code ec;
        return !fs::is_empty(out / "files" / "incoming", ec) && !ec;
    };
    bool caught = false;
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !caught && std::chrono::steady_clock::now() < end && ::waitpid(pid, &status, WNOHANG) == 0;) {
        caught = staging();
        if (caught)
            ::kill(pid, SIGKILL);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!caught) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(caught) << "the pack ended before it was seen copying";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(partial_files(out), std::vector<std::string>{});  // what the kill left

    EXPECT_EQ(read_all(out / "manifest.json"), published);
    Outcome checked = verify();
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.out, "release 1.4.2 (build 1042)\nserial 1, never expires\n");

    Outcome next = pack("1043");
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(partial_files(out), std::vector<std::string>{});
    EXPECT_EQ(wrong_objects(out), std::vector<std::string>{});
    EXPECT_EQ(verify().out, verdict("1043"));
}

TEST_F(ReleaseTest, AFullDiskLeavesThePublishedReleaseAndNoPartialObject) {
    const std::string mount = first_program({"/usr/bin/mount", "/bin/mount"}),
                      umount = first_program({"/usr/bin/umount", "/bin/umount"});
    fs::create_directories(out);
    if (mount.empty() ||
        run_program(mount, {"-t", "tmpfs", "-o", "size=4m", "tmpfs", out.string()}).status != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    struct Unmount {
        std::string program;
        fs::path folder;
        ~Unmount() { run_program(program, {"-l", folder.string()}); }
    } unmount{umount, out};

    ASSERT_EQ(pack("1042").status, 0);
    const std::string published = read_all(out / "manifest.json");
    write_all(game / "aa-new.pak", "a new object that fits");
    write_big(game / "data" / "zz-big.pak", std::size_t{6} << 20);
    const fs::path big_object = out / "files" / sha256_hex(read_all(game / "data" / "zz-big.pak"));

    Outcome full = pack("1043");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "quenwold-publish pack: " + big_object.string() + ": " +
                            platform::os_error_text(ENOSPC) + "\n");
    EXPECT_EQ(read_all(out / "manifest.json"), published);
    EXPECT_EQ(verify().out, "release 1.4.2 (build 1042)\nserial 1, never expires\n");
    EXPECT_EQ(partial_files(out), std::vector<std::string>{});
    EXPECT_EQ(wrong_objects(out), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(out / "files" / sha256_hex("a new object that fits")));

    // With room again, the next pack goes through.
    write_big(game / "data" / "zz-big.pak", std::size_t{1} << 20);
    Outcome next = pack("1043");
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(partial_files(out), std::vector<std::string>{});
    EXPECT_EQ(wrong_objects(out), std::vector<std::string>{});
    EXPECT_EQ(verify().out, verdict("1043"));
}

// Read off the system calls: the objects are put on the disk by one syncfs
// once all are in place and before the manifest names them, never one by one.
TEST_F(ReleaseTest, ObjectsGoToTheDiskTogetherBeforeTheManifest) {
    const std::string strace = first_program({"/usr/bin/strace"});
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    const fs::path trace = dir / "trace";
    // LeakSanitizer cannot run under a tracer.
    std::vector<std::string> args{"-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", trace.string()};
    args.insert(args.end(), {"-e", "trace=fsync,fdatasync,syncfs,sync,rename,renameat,renameat2"});
    args.push_back(QUENWOLD_PUBLISH_TOOL);
    std::vector<std::string> packing = pack_args("1042");
    args.insert(args.end(), packing.begin(), packing.end());
    Outcome r = run_program(strace, args);
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::string> calls;  // "syncfs", "fsync", or the target of a rename
    // A call another thread interrupts is cut in two: "... <unfinished ...>", then "<... resumed>".
    const std::regex call(R"(^\d+ +(\w+)\((.*?)(\) += (-?\d+)| <unfinished \.\.\.>$))");
    std::istringstream lines(read_all(trace));
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call) || m[4] == "-1") continue;
        if (m[1].str().starts_with("rename")) {
            std::string a = m[2];
            auto end = a.rfind('"'), begin = a.rfind('"', end - 1);
            calls.push_back(fs::path(a.substr(begin + 1, end - begin - 1)).filename().string());
        } else {
            calls.push_back(m[1]);
        }
    }
    const Manifest m = written_manifest();
    std::vector<std::string> objects{m.launcher.sha256};
    for (const FileEntry& e : m.game) objects.push_back(e.sha256);
    std::sort(objects.begin(), objects.end());
    objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
    // A file of one chunk has its chunk's name in chunks/ as well.
    for (const auto& e : fs::directory_iterator(out / "chunks"))
        if (e.is_regular_file()) objects.push_back(e.path().filename().string());
    std::sort(objects.begin(), objects.end());
    ASSERT_GE(calls.size(), objects.size() + 3) << read_all(trace);
    std::vector<std::string> renamed(calls.begin(), calls.begin() + static_cast<long>(objects.size()));
    std::sort(renamed.begin(), renamed.end());
    EXPECT_EQ(renamed, objects) << read_all(trace);
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(objects.size()), calls.end()),
              (std::vector<std::string>{"syncfs", "syncfs", "1.json.sig", "1.json", "manifest.json.sig",
                                        "manifest.json"}))
        << read_all(trace);
}

// The store alone, given sources that do not match what was hashed.
TEST(ObjectStore, PutsOnlyContentThatMatchesItsNameAndTakesBackWhatItAdded) {
    TempDir dir;
    const fs::path objects = dir / "files";
    write_all(dir / "source", "the content");
    const FileEntry right{"a.pak", sha256_hex("the content"), 11};
    write_all(objects / "incoming" / "1-0.part", "left by a killed run");
    write_all(objects / (right.sha256 + ".part"), "left by an earlier version");
    write_all(objects / "notes", "not ours to remove");
    {
        ObjectStore store(objects);
        ASSERT_TRUE(store.open());
        EXPECT_EQ(partial_files(dir.path()), std::vector<std::string>{});
        EXPECT_TRUE(fs::exists(objects / "notes"));

        struct Case {
            const char* name;
            FileEntry entry;
            fs::path source;
            std::string error;
        };
        const Case cases[] = {
            {"changed since hashed",
             {"a.pak", sha256_hex("what it held"), 11},
             dir / "source",
             ": changed while packing; pack again"},
            {"grew since hashed", {"a.pak", right.sha256, 10}, dir / "source", ": changed while packing"},
            {"gone", right, dir / "gone", "gone: No such file or directory (os error 2)"},
        };
        for (const Case& c : cases) {
            auto put = store.put(c.entry, c.source);
            ASSERT_FALSE(put) << c.name;
            EXPECT_NE(put.error().find(c.error), std::string::npos) << c.name << ": " << put.error();
            EXPECT_FALSE(fs::exists(objects / c.entry.sha256)) << c.name;
            EXPECT_EQ(partial_files(dir.path()), std::vector<std::string>{}) << c.name;
        }
        auto put = store.put(right, dir / "source");
        ASSERT_TRUE(put);
        EXPECT_TRUE(*put);
        EXPECT_EQ(read_all(objects / right.sha256), "the content");
        EXPECT_FALSE(*store.put(right, dir / "source"));  // already right
        EXPECT_TRUE(store.flush());
    }
    EXPECT_FALSE(fs::exists(objects / right.sha256));  // not kept: taken back
    EXPECT_FALSE(fs::exists(objects / "incoming"));
    EXPECT_TRUE(fs::exists(objects / "notes"));
}

}  // namespace
}  // namespace quenwold::publish::testing
