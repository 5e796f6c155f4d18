#pragma once
// A signing key, a signed launcher, a small game tree with awkward names and patch
// notes that need escaping, ready to be packed into out/.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "../../install/tests/support/program_image.hpp"
#include "pe_image.hpp"
#include "quenwold/install/manifest.hpp"
#include "support.hpp"

namespace quenwold::publish::testing {

using ::quenwold::testing::program_for;

class ReleaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        Outcome made = publish({"keygen", key.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        public_key = made.out.substr(0, 64);
        write_all(launcher, launcher_bytes);
        write_all(game / "quenwold.exe",
                  "\x7f"
                  "ELF the game");
        write_all(game / "data" / "level.1" / "a..b.pak", std::string(200000, 'x'));
        write_all(game / "data" / "b.pak", "bbb");
        write_all(game / "copy-of-b.pak", "bbb");
        write_all(game / "Z first.txt", "");
        write_all(notes, notes_text);
    }

    // Each pack is given the next serial, as a studio gives each release.
    // Most tests are of the whole objects, which every launcher fetches.
    bool whole_files = true;
    Outcome pack(const std::string& build, std::vector<std::string> extra = {}) {
        return publish(pack_args(build, std::move(extra)));
    }
    std::vector<std::string> pack_args(const std::string& build, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{
            "pack",    "--key",        key.string(), "--version",       "1.4.2",  "--build",    build,
            "--notes", notes.string(), "--launcher", launcher.string(), "--game", game.string()};
        if (std::find(extra.begin(), extra.end(), "--serial") == extra.end())
            args.insert(args.end(), {"--serial", std::to_string(++serial)});
        if (whole_files) args.push_back("--whole-files");
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out.string());
        return args;
    }
    Outcome verify() {
        if (whole_files) return publish({"verify", "--key", public_key, "--whole-files", out.string()});
        return publish({"verify", "--key", public_key, out.string()});
    }
    // What verify says first about a sound release of the last serial packed.
    std::string verdict(const std::string& build = "1042") const {
        return "release 1.4.2 (build " + build + ")\nserial " + std::to_string(serial) + ", never expires\n";
    }
    // Changes the published manifest by hand and signs it again with the release
    // key, by openssl, as a studio's own script might. False without openssl.
    bool edit_manifest(const std::function<void(std::string&)>& edit) {
        if (!have_openssl()) return false;
        std::string json = read_all(out / "manifest.json");
        edit(json);
        write_all(out / "manifest.json", json);
        const fs::path raw = dir / "edited.sig";
        if (openssl({"pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in",
                     (out / "manifest.json").string(), "-out", raw.string()})
                .status != 0)
            return false;
        std::string hex;
        for (unsigned char c : read_all(raw))
            hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 0xf];
        write_all(out / "manifest.json.sig", hex + "\n");
        return true;
    }
    Manifest written_manifest() {
        auto m = parse_manifest_with_chunks(read_all(out / "manifest.json"));
        EXPECT_TRUE(m) << m.error();
        return m ? *m : Manifest{};
    }

    TempDir dir;
    fs::path key = dir / "release.pem", launcher = dir / "launcher.exe", game = dir / "game",
             notes = dir / "notes.txt", out = dir / "out";
    std::string public_key;
    const std::string launcher_bytes = signed_pe_image("launcher build 1");
    std::uint64_t serial = 0;  // of the last pack
    const std::string notes_text =
        "Fixed \"quotes\", back\\slashes,\ttabs,\r\nline ends,\x01 and \xc3\xa9t\xc3\xa9.\n";
};

}  // namespace quenwold::publish::testing
