#include "quenwold/install/manifest.hpp"

#include <algorithm>

#include "quenwold/install/json.hpp"
#include "quenwold/install/utc_time.hpp"

namespace quenwold {
namespace {

using json::Presence;

constexpr json::Field file_entry_fields[] = {{"path"}, {"sha256"}, {"size"}};
// chunks came later. Launchers skip the member, in any shape, and fetch
// files/<sha256>; only the publisher reads it, to check what it names.
constexpr json::Field chunked_entry_fields[] = {
    {"path"}, {"sha256"}, {"size"}, {"chunks", Presence::ObjectOnly}};
constexpr json::Field chunks_fields[] = {{"sha256"}, {"size"}};
// serial, expires, product, platform, channel and rollout came later: a launcher from before
// them reads an array of more than five elements as "trailing characters", so
// only the object form, whose unknown members it skips, can carry them.
constexpr json::Field manifest_fields[] = {
    {"version"},
    {"build"},
    {"notes", Presence::Defaulted},
    {"launcher"},
    {"game"},
    {"serial", Presence::ObjectOnly},
    {"expires", Presence::ObjectOnly},
    {"product", Presence::ObjectOnly},
    {"platform", Presence::ObjectOnly},
    {"channel", Presence::ObjectOnly},
    {"rollout", Presence::ObjectOnly},
};

template <class T>
json::Result<void> store(json::Result<T> value, T& field) {
    if (!value) return unexpected(std::move(value).error());
    field = std::move(*value);
    return {};
}

json::Result<void> read_chunks_ref(json::Reader& r, ChunksRef& chunks) {
    return r.read_record({"struct Chunks", chunks_fields}, [&](std::size_t field) -> json::Result<void> {
        if (field == 0) return store(r.read_string(), chunks.sha256);
        return store(r.read_u64(), chunks.size);
    });
}

json::Result<void> read_file_entry(json::Reader& r, FileEntry& entry, bool chunks) {
    const std::span<const json::Field> fields = chunks ? std::span<const json::Field>(chunked_entry_fields)
                                                       : std::span<const json::Field>(file_entry_fields);
    return r.read_record({"struct FileEntry", fields}, [&](std::size_t field) -> json::Result<void> {
        switch (field) {
            case 0:
                return store(r.read_string(), entry.path);
            case 1:
                return store(r.read_string(), entry.sha256);
            case 2:
                return store(r.read_u64(), entry.size);
            default:
                return read_chunks_ref(r, entry.chunks.emplace());
        }
    });
}

json::Result<void> read_expires(json::Reader& r, std::optional<std::int64_t>& expires) {
    auto text = r.read_string();
    if (!text) return unexpected(std::move(text).error());
    expires = parse_utc_time(*text);
    if (!expires)
        return unexpected(r.value_error("invalid value: string " + json::quoted(*text) +
                                        ", expected an RFC 3339 UTC time"));
    return {};
}

// A share of installs: a whole number of percent.
json::Result<void> read_rollout(json::Reader& r, std::optional<std::uint32_t>& rollout) {
    auto percent = r.read_u64();
    if (!percent) return unexpected(std::move(percent).error());
    if (*percent > 100)
        return unexpected(r.value_error("invalid value: integer `" + std::to_string(*percent) +
                                        "`, expected a percentage from 0 to 100"));
    rollout = static_cast<std::uint32_t>(*percent);
    return {};
}

}  // namespace

namespace {

Expected<Manifest, std::string> read_manifest(std::string_view document, bool chunks) {
    json::Reader r(document);
    Manifest m;
    auto read =
        r.read_record({"struct Manifest", manifest_fields}, [&](std::size_t field) -> json::Result<void> {
            switch (field) {
                case 0:
                    return store(r.read_string(), m.version);
                case 1:
                    return store(r.read_string(), m.build);
                case 2:
                    return store(r.read_string(), m.notes);
                case 3:
                    return read_file_entry(r, m.launcher, false);
                case 5: {
                    auto serial = r.read_u64();
                    if (!serial) return unexpected(std::move(serial).error());
                    m.serial = *serial;
                    return {};
                }
                case 6:
                    return read_expires(r, m.expires);
                case 7:
                    return store(r.read_string(), m.product.emplace());
                case 8:
                    return store(r.read_string(), m.platform.emplace());
                case 9:
                    return store(r.read_string(), m.channel.emplace());
                case 10:
                    return read_rollout(r, m.rollout);
                default:
                    return r.read_sequence([&]() -> json::Result<void> {
                        FileEntry entry;
                        if (auto e = read_file_entry(r, entry, chunks); !e) return e;
                        m.game.push_back(std::move(entry));
                        return {};
                    });
            }
        });
    if (read) read = r.finish();
    if (!read) return unexpected(read.error().text());
    // Grown by doubling as it was read; held for the whole run.
    m.game.shrink_to_fit();
    return m;
}

}  // namespace

Expected<Manifest, std::string> parse_manifest(std::string_view document) {
    return read_manifest(document, false);
}

Expected<Manifest, std::string> parse_manifest_with_chunks(std::string_view document) {
    return read_manifest(document, true);
}

bool is_sha256_text(std::string_view sha256) {
    return sha256.size() == 64 &&
           sha256.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::uint64_t body_limit(const FileEntry& entry) {
    const std::uint64_t slack = std::max(entry.size, std::uint64_t{64} << 20);
    return entry.size > ~std::uint64_t{0} - slack ? ~std::uint64_t{0} : entry.size + slack;
}

}  // namespace quenwold
