/*
 * Saves and loads the record of verified files, each with its hash and file stamp, as JSON under
 * the install root. Writing builds the whole text first and replaces the file only when that text
 * differs. Reading goes field by field into a VerifiedRecord and gives nothing at all if any part
 * fails, so a caller never sees half a record.
 */
#include "quenwold/install/verified_record.hpp"

#include <unordered_set>

#include "quenwold/install/atomic.hpp"
#include "quenwold/install/json.hpp"

namespace quenwold {
namespace {

// The switch in parse_verified_record goes by these positions, so a change of order must be made
// in both places.
constexpr json::Field record_fields[] = {{"build"}, {"full_check"}, {"files"}};
// Same positions as the cases in read_verified_file; identity, the last, is its default case.
constexpr json::Field file_fields[] = {{"path"},     {"sha256"},  {"size"},
                                       {"modified"}, {"changed"}, {"identity"}};

// Times are signed and the reader takes unsigned numbers only: they are kept
// as the same 64 bits, which round-trip exactly and are only ever compared.
std::uint64_t as_bits(std::int64_t value) { return static_cast<std::uint64_t>(value); }
// Undoes as_bits: -1 is written as 18446744073709551615 and comes back as -1.
std::int64_t from_bits(std::uint64_t bits) { return static_cast<std::int64_t>(bits); }

// Passes a reader's error on, or moves the value into field; on an error field keeps what it had.
// This lets each case of the switches be a single return.
json::Result<void> store(json::Result<std::string> value, std::string& field) {
    if (!value) return unexpected(std::move(value).error());
    field = std::move(*value);
    return {};
}

json::Result<void> store(json::Result<std::uint64_t> value, std::uint64_t& field) {
    if (!value) return unexpected(std::move(value).error());
    field = *value;
    return {};
}

// Fills file even when reading fails part way, so its contents count only if the result is a
// success.
json::Result<void> read_verified_file(json::Reader& r, VerifiedFile& file) {
    // The two times are read as unsigned numbers into these locals and become signed once the
    // record has been read.
    std::uint64_t modified = 0, changed = 0;
    auto read =
        r.read_record({"struct VerifiedFile", file_fields}, [&](std::size_t field) -> json::Result<void> {
            switch (field) {
                case 0:
                    return store(r.read_string(), file.path);
                case 1:
                    return store(r.read_string(), file.sha256);
                case 2:
                    return store(r.read_u64(), file.stamp.size);
                case 3:
                    return store(r.read_u64(), modified);
                case 4:
                    return store(r.read_u64(), changed);
                default:
                    return store(r.read_string(), file.stamp.identity);
            }
        });
    file.stamp.modified = from_bits(modified);
    file.stamp.changed = from_bits(changed);
    return read;
}

}  // namespace

std::string verified_record_text(const VerifiedRecord& record) {
    std::string text = "{\n  \"build\": " + json::quoted(record.build) +
                       ",\n  \"full_check\": " + std::to_string(as_bits(record.full_check)) +
                       ",\n  \"files\": [";
    // The separator goes before each entry, which leaves no comma after the last one.
    for (std::size_t i = 0; i < record.files.size(); ++i) {
        const VerifiedFile& f = record.files[i];
        text += (i == 0 ? "\n    " : ",\n    ");
        text += "{\"path\": " + json::quoted(f.path) + ", \"sha256\": " + json::quoted(f.sha256) +
                ", \"size\": " + std::to_string(f.stamp.size) +
                ", \"modified\": " + std::to_string(as_bits(f.stamp.modified)) +
                ", \"changed\": " + std::to_string(as_bits(f.stamp.changed)) +
                ", \"identity\": " + json::quoted(f.stamp.identity) + "}";
    }
    // An empty list closes on the same line as its opening bracket.
    text += record.files.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return text;
}

std::optional<VerifiedRecord> parse_verified_record(std::string_view text) {
    json::Reader r(text);
    VerifiedRecord record;
    std::uint64_t full_check = 0;
    auto read =
        r.read_record({"struct VerifiedRecord", record_fields}, [&](std::size_t field) -> json::Result<void> {
            switch (field) {
                case 0:
                    return store(r.read_string(), record.build);
                case 1:
                    return store(r.read_u64(), full_check);
                default:
                    return r.read_sequence([&]() -> json::Result<void> {
                        VerifiedFile file;
                        // An error in one file is returned from here and fails the whole record.
                        if (auto e = read_verified_file(r, file); !e) return e;
                        record.files.push_back(std::move(file));
                        return {};
                    });
            }
        });
    if (!read || !r.finish()) return std::nullopt;
    record.full_check = from_bits(full_check);
    // Each path may occur once; a duplicate rejects the record, as two entries could disagree
    // about the same file. The set holds views into record.files, which must not change while it
    // is in use.
    std::unordered_set<std::string_view> paths;
    for (const VerifiedFile& f : record.files)
        if (!paths.insert(f.path).second) return std::nullopt;
    return record;
}

// A missing, unreadable or malformed file gives the same empty result, so callers can't tell these
// cases apart.
std::optional<VerifiedRecord> load_verified_record(const platform::Path& install_root) {
    auto text = platform::read_file(install_root / verified_record_file_name);
    if (!text) return std::nullopt;
    return parse_verified_record(*text);
}

Expected<void, std::string> save_verified_record(const platform::Path& install_root,
                                                 const VerifiedRecord& record) {
    const platform::Path file = install_root / verified_record_file_name;
    const std::string text = verified_record_text(record);
    // Equal text means success without a write. If the old file can't be read, or differs even in
    // spacing, it is written anew.
    if (auto old = platform::read_file(file); old && *old == text) return {};
    return write_file_atomic(file, text);
}

}  // namespace quenwold
