/*
 * Republishes releases that were already packed, and writes each signed manifest pair into the
 * folder it is served from. set_rollout and roll_back follow the same path: read_signed_pair
 * accepts a pair only under the given key, the manifest gets a new serial, and sign_and_publish
 * signs it, reads it back and hands it to publish_pair. publish_pair does the writing, and its
 * order matters: the kept copy, then the previous pair, then the served pair. The serial only
 * moves up, and the objects under files/ and chunks/ are checked for but not written.
 */
#include "release_history.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "keys.hpp"
#include "manifest_json.hpp"
#include "pack.hpp"
#include "quenwold/install/chunk_list.hpp"
#include "quenwold/install/chunker.hpp"
#include "quenwold/install/verify.hpp"
#include "quenwold/install/zstd.hpp"

namespace quenwold::publish {
namespace {

using platform::display;
using platform::Path;

struct SignedPair {
    std::string json, signature;
    Manifest manifest;  // with the chunks it names
};

// A pair that verifies with the key's own public key, so that nothing a
// server or a hand put there is ever signed again.
Expected<SignedPair, std::string> read_signed_pair(const Path& manifest_file, const Path& signature_file,
                                                   std::string_view public_key) {
    // The raw bytes are kept as read, because the signature covers exactly these bytes; a manifest
    // written out again from its parsed form might not match it.
    auto bytes = platform::read_file(manifest_file);
    if (!bytes) return unexpected(display(manifest_file) + ": " + bytes.error());
    auto signature = platform::read_file(signature_file);
    if (!signature) return unexpected(display(signature_file) + ": " + signature.error());
    auto verified = verify_manifest(*bytes, platform::utf8_lossy(*signature), public_key);
    if (!verified) {
        // An Invalid error means the manifest itself was refused, so its message is passed on; the
        // other failures are reported as a signature this key did not make.
        if (auto* invalid = std::get_if<VerifyError::Invalid>(&verified.error().kind))
            return unexpected(display(manifest_file) + ": the launcher refuses it: " + invalid->message);
        return unexpected(display(manifest_file) +
                          ": not signed by this key; only a release signed with it is "
                          "signed again");
    }
    // Parsed a second time to get the chunk references, because the callers write their new JSON
    // from this manifest and would otherwise drop them.
    auto chunked = parse_manifest_with_chunks(*bytes);
    if (!chunked) return unexpected(display(manifest_file) + ": the chunks it names: " + chunked.error());
    return SignedPair{std::move(*bytes), platform::utf8_lossy(*signature), std::move(*chunked)};
}

// A missing file and one that does not parse both count as no published release, so the first
// publish into an empty folder simply leaves no previous pair.
std::optional<Manifest> published_manifest(const Path& dir) {
    auto bytes = platform::read_file(dir / "manifest.json");
    if (!bytes) return std::nullopt;
    auto manifest = parse_manifest(*bytes);
    if (!manifest) return std::nullopt;
    return *manifest;
}

// Signs the manifest and checks that the launcher reads back what was meant.
Expected<void, std::string> sign_and_publish(const Path& dir, const SigningKey& key,
                                             const Manifest& with_chunks) {
    // This one string is signed, checked and published, so the signature cannot belong to a
    // different rendering of the manifest.
    std::string json = manifest_json(with_chunks);
    auto signed_hex = sign_hex(key.get(), json);
    if (!signed_hex) return unexpected(signed_hex.error());
    std::string signature = *signed_hex + "\n";
    auto back = parse_manifest_with_chunks(json);
    // Three things must hold before a file is written: the JSON parses with its chunks, it equals
    // the manifest that was meant, and the signature verifies with the public half of the key. On
    // failure the served pair stays as it was.
    if (!back || *back != with_chunks || !verify_manifest(json, signature, public_key_hex(key.get())))
        return unexpected("the re-signed manifest does not read back as written");
    return publish_pair(dir, with_chunks, json, signature);
}

Expected<std::uint64_t, std::string> serial_after(std::uint64_t serial, const Path& file) {
    // One more than the highest value would wrap to 0, which is below every serial already
    // published.
    if (serial == std::numeric_limits<std::uint64_t>::max())
        return unexpected(display(file) + " has the highest serial there is");
    return serial + 1;
}

}  // namespace

Path manifest_dir(const Path& out_dir, std::string_view platform, const std::optional<std::string>& channel) {
    // The platform plays no part without a channel; with "linux-x64" and "live" the result is
    // OUTDIR/linux-x64/live.
    if (!channel) return out_dir;
    return out_dir / platform::path_from_utf8(platform) / platform::path_from_utf8(*channel);
}

Expected<void, std::string> publish_pair(const Path& dir, const Manifest& manifest, const std::string& json,
                                         const std::string& signature) {
    // The kept copy comes first, so a failure here returns while the served pair is still the old
    // one.
    if (auto r = platform::create_dirs(dir / kept_releases_folder); !r)
        return unexpected(display(dir / kept_releases_folder) + ": " + r.error());
    // The serial is the file name, so a manifest without one is published but not kept. Serial 7
    // gives 7.json and 7.json.sig.
    if (manifest.serial) {
        const std::string name = std::to_string(*manifest.serial) + ".json";
        const Path kept = dir / kept_releases_folder / platform::path_from_utf8(name);
        if (auto r = write_pair_files(
                kept, dir / kept_releases_folder / platform::path_from_utf8(name + ".sig"), json, signature);
            !r)
            return unexpected(r.error());
    }
    // The previous pair stays the last release every install could take: a
    // staged one replaced before it reached them all never becomes it.
    if (auto current = published_manifest(dir);
        current && current->rollout.value_or(100) == 100 && current->build != manifest.build) {
        // Copied byte for byte, since the old signature fits only the old bytes, and before
        // write_release_files replaces them. With 1043 at full rollout, publishing 1044 at 10
        // percent makes 1043 the previous pair. Widening 1044 changes nothing because the build is
        // the same, and publishing 1045 while 1044 stands at 50 leaves 1043 there as well.
        auto bytes = platform::read_file(dir / "manifest.json");
        auto sig = platform::read_file(dir / "manifest.json.sig");
        if (bytes && sig)
            if (auto r = write_pair_files(dir / previous_manifest_name, dir / previous_signature_name, *bytes,
                                          *sig);
                !r)
                return unexpected(r.error());
    }
    return write_release_files(dir, json, signature);
}

Expected<Manifest, std::string> set_rollout(const Path& key_file, std::uint32_t percent, const Path& dir) {
    auto key = read_key_file(key_file);
    if (!key) return unexpected(key.error());
    const Path manifest_file = dir / "manifest.json";
    auto current = read_signed_pair(manifest_file, dir / "manifest.json.sig", public_key_hex(key->get()));
    if (!current) return unexpected(current.error());
    // Build, launcher, game files and expiry carry over; only the serial and the rollout change
    // below.
    Manifest manifest = std::move(current->manifest);
    if (!manifest.serial)
        return unexpected(display(manifest_file) + " has no serial: pack the release again with --serial N");
    auto serial = serial_after(*manifest.serial, manifest_file);
    if (!serial) return unexpected(serial.error());
    // The new serial also gives the kept copy a name of its own: widening serial 3 writes
    // releases/4.json and leaves 3.json as it was.
    manifest.serial = *serial;
    manifest.rollout = percent;
    if (auto r = sign_and_publish(dir, *key, manifest); !r) return unexpected(r.error());
    return manifest;
}

Expected<Manifest, std::string> roll_back(const Path& key_file, std::string_view build,
                                          std::optional<std::int64_t> expires, const Path& out_dir,
                                          const Path& dir) {
    auto key = read_key_file(key_file);
    if (!key) return unexpected(key.error());
    const std::string public_key = public_key_hex(key->get());
    const Path manifest_file = dir / "manifest.json";
    auto current = read_signed_pair(manifest_file, dir / "manifest.json.sig", public_key);
    if (!current) return unexpected(current.error());
    // Checked before the search, because the highest serial starts from this one.
    if (!current->manifest.serial)
        return unexpected(display(manifest_file) + " has no serial: pack the release again with --serial N");

    // The newest kept release of that build, among those this key signed.
    const Path kept_dir = dir / kept_releases_folder;
    std::optional<SignedPair> chosen;
    // Tracks the highest serial seen over all builds, not just the wanted one. With serial 4
    // served and a kept pair at 6, the next serial is 7, so 6.json is not written over.
    std::uint64_t highest = *current->manifest.serial;
    auto names = platform::list_dir(kept_dir);
    if (names) {
        for (const std::string& text : *names) {
            // Skips the signatures, since "3.json.sig" does not end in ".json"; each is read
            // together with its manifest.
            if (!text.ends_with(".json")) continue;
            auto kept = read_signed_pair(kept_dir / platform::path_from_utf8(text),
                                         kept_dir / platform::path_from_utf8(text + ".sig"), public_key);
            // A kept pair that cannot be read, is signed by another key or has no serial is passed
            // over instead of ending the rollback; it counts neither as a candidate nor towards
            // the highest serial.
            if (!kept || !kept->manifest.serial) continue;
            highest = std::max(highest, *kept->manifest.serial);
            // Serials are compared as numbers, so the order of the listing does not matter:
            // 10.json wins over 9.json although it sorts before it as text.
            if (kept->manifest.build == build &&
                (!chosen || *kept->manifest.serial > *chosen->manifest.serial))
                chosen = std::move(*kept);
        }
    }
    // A kept folder that could not be listed ends here too, as nothing was chosen.
    if (!chosen)
        return unexpected(display(kept_dir) + " holds no release of build " + std::string(build) +
                          " signed with this key");
    Manifest manifest = std::move(chosen->manifest);

    // Its objects must all still be served; a folder pruned since cannot roll back.
    std::vector<std::string> missing;
    // Looks in out_dir, not dir, because all channels share the objects there. Names are collected
    // instead of stopping at the first, so that the error can tell how many are gone.
    auto needs = [&](const std::string& object) {
        if (!platform::exists(out_dir / platform::path_from_utf8(object))) missing.push_back(object);
    };
    needs("files/" + manifest.launcher.sha256);
    for (const FileEntry& entry : manifest.game) {
        // A file without a chunk list is fetched whole, so its one object under files/ is all it
        // needs.
        if (!entry.chunks) {
            needs("files/" + entry.sha256);
            continue;
        }
        // The manifest names only the list; the chunks' own names are inside it, so it has to be
        // read and unpacked to check them.
        const std::string list_name = "chunks/" + entry.chunks->sha256;
        auto frame = platform::read_file(out_dir / platform::path_from_utf8(list_name));
        auto bytes =
            frame ? zstd_decompress(*frame, entry.chunks->size) : Expected<std::string, std::string>("");
        auto list = frame && bytes ? parse_chunk_list(*bytes, static_cast<std::uint32_t>(chunk_params.max))
                                   : Expected<ChunkList, std::string>(unexpected(std::string("unread")));
        if (!list) {
            // A list that is gone or unreadable counts as one missing object; the chunks it would
            // name cannot be known and are not counted.
            missing.push_back(list_name);
            continue;
        }
        for (const ChunkRecord& chunk : list->chunks) needs("chunks/" + chunk.sha256);
    }
    if (!missing.empty())
        return unexpected(display(out_dir) + " no longer holds " + std::to_string(missing.size()) +
                          " objects of build " + std::string(build) + ", the first " + missing.front() +
                          "; pack its game folder again instead");

    auto serial = serial_after(highest, manifest_file);
    if (!serial) return unexpected(serial.error());
    manifest.serial = *serial;
    // Without a rollout the release counts as 100 percent, also for publish_pair when a later
    // release replaces it.
    manifest.rollout.reset();
    // Replaces the kept release's own expiry, which may have passed by now; without a value the
    // release never expires.
    manifest.expires = expires;
    if (auto r = sign_and_publish(dir, *key, manifest); !r) return unexpected(r.error());
    return manifest;
}

}  // namespace quenwold::publish
