/*
 * Builds the manifest as text by appending to one string, so the order of the statements is the
 * order of the members. manifest_json writes the top level and passes the launcher and each game
 * file to append_entry, which gives both the same shape. Texts go through json::quoted, which
 * supplies their quotes.
 */
#include "manifest_json.hpp"

#include "quenwold/install/json.hpp"
#include "quenwold/install/utc_time.hpp"

namespace quenwold::publish {
namespace {

void append_entry(std::string& out, const FileEntry& entry) {
    out += "{\"path\": ";
    out += json::quoted(entry.path);
    out += ", \"sha256\": ";
    out += json::quoted(entry.sha256);
    out += ", \"size\": ";
    out += std::to_string(entry.size);
    // Without chunks the member is left out, not written as null.
    if (entry.chunks) {
        out += ", \"chunks\": {\"sha256\": ";
        out += json::quoted(entry.chunks->sha256);
        out += ", \"size\": ";
        out += std::to_string(entry.chunks->size);
        out += '}';
    }
    out += '}';
}

}  // namespace

std::string manifest_json(const Manifest& manifest) {
    std::string out = "{\n  \"version\": ";
    out += json::quoted(manifest.version);
    out += ",\n  \"build\": ";
    out += json::quoted(manifest.build);
    // Optional members bring their own leading comma, so any of them can be absent; version and
    // build always come first.
    if (manifest.product) {
        out += ",\n  \"product\": ";
        out += json::quoted(*manifest.product);
    }
    if (manifest.platform) {
        out += ",\n  \"platform\": ";
        out += json::quoted(*manifest.platform);
    }
    if (manifest.channel) {
        out += ",\n  \"channel\": ";
        out += json::quoted(*manifest.channel);
    }
    if (manifest.serial) {
        out += ",\n  \"serial\": ";
        out += std::to_string(*manifest.serial);
    }
    if (manifest.expires) {
        out += ",\n  \"expires\": ";
        out += json::quoted(utc_time_text(*manifest.expires));
    }
    // Tests presence, not value: a rollout of 0 is still written.
    if (manifest.rollout) {
        out += ",\n  \"rollout\": ";
        out += std::to_string(*manifest.rollout);
    }
    out += ",\n  \"notes\": ";
    out += json::quoted(manifest.notes);
    out += ",\n  \"launcher\": ";
    append_entry(out, manifest.launcher);
    out += ",\n  \"game\": [";
    for (std::size_t i = 0; i < manifest.game.size(); ++i) {
        // The comma precedes every entry but the first, since JSON allows no trailing one.
        out += i == 0 ? "\n    " : ",\n    ";
        append_entry(out, manifest.game[i]);
    }
    // With no files the list closes at once, as "[]".
    out += manifest.game.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

}  // namespace quenwold::publish
