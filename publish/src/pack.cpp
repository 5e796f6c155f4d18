#include "pack.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "keys.hpp"
#include "manifest_json.hpp"
#include "object_store.hpp"
#include "quenwold/install/atomic.hpp"
#include "quenwold/install/chunk_list.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/release_target.hpp"
#include "quenwold/install/verify.hpp"
#include "quenwold/install/windows_names.hpp"
#include "release_history.hpp"
#include "release_serial.hpp"
#include "text.hpp"

namespace quenwold::publish {
namespace {

namespace fs = std::filesystem;
using platform::display;
using platform::Path;

constexpr const char* manifest_name = "manifest.json";
constexpr const char* signature_name = "manifest.json.sig";
constexpr const char* objects_folder = "files";
constexpr const char* chunks_folder = "chunks";

struct SourceFile {
    std::string path;  // as the manifest names it
    Path file;
};

std::string in_quotes(std::string_view text) {
    // Appended piece by piece: GCC 12 sees a false overlap in the temporaries of operator+ here.
    std::string out = "\"";
    out.append(printable_name(text)).append("\"");
    return out;
}

// How close a manifest is to the largest one a launcher reads.
std::string manifest_size_text(std::size_t bytes) {
    const std::uint64_t tenths = std::uint64_t{bytes} * 1000 / manifest_limit_bytes;
    const std::string share =
        tenths == 0 ? "under 0.1" : std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
    return "manifest.json is " + std::to_string(bytes) + " bytes, " + share + "% of the " +
           std::to_string(manifest_limit_bytes >> 20) + " MiB a launcher reads";
}

bool lies_inside(const Path& folder, const Path& outer);

// A link to a file elsewhere would publish that file (a private one, as like
// as not) under a game path; only a studio that means it follows one.
Expected<void, std::string> check_link(const Path& link, const Path& dir, bool follow_links) {
    if (follow_links) return {};
    std::error_code ec;
    Path target = fs::canonical(link, ec);
    if (ec) return unexpected(display(link) + ": " + platform::os_error_text(ec.value()));
    if (lies_inside(target, dir)) return {};
    return unexpected(display(link) + ": a link to " + display(target) +
                      ", outside the game folder; copy the file in, or pack with --follow-links");
}

// Every file under dir, with '/' between the parts of its relative path, in
// byte order of those paths so that the same tree always gives the same manifest.
Expected<std::vector<SourceFile>, std::string> list_game_files(const Path& dir, bool follow_links) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(dir, ec))) return unexpected(display(dir) + ": not a folder");
    std::vector<SourceFile> files;
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const Path& file = it->path();
        fs::file_status own = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(own)) continue;
        fs::file_status target = fs::status(file, ec);
        if (fs::is_directory(target))
            return unexpected(display(file) + ": a link to a folder; copy the folder in instead");
        if (ec || !fs::is_regular_file(target)) return unexpected(display(file) + ": not a plain file");
        if (fs::is_symlink(own)) {
            if (auto r = check_link(file, dir, follow_links); !r) return unexpected(r.error());
        }

        std::string path;
        for (const Path& piece : file.lexically_relative(dir)) {
            std::string name = utf8_name(piece);
            if (!platform::is_utf8(name)) return unexpected(display(file) + ": the file name is not UTF-8");
            if (!path.empty()) path += '/';
            path += name;
        }
        if (std::string why = path_rule_reason(path); !why.empty())
            return unexpected("game file " + in_quotes(path) + " would be refused by the launcher: " + why);
        if (std::string why = windows_name_reason(path); !why.empty())
            return unexpected(name_refused(path, why));
        files.push_back({std::move(path), file});
    }
    if (ec) return unexpected(display(dir) + ": " + platform::os_error_text(ec.value()));
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return files;
}

// The system's reason why a file cannot be read.
std::string read_error(const Path& file) {
    auto r = platform::read_file_pieces(file, 1, [](std::span<const char>) {});
    return display(file) + ": " + (r ? std::string("cannot be read") : r.error());
}

// The start of a file, as much as tells which system a program is for.
Expected<std::string, std::string> program_head(const Path& file) {
    std::string head;
    auto read = platform::read_file_pieces(file, program_head_size, [&](std::span<const char> piece) {
        if (head.size() < program_head_size)
            head.append(piece.data(), std::min(piece.size(), program_head_size - head.size()));
    });
    if (!read) return unexpected(display(file) + ": " + read.error());
    return head;
}

// Each platform's releases need a folder of their own: the launchers of the
// other platform read this one and would refuse every release in it.
Expected<void, std::string> check_folder_platform(const Path& out_dir, std::string_view platform) {
    const Path file = out_dir / manifest_name;
    if (!platform::exists(file)) return {};
    auto bytes = platform::read_file(file);
    if (!bytes) return unexpected(display(file) + ": " + bytes.error());
    auto published = parse_manifest(*bytes);
    if (!published) return unexpected(display(file) + ": not a manifest: " + published.error());
    if (!published->platform || *published->platform == platform) return {};
    return unexpected(display(file) + ": the release there is for " + *published->platform +
                      ", but the launcher is a " + std::string(platform) +
                      " program; pack each platform's releases into a folder of their own");
}

Expected<FileEntry, std::string> describe(std::string path, const Path& file) {
    auto digest = hash_file(file);
    if (!digest) return unexpected(digest.error());
    return FileEntry{std::move(path), std::move(digest->sha256), digest->size};
}

// True when folder lies inside (or is) outer, so packing would read its own output.
bool lies_inside(const Path& folder, const Path& outer) {
    auto full = [](const Path& p) {
        std::error_code ec;
        Path whole = fs::weakly_canonical(fs::absolute(p, ec), ec);
        if (ec) whole = fs::absolute(p, ec).lexically_normal();
        return whole.has_filename() ? whole : whole.parent_path();
    };
    Path a = full(folder), b = full(outer);
    auto [stop, unused] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
    return stop == b.end();
}

// Files are hashed on every core (SHA-256 runs on one core per file).
unsigned hashing_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Files are copied a few at a time for the disk to overlap; small files are
// mostly entries added to the one objects folder, which the system changes one
// at a time, so more threads only wait for each other there (measured:
// 10,000 files of 1-16 KiB packed slower with 4 or 8 than with 2).
unsigned copying_threads(std::uint64_t bytes) {
    constexpr std::uint64_t bytes_per_thread = std::uint64_t{64} << 20;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(bytes / bytes_per_thread, 2, 8));
}

// Hashes the launcher and every game file, in the order given.
Expected<std::vector<FileEntry>, std::string> describe_all(const std::vector<SourceFile>& sources) {
    std::vector<FileEntry> entries(sources.size());
    auto done =
        on_threads(sources.size(), hashing_threads(), [&](std::size_t i) -> Expected<void, std::string> {
            auto entry = describe(sources[i].path, sources[i].file);
            if (!entry) return unexpected(entry.error());
            entries[i] = std::move(*entry);
            return {};
        });
    if (!done) return unexpected(done.error());
    return entries;
}

// Copies every content once into the object store and puts it all on the
// disk; the number of objects written. Files with the same content share one.
struct Stored {
    std::size_t objects = 0;
    std::uint64_t bytes = 0;
};
Expected<Stored, std::string> store_objects(ObjectStore& store, const std::vector<FileEntry>& entries,
                                            const std::vector<SourceFile>& sources) {
    std::vector<std::size_t> firsts;
    std::set<std::string> seen;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!seen.insert(entries[i].sha256).second) continue;
        firsts.push_back(i);
        bytes += entries[i].size;
    }
    std::atomic<std::size_t> written{0};
    std::atomic<std::uint64_t> written_bytes{0};
    auto done =
        on_threads(firsts.size(), copying_threads(bytes), [&](std::size_t n) -> Expected<void, std::string> {
            std::size_t i = firsts[n];
            auto put = store.put(entries[i], sources[i].file);
            if (!put) return unexpected(put.error());
            if (*put) ++written, written_bytes += entries[i].size;
            return {};
        });
    if (!done) return unexpected(done.error());
    return Stored{written.load(), written_bytes.load()};
}

// Files are read and cut a few at a time; the chunks' compression takes every core.
unsigned cutting_threads() { return std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u); }

// Hashes every game file and cuts it into chunks, storing the ones the folder
// lacks, then each file's chunk list; the entries in the order given.
Expected<std::vector<FileEntry>, std::string> cut_all(ChunkPacker& packer,
                                                      const std::vector<SourceFile>& sources) {
    std::vector<FileEntry> entries(sources.size());
    std::vector<std::size_t> lists(sources.size());
    auto done =
        on_threads(sources.size(), cutting_threads(), [&](std::size_t i) -> Expected<void, std::string> {
            auto cut = packer.cut(sources[i].file);
            if (!cut) return unexpected(cut.error());
            entries[i] = FileEntry{sources[i].path, std::move(cut->first.sha256), cut->first.size, {}};
            lists[i] = cut->second;
            return {};
        });
    if (!done) return unexpected(done.error());
    if (auto r = packer.finish_chunks(); !r) return unexpected(r.error());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        auto ref = packer.store_list(lists[i]);
        if (!ref) return unexpected(ref.error());
        entries[i].chunks = std::move(*ref);
    }
    return entries;
}

}  // namespace

// Signature first, then the manifest, each moved into place whole. Both are
// written under partial names beforehand so the two moves are all that can
// fail between them; if the second does, the earlier signature is put back.
Expected<void, std::string> write_release_files(const Path& out_dir, const std::string& json,
                                                const std::string& signature) {
    return write_pair_files(out_dir / manifest_name, out_dir / signature_name, json, signature);
}

Expected<void, std::string> write_pair_files(const Path& manifest, const Path& signature_file,
                                             const std::string& json, const std::string& signature) {
    Path manifest_part = partial_path(manifest), signature_part = partial_path(signature_file);
    auto failed = [&](const Path& target, const std::string& why) {
        (void)platform::remove_file(manifest_part);
        (void)platform::remove_file(signature_part);
        return unexpected(display(target) + ": " + why);
    };
    std::optional<std::string> old_signature;
    if (platform::exists(signature_file)) {
        auto old = platform::read_file(signature_file);
        if (!old) return failed(signature_file, old.error());
        old_signature = std::move(*old);
    }
    if (auto r = platform::write_file(signature_part, signature); !r)
        return failed(signature_file, r.error());
    if (auto r = platform::write_file(manifest_part, json); !r) return failed(manifest, r.error());
    if (auto r = platform::move_over(signature_part, signature_file); !r)
        return failed(signature_file, r.error());
    if (auto r = platform::move_over(manifest_part, manifest); !r) {
        if (old_signature)
            (void)write_file_atomic(signature_file, *old_signature);
        else
            (void)platform::remove_file(signature_file);
        return failed(manifest, r.error());
    }
    return {};
}

bool is_product_name(std::string_view name) {
    return !name.empty() && name.size() <= 64 &&
           name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
               std::string_view::npos;
}

GameExecutableLookup find_game_executable(const std::vector<std::string>& paths) {
    const std::string wanted = game_executable_name;
    const auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::string wanted_lower = lower(wanted);
    GameExecutableLookup lookup;
    for (const std::string& path : paths) {
        if (path == wanted) lookup.found = true;
        // Windows would start "Quenwold.exe" for "quenwold.exe"; Linux and a case-sensitive server would not.
        if (path != wanted && lookup.other_case.empty() && lower(path) == wanted_lower)
            lookup.other_case = path;
    }
    return lookup;
}

std::string name_refused(std::string_view name, std::string_view reason) {
    return in_quotes(name) + " cannot be installed on every player's system: " + std::string(reason);
}

std::string path_rule_reason(std::string_view path) {
    if (is_safe_path(path)) return {};
    if (path.empty()) return "it is empty";
    if (path.front() == '/' || path.front() == '\\') return "it begins with a separator";
    if (path.find(':') != std::string_view::npos) return "it contains ':'";
    return "it has an empty, '.' or '..' part";
}

Expected<PackReport, std::string> pack_release(const PackRequest& request) {
    auto key = read_key_file(request.key_file);
    if (!key) return unexpected(key.error());

    if (!platform::is_utf8(request.version)) return unexpected("the version is not UTF-8 text");
    if (!platform::is_utf8(request.build)) return unexpected("the build is not UTF-8 text");
    std::string why = path_rule_reason(request.build);
    if (why.empty() && request.build.find_first_of("/\\") != std::string::npos)
        why = "it contains a separator";
    if (!why.empty())
        return unexpected("build " + in_quotes(request.build) +
                          " would be refused by the launcher: a build is one folder name, and " + why);
    if (std::string reason = build_name_reason(request.build); !reason.empty())
        return unexpected("build " + name_refused(request.build, reason));

    Manifest manifest{request.version, request.build,   {}, {}, {}, {},
                      request.expires, request.product, {}, {}, {}};
    if (request.notes_file) {
        auto notes = platform::read_file(*request.notes_file);
        if (!notes) return unexpected(display(*request.notes_file) + ": " + notes.error());
        if (!platform::is_utf8(*notes)) return unexpected(display(*request.notes_file) + ": not UTF-8 text");
        manifest.notes = std::move(*notes);
    }

    std::error_code ec;
    fs::file_status launcher_status = fs::status(request.launcher_file, ec);
    if (ec || !fs::exists(launcher_status)) return unexpected(read_error(request.launcher_file));
    if (!fs::is_regular_file(launcher_status))
        return unexpected(display(request.launcher_file) + ": not a plain file");
    std::string launcher_name = utf8_name(request.launcher_file.filename());
    if (!platform::is_utf8(launcher_name))
        return unexpected(display(request.launcher_file) + ": the file name is not UTF-8");
    if (std::string reason = path_rule_reason(launcher_name); !reason.empty())
        return unexpected("launcher " + in_quotes(launcher_name) +
                          " would be refused by the launcher: " + reason);
    if (std::string reason = windows_name_reason(launcher_name); !reason.empty())
        return unexpected("launcher " + name_refused(launcher_name, reason));
    SourceFile launcher{launcher_name, request.launcher_file};
    auto head = program_head(request.launcher_file);
    if (!head) return unexpected(head.error());
    const std::optional<std::string_view> launcher_platform = program_platform(*head);
    if (!launcher_platform)
        return unexpected(
            display(request.launcher_file) +
            ": not a launcher for windows-x64 or linux-x64: it is neither an x86-64 Windows program "
            "(PE) nor an x86-64 Linux one (ELF), so no launcher could start it");
    manifest.platform = std::string(*launcher_platform);

    std::vector<SourceFile> game;
    if (request.game_dir) {
        if (lies_inside(request.out_dir, *request.game_dir))
            return unexpected(display(request.out_dir) + ": lies inside the game folder " +
                              display(*request.game_dir) + "; put it elsewhere");
        auto listed = list_game_files(*request.game_dir, request.follow_links);
        if (!listed) return unexpected(listed.error());
        game = std::move(*listed);
        std::vector<std::string> paths;
        for (const SourceFile& file : game) paths.push_back(file.path);
        if (auto lookup = find_game_executable(paths); !lookup.found && !request.no_game_executable) {
            std::string message = display(*request.game_dir) + ": no " + game_executable_name +
                                  " at the top of the game folder; the launcher starts that file";
            if (!lookup.other_case.empty())
                message += " (found " + lookup.other_case + ": the name must match in case)";
            return unexpected(message + "; --no-game-executable packs without it");
        }
    }

    // Serials count per manifest path: each platform and channel has its own.
    const Path dir = manifest_dir(request.out_dir, *launcher_platform, request.channel);
    auto serial = next_serial(dir, request.serial, request.allow_lower_serial);
    if (!serial) return unexpected(serial.error());
    manifest.serial = *serial;
    manifest.channel = request.channel;
    manifest.rollout = request.rollout;
    ChunkTally chunk_tally;
    if (auto r = check_folder_platform(dir, *launcher_platform); !r) return unexpected(r.error());

    auto launcher_entry = describe_all({launcher});
    if (!launcher_entry) return unexpected(launcher_entry.error());
    manifest.launcher = launcher_entry->front();

    // What can be refused before the game files are read is, so a refused
    // release leaves the output folder untouched: the names, and a manifest
    // too large even with the shortest chunk list references.
    {
        Manifest outline = manifest;
        for (const SourceFile& file : game) {
            std::error_code ec;
            const std::uint64_t size = fs::file_size(file.file, ec);
            // Each file's content taken as its own until the names say otherwise.
            outline.game.push_back({file.path, sha256_hex(file.path), ec ? 0 : size,
                                    ChunksRef{std::string(64, '0'), chunk_list_header_size}});
        }
        if (release_name_refusal(outline)) {
            // Two names of one file are fine when they hold the same bytes.
            auto hashed = describe_all(game);
            if (!hashed) return unexpected(hashed.error());
            for (std::size_t i = 0; i < game.size(); ++i) outline.game[i].sha256 = (*hashed)[i].sha256;
            if (auto refused = release_name_refusal(outline))
                return unexpected(name_refused(refused->name, refused->reason));
        }
        if (std::size_t least = manifest_json(outline).size(); least > manifest_limit_bytes)
            return unexpected(manifest_size_text(least) +
                              ", more than every launcher would read; ship fewer "
                              "files (pack them into archives) or shorter paths");
    }

    ObjectStore chunk_store(request.out_dir / chunks_folder);
    if (auto r = chunk_store.open(); !r) return unexpected(r.error());
    std::optional<std::vector<FileEntry>> game_entries;
    {
        ChunkPacker packer(chunk_store, request.out_dir / chunks_folder, request.level, hashing_threads());
        auto cut = cut_all(packer, game);
        if (!cut) return unexpected(cut.error());
        game_entries = std::move(*cut);
        chunk_tally = packer.tally();
    }
    manifest.game = *game_entries;

    // The rule verify applies as well; two names of one file are refused by
    // the launcher too, and said here in the publisher's terms.
    if (auto refused = release_name_refusal(manifest))
        return unexpected(name_refused(refused->name, refused->reason));
    // The launcher reads this document with its own code; publish nothing it would read differently.
    std::string json = manifest_json(manifest);
    if (json.size() > manifest_limit_bytes)
        return unexpected(manifest_size_text(json.size()) +
                          ", more than every launcher would read; ship fewer "
                          "files (pack them into archives) or shorter paths");
    if (auto back = parse_manifest_with_chunks(json); !back || *back != manifest)
        return unexpected("the manifest does not read back as written" +
                          (back ? std::string() : ": " + back.error()));
    auto signature = sign_hex(key->get(), json);
    if (!signature) return unexpected(signature.error());
    std::string signature_text = *signature + "\n";
    auto verified = verify_manifest(json, signature_text, public_key_hex(key->get()));
    if (!verified) {
        if (auto* invalid = std::get_if<VerifyError::Invalid>(&verified.error().kind))
            return unexpected("the launcher would refuse this release: " + invalid->message);
        return unexpected("the signature does not verify with the key's own public key");
    }
    if (*verified != manifest) return unexpected("the manifest does not read back as written");

    // The launcher is always a whole object: a launcher in the field replaces
    // itself first, and may not know chunks.
    std::vector<SourceFile> whole{launcher};
    std::vector<FileEntry> whole_entries{manifest.launcher};
    if (request.whole_files) {
        whole.insert(whole.end(), game.begin(), game.end());
        whole_entries.insert(whole_entries.end(), manifest.game.begin(), manifest.game.end());
    }
    ObjectStore store(request.out_dir / objects_folder);
    if (auto r = store.open(); !r) return unexpected(r.error());
    auto written = store_objects(store, whole_entries, whole);
    if (!written) return unexpected(written.error());
    if (auto r = store.flush(); !r) return unexpected(r.error());
    if (auto r = chunk_store.flush(); !r) return unexpected(r.error());
    PackReport report{manifest, written->objects, written->bytes, chunk_tally,
                      manifest_size_text(json.size())};

    if (auto r = publish_pair(dir, manifest, json, signature_text); !r) return unexpected(r.error());
    store.keep();
    chunk_store.keep();
    return report;
}

}  // namespace quenwold::publish
