#include "quenwold/install/manifest.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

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

// The game files of a large manifest in the one form the publisher writes
// (members path, sha256, size and, read with chunks, chunks, in that order;
// ASCII strings without escapes; plain whole numbers), read on every core. Anything else, and any fault,
// leaves it to the reader of every form, which tells the fault as before.
class EntryScan {
public:
    EntryScan(std::string_view text, std::size_t at) : t_(text), i_(at) {}
    std::size_t at() const { return i_; }

    void white_space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
    }
    bool take(char c) {
        white_space();
        if (i_ >= t_.size() || t_[i_] != c) return false;
        ++i_;
        return true;
    }
    // With chunks, a chunks member may follow: {"sha256": ..., "size": ...}.
    bool entry(FileEntry& e, bool chunks) {
        if (!(take('{') && key("\"path\"") && text(e.path) && take(',') && key("\"sha256\"") &&
              text(e.sha256) && take(',') && key("\"size\"") && number(e.size)))
            return false;
        if (take('}')) return true;
        if (!chunks || !take(',') || !key("\"chunks\"")) return false;
        ChunksRef& ref = e.chunks.emplace();
        return take('{') && key("\"sha256\"") && text(ref.sha256) && take(',') && key("\"size\"") &&
               number(ref.size) && take('}') && take('}');
    }

private:
    bool key(std::string_view quoted_name) {
        white_space();
        if (t_.substr(i_, quoted_name.size()) != quoted_name) return false;
        i_ += quoted_name.size();
        return take(':');
    }
    bool text(std::string& out) {
        if (!take('"')) return false;
        const std::size_t start = i_;
        for (; i_ < t_.size() && t_[i_] != '"'; ++i_) {
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '\\' || c < 0x20 || c >= 0x80) return false;
        }
        if (i_ >= t_.size()) return false;
        out.assign(t_.data() + start, i_ - start);
        ++i_;
        return true;
    }
    bool number(std::uint64_t& out) {
        white_space();
        const auto digit = [&] { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; };
        if (!digit()) return false;
        if (t_[i_] == '0') {
            ++i_;
            out = 0;
            return !digit();
        }
        std::uint64_t v = 0;
        for (; digit(); ++i_) {
            const auto d = static_cast<std::uint64_t>(t_[i_] - '0');
            if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
            v = v * 10 + d;
        }
        out = v;
        return true;
    }

    std::string_view t_;
    std::size_t i_;
};

constexpr std::string_view entry_start = "{\"path\"";

// One stretch of the array into `out`: its elements from `from` on, up to
// the element that starts at `to` (npos: up to the closing bracket, where
// `end` is set past it). Each element of the fast form starts with
// entry_start and holds it nowhere else, so `out` has one place per element;
// a stretch that does not fill them exactly, ending just there, started
// inside some value and fails.
bool scan_stretch(std::string_view text, std::size_t from, std::size_t to, bool chunks,
                  std::span<FileEntry> out, std::size_t& end) {
    EntryScan scan(text, from);
    for (FileEntry& e : out) {
        if (!scan.entry(e, chunks)) return false;
        if (&e == &out.back()) break;
        if (!scan.take(',')) return false;
    }
    if (to == std::string_view::npos) {
        if (!scan.take(']')) return false;
        end = scan.at();
        return true;
    }
    if (!scan.take(',')) return false;
    scan.white_space();
    return scan.at() == to;
}

// text: from the array's opening bracket on. The bytes of the array, or
// nothing when the fast form does not hold.
std::optional<std::size_t> read_many_entries(std::string_view text, bool chunks,
                                             std::vector<FileEntry>& game) {
    constexpr std::size_t large = std::size_t{1} << 20;
    constexpr std::size_t per_stretch = std::size_t{512} << 10;
    if (text.size() < large || text.front() != '[') return std::nullopt;
    EntryScan head(text, 1);
    head.white_space();
    // Each stretch starts where an element seems to; scan_stretch proves it.
    std::vector<std::size_t> starts{head.at()};
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t stretches = std::min(cores, 1 + text.size() / per_stretch);
    for (std::size_t k = 1; k < stretches; ++k) {
        const std::size_t at = text.find(entry_start, k * (text.size() / stretches));
        if (at == std::string_view::npos) break;
        if (at > starts.back()) starts.push_back(at);
    }
    const std::size_t n = starts.size();
    const std::size_t close = text.find(']', starts.back());
    if (close == std::string_view::npos) return std::nullopt;
    std::vector<std::size_t> first(n + 1, 0);  // where each stretch's elements go
    std::vector<char> ok(n, 0);
    std::size_t end = 0;
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto on_every_stretch = [&](auto work) {
        auto guarded = [&](std::size_t k) {
            try {
                work(k);
            } catch (...) {
                std::lock_guard guard(failure_lock);
                if (!failure) failure = std::current_exception();
            }
        };
        std::vector<std::thread> helpers;
        std::size_t k = 1;
        for (; k < n; ++k) {
            try {
                helpers.emplace_back(guarded, k);
            } catch (const std::system_error&) {
                break;
            }
        }
        for (std::size_t rest = k; rest < n; ++rest) guarded(rest);
        guarded(0);
        for (std::thread& helper : helpers) helper.join();
        if (failure) std::rethrow_exception(failure);
    };
    on_every_stretch([&](std::size_t k) {
        const std::size_t stop = k + 1 < n ? starts[k + 1] : close;
        std::size_t count = 0;
        for (std::size_t at = text.find(entry_start, starts[k]); at < stop;
             at = text.find(entry_start, at + 1))
            ++count;
        first[k + 1] = count;
    });
    for (std::size_t k = 0; k < n; ++k) {
        if (first[k + 1] == 0) return std::nullopt;
        first[k + 1] += first[k];
    }
    game.resize(first[n]);
    on_every_stretch([&](std::size_t k) {
        ok[k] = scan_stretch(text, starts[k], k + 1 < n ? starts[k + 1] : std::string_view::npos, chunks,
                             std::span<FileEntry>(game).subspan(first[k], first[k + 1] - first[k]), end);
    });
    if (std::find(ok.begin(), ok.end(), 0) != ok.end()) {
        game.clear();
        return std::nullopt;
    }
    return end;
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
                    if (auto taken = read_many_entries(r.rest(), chunks, m.game)) {
                        r.advance(*taken);
                        return {};
                    }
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
