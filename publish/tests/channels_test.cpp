// One store for every platform and channel, the pairs pack keeps, staged
// rollouts and rollbacks, through the real tool.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/verify.hpp"

namespace quenwold::publish::testing {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failed
// parse it returns an empty Manifest, so the test goes on and reports its other mismatches instead
// of reading through an error.
Manifest manifest_at(const fs::path& file) {
    auto m = parse_manifest_with_chunks(read_all(file));
    EXPECT_TRUE(m) << file << ": " << (m ? "" : m.error());
    return m ? *m : Manifest{};
}

// Packs for two platforms and two channels into one folder, then checks that the objects are
// shared while the manifests and their serials stay apart.
TEST_F(ReleaseTest, OneStoreForEveryPlatformAndChannel) {
    whole_files = false;
    const std::string linux_launcher = program_for(linux_x64, "launcher build 1");
    ASSERT_EQ(pack("1042", {"--channel", "live", "--serial", "7"}).status, 0);
    // Replaces the launcher that the first pack used, so every release from here on belongs to
    // linux-x64.
    write_all(launcher, linux_launcher);
    // Serial 1 is accepted although windows-x64/live is at 7, because next_serial looks only at
    // the manifest in the folder being published to.
    Outcome linux_live = pack("1042", {"--channel", "live", "--serial", "1"});
    ASSERT_EQ(linux_live.status, 0) << linux_live.err;
    // The game's chunks are the Windows release's: only the Linux launcher is new.
    EXPECT_NE(linux_live.out.find("\nfiles/: 1 objects added, " + std::to_string(linux_launcher.size()) +
                                  " bytes\nchunks/: 0 objects added"),
              std::string::npos)
        << linux_live.out;
    // A channel's first release needs its serial, as a new folder does.
    Outcome beta =
        publish({"pack", "--key", key.string(), "--version", "1.4.3", "--build", "1043", "--launcher",
                 launcher.string(), "--game", game.string(), "--channel", "beta", out.string()});
    // The command above gives no --serial and the beta folder has no manifest yet, so there is
    // nothing to count from.
    EXPECT_EQ(beta.status, 1);
    EXPECT_NE(beta.err.find("linux-x64/beta holds no manifest.json"), std::string::npos) << beta.err;
    ASSERT_EQ(pack("1043", {"--channel", "beta", "--serial", "1"}).status, 0);
    // Serials count per manifest path.
    ASSERT_EQ(pack("1044", {"--channel", "live", "--serial", "2"}).status, 0);
    // Leaves --serial out again, but now the folder has a manifest at serial 2, so the tool takes
    // 3 by itself.
    Outcome next =
        publish({"pack", "--key", key.string(), "--version", "1.4.3", "--build", "1045", "--launcher",
                 launcher.string(), "--game", game.string(), "--channel", "live", out.string()});
    ASSERT_EQ(next.status, 0) << next.err;

    struct Where {
        const char* folder;
        const char* platform;
        const char* channel;
        std::string build;
        std::uint64_t serial;
    };
    // What each folder must serve at the end. Three releases went to linux-x64/live, builds 1042,
    // 1044 and 1045 under serials 1, 2 and 3, and only the last is served; the Windows folder
    // still has its first one.
    const Where wheres[] = {
        {"windows-x64/live", "windows-x64", "live", "1042", 7},
        {"linux-x64/live", "linux-x64", "live", "1045", 3},
        {"linux-x64/beta", "linux-x64", "beta", "1043", 1},
    };
    for (const Where& w : wheres) {
        const fs::path folder = out / w.folder;
        Manifest m = manifest_at(folder / "manifest.json");
        EXPECT_EQ(m.platform, w.platform) << w.folder;
        EXPECT_EQ(m.channel, w.channel) << w.folder;
        EXPECT_EQ(m.build, w.build) << w.folder;
        EXPECT_EQ(m.serial, w.serial) << w.folder;
        EXPECT_TRUE(verify_manifest(read_all(folder / "manifest.json"),
                                    read_all(folder / "manifest.json.sig"), public_key))
            << w.folder;
        // Objects are looked up under the shared root by their hash, whichever folder named them.
        EXPECT_TRUE(fs::exists(out / "files" / m.launcher.sha256)) << w.folder;
        for (const FileEntry& e : m.game)
            EXPECT_TRUE(fs::exists(out / "chunks" / e.chunks->sha256)) << e.path;
        // A copy of the objects beside the manifest would mean that the channels do not share one
        // store.
        EXPECT_FALSE(fs::exists(folder / "files")) << w.folder;
        EXPECT_FALSE(fs::exists(folder / "chunks")) << w.folder;
        Outcome verified = publish(
            {"verify", "--key", public_key, "--platform", w.platform, "--channel", w.channel, out.string()});
        EXPECT_EQ(verified.status, 0) << w.folder << ": " << verified.out;
        EXPECT_TRUE(verified.out.starts_with("release 1.4.")) << verified.out;
    }
    Outcome half = publish({"verify", "--key", public_key, "--channel", "live", out.string()});
    // One option without the other is reported with status 2, unlike the refused pack above, which
    // gave 1.
    EXPECT_EQ(half.status, 2);
    EXPECT_NE(half.err.find("--platform and --channel go together"), std::string::npos) << half.err;
    // Every pack so far named a channel, so none may have written to the root.
    EXPECT_FALSE(fs::exists(out / "manifest.json"));
    // Without a channel the pair is where it always was, naming none.
    ASSERT_EQ(pack("1046").status, 0);
    // Checked both as parsed and in the raw text, so that the member is left out entirely and not
    // written with an empty value.
    EXPECT_EQ(manifest_at(out / "manifest.json").channel, std::nullopt);
    EXPECT_EQ(read_all(out / "manifest.json").find("channel"), std::string::npos);
}

// Every pair packed is kept; the served previous pair is the last release
// that reached every install, whatever staged ones came after it.
TEST_F(ReleaseTest, KeepsEveryPairAndServesTheReleaseBeforeAStagedOne) {
    // The serials run through the whole test: builds 1042, 1043 and 1044 take 1 to 3, the widening
    // 4, build 1045 takes 5 and the last rollout change 6.
    ASSERT_EQ(pack("1042").status, 0);
    // The first release replaces nothing, so there is no previous pair yet.
    EXPECT_FALSE(fs::exists(out / "manifest.previous.json"));
    const std::string first = read_all(out / "manifest.json"),
                      first_sig = read_all(out / "manifest.json.sig");
    ASSERT_EQ(pack("1043").status, 0);
    const std::string second = read_all(out / "manifest.json"),
                      second_sig = read_all(out / "manifest.json.sig");
    // Compared as bytes, because the old signature verifies only if the old manifest is copied
    // unchanged.
    EXPECT_EQ(read_all(out / "manifest.previous.json"), first);
    EXPECT_EQ(read_all(out / "manifest.previous.json.sig"), first_sig);
    ASSERT_EQ(pack("1044", {"--rollout", "10"}).status, 0);
    EXPECT_EQ(manifest_at(out / "manifest.json").rollout, 10u);
    EXPECT_NE(read_all(out / "manifest.json").find("\n  \"rollout\": 10,\n"), std::string::npos);
    // Build 1043 has no rollout, which counts as every install, so the staged 1044 makes it the
    // previous release.
    EXPECT_EQ(read_all(out / "manifest.previous.json"), second);

    // Widened: the same release under the next serial; the previous pair stays.
    Outcome widened = publish({"rollout", "--key", key.string(), "50", out.string()});
    ASSERT_EQ(widened.status, 0) << widened.err;
    EXPECT_EQ(widened.out, "release 1.4.2 (build 1044) rolled out to 50% of installs: serial 4\n");
    Manifest at_fifty = manifest_at(out / "manifest.json");
    EXPECT_EQ(at_fifty.rollout, 50u);
    EXPECT_EQ(at_fifty.serial, 4u);
    // Takes the kept pair of serial 3 and changes only the rollout and the serial. Equality with
    // the served manifest then shows that widening touched no other field.
    Manifest at_ten = manifest_at(out / "releases" / "3.json");
    at_ten.rollout = 50;
    at_ten.serial = 4;
    EXPECT_EQ(at_fifty, at_ten);
    EXPECT_EQ(read_all(out / "manifest.previous.json"), second);
    // Replaced while staged: the previous pair is still the last whole one.
    serial = 4;
    // The rollout command used serial 4 without going through pack, so the fixture's counter was
    // moved by hand and this release gets 5. The build it replaces stood at 50 percent and is
    // therefore not made the previous one.
    ASSERT_EQ(pack("1045").status, 0);
    EXPECT_EQ(read_all(out / "manifest.previous.json"), second);
    // Halts build 1045 with a rollout of 0, which is a real value and must not be read as no
    // rollout at all.
    ASSERT_EQ(publish({"rollout", "--key", key.string(), "0", out.string()}).status, 0);
    EXPECT_EQ(manifest_at(out / "manifest.json").rollout, 0u);

    // Each serial has its own kept pair, including the two made by the rollout command, and each
    // must verify by itself.
    for (std::uint64_t s = 1; s <= 6; ++s) {
        const fs::path kept = out / "releases" / (std::to_string(s) + ".json");
        EXPECT_EQ(manifest_at(kept).serial, s);
        EXPECT_TRUE(verify_manifest(read_all(kept), read_all(kept.string() + ".sig"), public_key)) << kept;
    }
    // The kept copy and the served manifest are written from the same text, so the newest two are
    // identical.
    EXPECT_EQ(read_all(out / "releases" / "6.json"), read_all(out / "manifest.json"));
    EXPECT_EQ(verify().status, 0) << verify().out;

    // Another key's release is not signed again.
    Outcome other = publish({"keygen", (dir / "other.pem").string()});
    ASSERT_EQ(other.status, 0);
    // The key is well formed but did not sign the served manifest, so read_signed_pair refuses
    // before a new serial is chosen.
    Outcome refused = publish({"rollout", "--key", (dir / "other.pem").string(), "100", out.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("not signed by this key"), std::string::npos) << refused.err;
    // Still 6, so the refused command published nothing.
    EXPECT_EQ(manifest_at(out / "manifest.json").serial, 6u);
}

// Rolls back from a staged, expiring release to an earlier one using only what the store holds,
// then checks that a store lacking an object refuses.
TEST_F(ReleaseTest, RollbackRestoresAnEarlierBuildWithoutItsGameFolder) {
    whole_files = false;
    ASSERT_EQ(pack("1042").status, 0);
    const Manifest first = manifest_at(out / "manifest.json");
    // Changes one game file, so that the two builds differ in their content and not only in their
    // number.
    write_all(game / "data" / "b.pak", "the new b");
    // A rollout and an expiry are set here so that the checks below can show that neither reaches
    // the restored release.
    ASSERT_EQ(pack("1043", {"--rollout", "20", "--expires-in", "30"}).status, 0);
    // From here on the store is the only source; a rollback that needed the game folder would
    // fail.
    fs::remove_all(game);

    // No kept pair has this build, so the search ends without a choice and nothing is signed.
    Outcome missing = publish({"rollback", "--key", key.string(), "--to", "999", out.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("holds no release of build 999 signed with this key"), std::string::npos)
        << missing.err;

    Outcome back = publish({"rollback", "--key", key.string(), "--to", "1042", out.string()});
    ASSERT_EQ(back.status, 0) << back.err;
    // The kept serials are 1 and 2, so the restored build gets 3 and not its old serial 1, which
    // would be lower than the one already served.
    EXPECT_EQ(back.out, "rolled back to release 1.4.2 (build 1042): serial 3\n");
    Manifest restored = manifest_at(out / "manifest.json");
    EXPECT_EQ(restored.serial, 3u);
    EXPECT_EQ(restored.rollout, std::nullopt);
    EXPECT_EQ(restored.expires, std::nullopt);
    // The restored manifest must equal the first one in every field except the serial.
    Manifest want = first;
    want.serial = 3;
    EXPECT_EQ(restored, want);
    // The rollback took this serial without going through pack, so the fixture's counter is set by
    // hand before verdict is compared.
    serial = 3;
    Outcome verified = verify();
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_EQ(verified.out, verdict("1042"));

    // A store that lost one of its objects cannot roll back, and nothing changes.
    const std::string list = first.game.back().chunks->sha256;
    // Removes the chunk list of one game file, not a chunk. roll_back then cannot learn which
    // chunks that list named and counts just the list, hence the 1 in the message below.
    fs::remove(out / "chunks" / list);
    // Read after the removal and before the second rollback, to compare the served bytes
    // afterwards.
    const std::string served = read_all(out / "manifest.json");
    Outcome pruned = publish({"rollback", "--key", key.string(), "--to", "1042", out.string()});
    EXPECT_EQ(pruned.status, 1);
    EXPECT_NE(pruned.err.find(" no longer holds 1 objects of build 1042, the first chunks/" + list +
                              "; pack its game folder again instead"),
              std::string::npos)
        << pruned.err;
    // The objects are checked before signing, so the refused rollback leaves the served manifest
    // byte for byte the same.
    EXPECT_EQ(read_all(out / "manifest.json"), served);
}

}  // namespace
}  // namespace quenwold::publish::testing
