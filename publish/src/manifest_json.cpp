#include "manifest_json.hpp"

namespace quenwold::publish {
namespace {

void append_string(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 0xf];
                } else {
                    out += ch;  // everything else, non-ASCII included, as it is
                }
        }
    }
    out += '"';
}

void append_entry(std::string& out, const FileEntry& entry) {
    out += "{\"path\": ";
    append_string(out, entry.path);
    out += ", \"sha256\": ";
    append_string(out, entry.sha256);
    out += ", \"size\": ";
    out += std::to_string(entry.size);
    out += '}';
}

}  // namespace

std::string manifest_json(const Manifest& manifest) {
    std::string out = "{\n  \"version\": ";
    append_string(out, manifest.version);
    out += ",\n  \"build\": ";
    append_string(out, manifest.build);
    out += ",\n  \"notes\": ";
    append_string(out, manifest.notes);
    out += ",\n  \"launcher\": ";
    append_entry(out, manifest.launcher);
    out += ",\n  \"game\": [";
    for (std::size_t i = 0; i < manifest.game.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        append_entry(out, manifest.game[i]);
    }
    out += manifest.game.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

}  // namespace quenwold::publish
