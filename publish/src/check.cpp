#include "check.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "authenticode.hpp"
#include "pack.hpp"
#include "quenwold/install/chunk_list.hpp"
#include "quenwold/install/chunker.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/release_target.hpp"
#include "quenwold/install/status_texts.hpp"
#include "quenwold/install/verify.hpp"
#include "quenwold/install/windows_names.hpp"
#include "release_serial.hpp"
#include "text.hpp"
#include "zstd_codec.hpp"

namespace quenwold::publish {
namespace {

using platform::Path;

// The launcher's status texts for the outcomes that can be read off a release.
std::string unreachable_text() { return quenwold::unreachable_text(game_name); }
std::string unsigned_text() { return quenwold::unsigned_text(game_name); }
constexpr const char* names[2] = {"manifest.json", "manifest.json.sig"};
// A launcher that replaces itself with an unsigned file makes Windows warn the
// player of an unknown publisher at every start.
constexpr const char* unsigned_launcher_warning =
    "the release's launcher carries no Authenticode signature, so Windows names no publisher for it; "
    "sign launcher.exe before pack";

std::string too_big(std::size_t bytes) {
    return std::to_string(bytes) + " bytes, more than the " + std::to_string(manifest_limit_bytes >> 20) +
           " MiB a launcher reads";
}

// The name the launcher would ask the server for is only looked up when it
// is a plain digest; any other text can never match its content anyway.
bool is_digest(std::string_view sha) {
    return sha.size() == 64 && sha.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The verdict line; the manifest when it verified.
std::optional<Manifest> add_verdict(CheckReport& report, std::string_view manifest_bytes,
                                    std::string_view signature, std::string_view key_hex) {
    auto verified = verify_manifest(manifest_bytes, platform::utf8_lossy(signature), key_hex);
    if (!verified) {
        auto* invalid = std::get_if<VerifyError::Invalid>(&verified.error().kind);
        report.lines = {invalid ? std::string(failed_prefix) + invalid->message : unsigned_text()};
        return std::nullopt;
    }
    report.lines.push_back("release " + verified->version + " (build " + verified->build + ")");
    report.ok = true;
    for (std::string& line :
         serial_lines(*verified, static_cast<std::int64_t>(platform::unix_time_seconds()), report.ok))
        report.lines.push_back(std::move(line));
    // Launchers skip the chunks; what they name is read here as well.
    if (auto chunked = parse_manifest_with_chunks(manifest_bytes); !chunked) {
        report.lines.push_back("wrong: the chunks the manifest names: " + chunked.error());
        report.ok = false;
    } else {
        for (std::size_t i = 0; i < verified->game.size() && i < chunked->game.size(); ++i)
            verified->game[i].chunks = std::move(chunked->game[i].chunks);
    }
    // What pack refuses: a launcher installs it, but a player's Windows or game trips over it.
    if (auto refused = release_name_refusal(*verified)) {
        report.lines.push_back("refused by pack: " + name_refused(refused->name, refused->reason));
        report.ok = false;
    }

    std::vector<std::string> paths;
    for (const FileEntry& entry : verified->game) paths.push_back(entry.path);
    if (auto lookup = find_game_executable(paths); !lookup.found) {
        std::string warning =
            std::string("the release lists no ") + game_executable_name +
            " at the top of its game files; the launcher starts that file, so Play will fail";
        if (!lookup.other_case.empty()) warning += " (it lists " + lookup.other_case + ": the case differs)";
        report.warnings.push_back(std::move(warning));
    }
    return std::move(*verified);
}

// An object of chunks/, as stored (compressed), or why it could not be had
// (empty: missing).
using GetChunkObject = std::function<Expected<std::string, std::string>(const std::string& sha)>;

// The content of chunks/<sha>: one zstd frame of `size` bytes whose SHA-256
// is its name. The line's start ("missing: " or "wrong: ") and its end, or
// nothing when it is right.
struct ChunkObject {
    std::string bytes;
    std::string problem, why;
};
ChunkObject read_chunk_object(const GetChunkObject& get, const std::string& sha, std::uint64_t size,
                              std::optional<std::uint32_t> stored_size) {
    if (!is_digest(sha)) return {{}, "missing: ", {}};
    auto frame = get(sha);
    if (!frame) return {{}, "missing: ", frame.error()};
    if (stored_size && frame->size() != *stored_size)
        return {
            {},
            "wrong: ",
            std::to_string(frame->size()) + " bytes stored, the list says " + std::to_string(*stored_size)};
    auto bytes = zstd_decompress(*frame, size);
    if (!bytes) return {{}, "wrong: ", bytes.error()};
    if (sha256_hex(*bytes) != sha) return {{}, "wrong: ", "other content"};
    return {std::move(*bytes), {}, {}};
}

// A chunked file as a launcher would put it together: its list, each chunk
// in turn, and the whole against the entry's hash. Each problem is one line.
void add_chunk_lines(CheckReport& report, const FileEntry& entry, const GetChunkObject& get) {
    auto line = [&](const std::string& start, const std::string& sha, const std::string& why) {
        std::string text = start + entry.path + " (chunks/" + sha + ")";
        if (!why.empty()) text += ": " + why;
        report.lines.push_back(std::move(text));
        report.ok = false;
    };
    const ChunksRef& ref = *entry.chunks;
    ChunkObject list_object = read_chunk_object(get, ref.sha256, ref.size, std::nullopt);
    if (!list_object.problem.empty()) {
        line(list_object.problem, ref.sha256, list_object.why);
        return;
    }
    auto list = parse_chunk_list(list_object.bytes, static_cast<std::uint32_t>(chunk_params.max));
    if (!list) return line("wrong: ", ref.sha256, list.error());
    if (list->file_size != entry.size)
        return line("wrong: ", ref.sha256,
                    "a list of " + std::to_string(list->file_size) + " bytes for a file of " +
                        std::to_string(entry.size));
    Sha256 whole;
    bool all_right = true;
    std::set<std::string> told;
    for (const ChunkRecord& chunk : list->chunks) {
        ChunkObject object = read_chunk_object(get, chunk.sha256, chunk.size, chunk.stored_size);
        if (object.problem.empty()) {
            whole.update(object.bytes);
            continue;
        }
        all_right = false;
        if (told.insert(chunk.sha256).second) line(object.problem, chunk.sha256, object.why);
    }
    if (all_right && whole.hex() != entry.sha256)
        line("wrong: ", ref.sha256, "its chunks make a file with another SHA-256");
}

// Every entry's object, the launcher's first as the launcher checks it first;
// an object shared by several entries is looked up once. digest_of gives the
// SHA-256 of an object's content, or why it could not be had (empty: missing).
// Whether the launcher's object is there with its content.
bool add_object_lines(
    CheckReport& report, const Manifest& manifest,
    const std::function<Expected<std::string, std::string>(const std::string& sha)>& digest_of,
    const GetChunkObject& get_chunk, bool whole_files) {
    std::vector<const FileEntry*> entries{&manifest.launcher};
    for (const FileEntry& entry : manifest.game) entries.push_back(&entry);
    std::map<std::string, Expected<std::string, std::string>> digests;
    bool launcher_right = true;
    for (const FileEntry* entry : entries) {
        if (entry != entries.front() && entry->chunks) {
            add_chunk_lines(report, *entry, get_chunk);
            if (!whole_files) continue;
        }
        auto at = digests.find(entry->sha256);
        if (at == digests.end()) {
            auto digest = is_digest(entry->sha256) ? digest_of(entry->sha256)
                                                   : Expected<std::string, std::string>(std::string());
            at = digests.emplace(entry->sha256, std::move(digest)).first;
        }
        const auto& found = at->second;
        if (found && *found == entry->sha256) continue;
        report.ok = false;
        if (entry == entries.front()) launcher_right = false;
        std::string line = (found ? "wrong: " : "missing: ") + entry->path + " (files/" + entry->sha256 + ")";
        if (!found && !found.error().empty()) line += ": " + found.error();
        report.lines.push_back(std::move(line));
    }
    return launcher_right;
}

// Every launcher of the release's platform would fetch this launcher, find
// that it cannot start it, and keep its own; one for the other platform would
// never start again.
void add_launcher_system_line(CheckReport& report, const Manifest& manifest, std::string_view launcher) {
    const std::optional<std::string_view> found = program_platform(launcher);
    const std::string object = manifest.launcher.path + " (files/" + manifest.launcher.sha256 + ")";
    std::string line;
    if (manifest.platform && found != manifest.platform)
        line = found ? "wrong system: " + object + " is a " + std::string(*found) +
                           " program; the release is for " + *manifest.platform
                     : "wrong system: " + object + " is not a program for " + *manifest.platform;
    else if (!found)
        line = "wrong system: " + object + " is not a program for " + std::string(windows_x64) + " or " +
               std::string(linux_x64);
    if (line.empty()) return;
    report.ok = false;
    report.lines.push_back(std::move(line));
}

// Every object of a served release, hashed as it streams in: as the
// launcher fetches them, several at a time, resumed where the network cuts
// them, each within the launcher's limit for its entry. Memory stays flat
// whatever their size; only the launcher's own object is kept, for its headers.
class ServedObjects final : public Downloads {
public:
    struct Object {
        std::string sha256;
        std::uint64_t limit = 0;
        bool keep = false;  // the body is kept whole
        Sha256 hash;
        std::uint64_t received = 0;
        bool too_big = false;
        std::string body;
        // Its content's SHA-256, or why it could not be had.
        Expected<std::string, std::string> digest = unexpected(std::string("never asked for"));
    };

    // A chunked game file has a whole object only in a release packed with whole files.
    ServedObjects(const Manifest& manifest, bool whole_files) {
        add(manifest.launcher, true);
        for (const FileEntry& entry : manifest.game)
            if (whole_files || !entry.chunks) add(entry, false);
    }

    std::size_t count() const override { return objects_.size(); }
    std::string name(std::size_t index) const override { return "files/" + objects_[index].sha256; }
    std::uint64_t resume_from(std::size_t index) const override { return objects_[index].received; }
    void on_body_start(std::size_t index, std::uint64_t at) override {
        Object& o = objects_[index];
        if (at > 0 && at == o.received) return;
        o.hash = Sha256();
        o.received = 0;
        o.body.clear();
    }
    bool on_piece(std::size_t index, std::span<const char> piece) override {
        Object& o = objects_[index];
        o.received += piece.size();
        if (o.received > o.limit) {
            o.too_big = true;
            return false;
        }
        o.hash.update(piece);
        if (o.keep) o.body.append(piece.data(), piece.size());
        return true;
    }
    // A wrong body after a resume is fetched whole once more, as the
    // launcher does; what is still wrong is reported.
    Verdict on_end(std::size_t index, Expected<void, std::string> result) override {
        Object& o = objects_[index];
        if (o.too_big)
            o.digest = std::string("more than the ") + std::to_string(o.limit) + " bytes a launcher takes";
        else if (!result)
            o.digest = unexpected(std::move(result).error());
        else
            o.digest = o.hash.hex();
        if (!o.keep) o.body = std::string();
        if (!o.digest) return Verdict::failed;
        return *o.digest == o.sha256 ? Verdict::taken : Verdict::wrong;
    }
    void on_wrong_for_good(std::size_t) override {}
    // Every object is reported, so a failure stops none of the others.
    std::size_t wanted() const override { return objects_.size(); }

    const Object* find(std::string_view sha256) const {
        auto at = index_.find(std::string(sha256));
        return at == index_.end() ? nullptr : &objects_[at->second];
    }

private:
    void add(const FileEntry& entry, bool keep) {
        // A name that is no digest is never asked for; it names no object.
        if (!is_digest(entry.sha256)) return;
        auto [at, added] = index_.emplace(entry.sha256, objects_.size());
        if (!added) {
            Object& o = objects_[at->second];
            o.limit = std::max(o.limit, body_limit(entry));
            o.keep = o.keep || keep;
            return;
        }
        Object& o = objects_.emplace_back();
        o.sha256 = entry.sha256;
        o.limit = body_limit(entry);
        o.keep = keep;
    }

    std::vector<Object> objects_;
    std::map<std::string, std::size_t> index_;
};

}  // namespace

CheckReport check_release(const Path& out_dir, std::string_view key_hex, bool whole_files,
                          std::string_view manifest_folder) {
    CheckReport report;
    std::string bodies[2];
    for (int i = 0; i < 2; ++i) {
        const Path file = out_dir / platform::path_from_utf8(std::string(manifest_folder) + names[i]);
        auto read = platform::read_file(file);
        if (!read) {
            // A server serving this folder could not deliver the file.
            report.lines = {unreachable_text(), platform::display(file) + ": " + read.error()};
            return report;
        }
        if (i == 0 && read->size() > manifest_limit_bytes) {
            // Every launcher stops reading it there, as if the server had failed.
            report.lines = {unreachable_text(), platform::display(file) + ": " + too_big(read->size())};
            return report;
        }
        bodies[i] = std::move(*read);
    }
    auto manifest = add_verdict(report, bodies[0], bodies[1], key_hex);
    if (!manifest) return report;
    const bool launcher_right = add_object_lines(
        report, *manifest,
        [&](const std::string& sha) -> Expected<std::string, std::string> {
            // Hashed in pieces: a game file can be larger than memory allows.
            if (auto digest = sha256_file_hex(out_dir / "files" / sha)) return *digest;
            return unexpected(std::string());
        },
        [&](const std::string& sha) -> Expected<std::string, std::string> {
            const Path object = out_dir / "chunks" / sha;
            if (!platform::exists(object)) return unexpected(std::string());
            return platform::read_file(object);
        },
        whole_files);
    if (launcher_right) {
        auto launcher = platform::read_file(out_dir / "files" / manifest->launcher.sha256);
        if (launcher) add_launcher_system_line(report, *manifest, *launcher);
        if (launcher && is_unsigned_windows_program(*launcher))
            report.warnings.push_back(unsigned_launcher_warning);
    }
    return report;
}

CheckReport check_served_release(Fetcher& fetcher, std::string_view base_url, std::string_view key_hex,
                                 bool whole_files, std::string_view manifest_folder) {
    CheckReport report;
    auto ignore = [](std::uint64_t) {};
    Bytes bodies[2];
    for (int i = 0; i < 2; ++i) {
        const std::string name = std::string(manifest_folder) + names[i];
        auto fetched = fetcher.fetch(name, ignore, i == 0 ? manifest_limit_bytes : signature_limit_bytes);
        if (!fetched) {
            report.lines = {unreachable_text(), std::string(base_url) + name + ": " + fetched.error()};
            return report;
        }
        bodies[i] = std::move(*fetched);
    }
    auto manifest = add_verdict(report, bodies[0], bodies[1], key_hex);
    if (!manifest) return report;
    ServedObjects objects(*manifest, whole_files);
    if (objects.count() > 0) fetcher.fetch_each(objects);
    const bool launcher_right = add_object_lines(
        report, *manifest,
        [&](const std::string& sha) -> Expected<std::string, std::string> {
            const ServedObjects::Object* object = objects.find(sha);
            if (!object) return unexpected(std::string());
            return object->digest;
        },
        [&](const std::string& sha) -> Expected<std::string, std::string> {
            auto body = fetcher.fetch("chunks/" + sha, ignore);
            if (!body) return unexpected(std::move(body).error());
            return std::string(body->view());
        },
        whole_files);
    if (const ServedObjects::Object* launcher = objects.find(manifest->launcher.sha256);
        launcher && launcher_right) {
        add_launcher_system_line(report, *manifest, launcher->body);
        if (is_unsigned_windows_program(launcher->body)) report.warnings.push_back(unsigned_launcher_warning);
    }
    return report;
}

}  // namespace quenwold::publish
