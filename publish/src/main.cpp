// quenwold-publish: the maker's side of the launcher's trust. It writes the
// folder an update server serves (manifest.json, manifest.json.sig, files/)
// and reads it back with the launcher's own code.
//
// Exit status: 0 done, 1 failed, 2 the command line was wrong.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "client.hpp"
#include "keys.hpp"
#include "pack.hpp"
#include "quenwold/entry.hpp"
#include "quenwold/install/channel.hpp"
#include "quenwold/install/release_target.hpp"
#include "quenwold/install/utc_time.hpp"
#include "quenwold/install/verify.hpp"
#include "release_history.hpp"
#include "release_serial.hpp"
#include "zstd_codec.hpp"

namespace quenwold::publish {
namespace {

constexpr int exit_ok = 0, exit_failed = 1, exit_usage = 2;

constexpr const char* tool_help =
    "quenwold-publish: makes and checks the releases that the Quenwold launcher installs.\n"
    "\n"
    "Usage:\n"
    "  quenwold-publish keygen KEYFILE\n"
    "  quenwold-publish pubkey KEYFILE\n"
    "  quenwold-publish pack --key KEYFILE --version V --build B [--notes FILE] --launcher FILE [--game DIR] "
    "[--product NAME] [--serial N] [--allow-lower-serial] [--expires-in DAYS] [--no-game-executable] "
    "[--follow-links] [--whole-files] [--level N] [--channel NAME] [--rollout PERCENT] OUTDIR\n"
    "  quenwold-publish rollout --key KEYFILE [--platform P --channel NAME] PERCENT OUTDIR\n"
    "  quenwold-publish rollback --key KEYFILE --to BUILD [--platform P --channel NAME] [--expires-in DAYS] "
    "OUTDIR\n"
    "  quenwold-publish resign --key KEYFILE --expires-in DAYS OUTDIR\n"
    "  quenwold-publish verify --key HEX [--ca-bundle FILE] [--whole-files] [--platform P --channel NAME] "
    "OUTDIR|URL\n"
    "\n"
    "OUTDIR is the folder an update server serves as its base URL: manifest.json,\n"
    "manifest.json.sig, files/ and chunks/, each object named by a SHA-256. URL is that\n"
    "base URL on a live server (https://.../, ending in /).\n"
    "'quenwold-publish COMMAND --help' describes one command.\n";

struct Command {
    const char* name;
    std::vector<const char*> options;  // each of these takes a value
    const char* operand;               // the one operand's name
    const char* help;
    std::vector<const char*> flags = {};  // options without a value
    std::size_t operands = 1;             // how many operands it takes, operand naming them all
};

const Command commands[] = {
    {"keygen",
     {},
     "KEYFILE",
     "Usage: quenwold-publish keygen KEYFILE\n"
     "\n"
     "Makes a new Ed25519 signing key and writes it to KEYFILE as a PKCS#8 PEM file\n"
     "(the form 'openssl genpkey -algorithm ed25519' writes), readable by its owner\n"
     "only. An existing KEYFILE is never overwritten. Prints the public key as 64\n"
     "hexadecimal digits: the value for QUENWOLD_MANIFEST_KEY.\n",
     {}},
    {"pubkey",
     {},
     "KEYFILE",
     "Usage: quenwold-publish pubkey KEYFILE\n"
     "\n"
     "Prints the public key of the signing key in KEYFILE as 64 hexadecimal digits.\n",
     {}},
    {"pack",
     {"--key", "--version", "--build", "--notes", "--launcher", "--game", "--product", "--serial",
      "--expires-in", "--level", "--channel", "--rollout"},
     "OUTDIR",
     "Usage: quenwold-publish pack --key KEYFILE --version V --build B [--notes FILE]\n"
     "                             --launcher FILE [--game DIR] [--product NAME]\n"
     "                             [--serial N] [--allow-lower-serial]\n"
     "                             [--expires-in DAYS] [--no-game-executable]\n"
     "                             [--follow-links] [--whole-files] [--level N]\n"
     "                             [--channel NAME] [--rollout PERCENT] OUTDIR\n"
     "\n"
     "Packs one release into OUTDIR:\n"
     "  chunks/<sha256>     every file under DIR cut into chunks where its content\n"
     "                      says (16 KiB to 256 KiB, 64 KiB on average), each chunk\n"
     "                      compressed with zstd at level N (1 to 22, default 5)\n"
     "                      on every core, under the SHA-256 of its bytes, and\n"
     "                      each file's chunk list the same way\n"
     "  files/<sha256>      the launcher FILE stored whole under its SHA-256; with\n"
     "                      --whole-files every file under DIR as well, for\n"
     "                      launchers that cannot put files together from chunks\n"
     "Objects already in OUTDIR are kept and not written again, so one folder\n"
     "serves many releases and packing a patch writes about what a player fetches;\n"
     "pack says how many objects it added and reused, and their bytes.\n"
     "  manifest.json       version V, build B (the release's folder name), the patch\n"
     "                      notes from the UTF-8 text FILE, the launcher, and the\n"
     "                      game files with paths relative to DIR in sorted order\n"
     "  manifest.json.sig   the signature of manifest.json with KEYFILE\n"
     "Objects go in first, each by write-then-rename and all put on the disk\n"
     "together, then the signature, then the manifest. A build or path the launcher\n"
     "would refuse is refused here, and so is any name a player's Windows cannot\n"
     "hold or a game cannot open there: one holding < > : \" | ? * or a control\n"
     "character, a device name such as CON, aux.txt or COM1.dat, one ending in a\n"
     "dot or a space, one longer than 226 bytes, and two names Windows takes for\n"
     "one (letter case, in every script, does not count there; a file and a folder\n"
     "count too). The last line says how close manifest.json is to the 64 MiB a\n"
     "launcher reads; more is refused. A link to a file outside DIR is refused\n"
     "unless --follow-links is given (then its target is packed); a link to a\n"
     "folder is always refused.\n"
     "\n"
     "A release is for one product and one platform, and launchers built for\n"
     "another refuse it. The product is NAME (1 to 64 letters, digits, '.', '_'\n"
     "and '-'; default quenwold), as the launcher's QUENWOLD_PRODUCT. The platform\n"
     "is the launcher FILE's: windows-x64 for an x86-64 Windows program (PE),\n"
     "linux-x64 for an x86-64 Linux one (ELF); any other FILE is refused, and so\n"
     "is an OUTDIR whose current release is for the other platform: each platform\n"
     "needs a folder of its own.\n"
     "\n"
     "Every release has a serial that rises with each one: a launcher never\n"
     "installs a release with a lower serial than the one it has. It is N, or one\n"
     "more than the serial of the manifest already in OUTDIR; --serial is needed\n"
     "when OUTDIR holds none. A serial not above that one is refused unless\n"
     "--allow-lower-serial is given; to roll back, pack the old files with a higher\n"
     "serial. --expires-in makes launchers refuse the release DAYS days from now\n"
     "(1 to 36500); re-sign it before then with 'quenwold-publish resign'.\n"
     "\n"
     "Play starts " QUENWOLD_GAME_EXECUTABLE " at the top of the release's game folder (on every\n"
     "system, so a name that differs in case is not it). A DIR without that file is\n"
     "refused unless --no-game-executable is given, for a release that knowingly\n"
     "ships it later.\n"
     "\n"
     "--channel publishes the release on channel NAME (live, beta, ...; the same\n"
     "names as --product): its manifest.json and manifest.json.sig go to\n"
     "OUTDIR/PLATFORM/NAME/, which launchers built with QUENWOLD_CHANNEL ask for,\n"
     "and its objects to OUTDIR's files/ and chunks/, shared by every platform and\n"
     "channel; serials count per manifest folder. Without it the pair goes to\n"
     "OUTDIR itself and names no channel, as before. --rollout gives the release to\n"
     "PERCENT of the installs (0 to 100; default all): the others keep their build,\n"
     "and a fresh one among them takes the release before it. Every pair packed is\n"
     "kept as releases/SERIAL.json and releases/SERIAL.json.sig in the manifest's\n"
     "folder, and the last release that reached every install stays served there as\n"
     "manifest.previous.json and manifest.previous.json.sig.\n",
     {"--allow-lower-serial", "--no-game-executable", "--follow-links", "--whole-files"}},
    {"rollout",
     {"--key", "--platform", "--channel"},
     "PERCENT and OUTDIR",
     "Usage: quenwold-publish rollout --key KEYFILE [--platform P --channel NAME]\n"
     "                                PERCENT OUTDIR\n"
     "\n"
     "Widens or halts the current release: signs it again for PERCENT of the\n"
     "installs (0 to 100) under the next serial. Installs that had it keep it;\n"
     "raising the share adds installs, 0 gives it to no further one. The release in\n"
     "OUTDIR itself, or with --channel the one in OUTDIR/P/NAME/ (P: windows-x64 or\n"
     "linux-x64). Only a manifest signed with KEYFILE is signed again.\n",
     {},
     2},
    {"rollback",
     {"--key", "--to", "--platform", "--channel", "--expires-in"},
     "OUTDIR",
     "Usage: quenwold-publish rollback --key KEYFILE --to BUILD\n"
     "                                 [--platform P --channel NAME]\n"
     "                                 [--expires-in DAYS] OUTDIR\n"
     "\n"
     "Publishes build BUILD again, from the newest of its pairs kept in releases/,\n"
     "under a serial above every one there, for every install, without expiry\n"
     "unless --expires-in is given. Its game folder is not needed: every object it\n"
     "names must still be in OUTDIR, or nothing is changed. The release in OUTDIR\n"
     "itself, or with --channel the one in OUTDIR/P/NAME/. Only pairs signed with\n"
     "KEYFILE are taken.\n",
     {}},
    {"resign",
     {"--key", "--expires-in"},
     "OUTDIR",
     "Usage: quenwold-publish resign --key KEYFILE --expires-in DAYS OUTDIR\n"
     "\n"
     "Signs the release in OUTDIR again so that it expires DAYS days from now (1 to\n"
     "36500), with its serial raised by one. Nothing else changes and the objects\n"
     "are not touched. Only a manifest signed with KEYFILE is re-signed.\n",
     {}},
    {"verify",
     {"--key", "--ca-bundle", "--platform", "--channel"},
     "OUTDIR or URL",
     "Usage: quenwold-publish verify --key HEX [--ca-bundle FILE] [--whole-files]\n"
     "                               [--platform P --channel NAME] OUTDIR|URL\n"
     "\n"
     "Says what a launcher built with the public key HEX would conclude about the\n"
     "folder OUTDIR, or about the live server whose base URL is URL (the value of\n"
     "QUENWOLD_UPDATE_BASE_URL: https://.../, ending in /). The first line is the\n"
     "launcher's verdict: \"release V (build B)\" or its status text, and for\n"
     "\"Can't reach the " QUENWOLD_GAME_NAME " server\" a second line saying why. Then one line\n"
     "for each object that is missing or has other content:\n"
     "\"missing: PATH (files/SHA)\" or \"wrong: PATH (files/SHA)\"; from a server,\n"
     "a missing object's line ends with why it could not be fetched. A game file\n"
     "cut into chunks is checked by its chunk list and every chunk, each fetched,\n"
     "decompressed and hashed as a launcher would, and the file they make against\n"
     "its SHA-256: \"missing: PATH (chunks/SHA)\" or \"wrong: PATH (chunks/SHA): WHY\".\n"
     "With --whole-files its whole object in files/ is checked as well, for the\n"
     "launchers that fetch only that (a release packed with --whole-files). A launcher\n"
     "that is not a program for the release's platform (windows-x64 or linux-x64)\n"
     "adds \"wrong system: PATH (files/SHA) ...\": no launcher would put it in\n"
     "its place.\n"
     "\n"
     "A server is asked with the launcher's own HTTPS client, every file as the\n"
     "launcher fetches it, trusting only the roots built into the launcher\n"
     "(QUENWOLD_CA_BUNDLE), or only those in the PEM file given by --ca-bundle.\n"
     "After a verified release line comes its serial and expiry (\"serial N, expires\n"
     "TIME\" or \"never expires\"), then a warning when it expires within 7 days.\n"
     "A name that pack refuses gives a line \"refused by pack: ...\" and exit status 1.\n"
     "A release without " QUENWOLD_GAME_EXECUTABLE " is accepted with a warning, and so is one\n"
     "whose launcher is a Windows program without an Authenticode signature (sign\n"
     "launcher.exe before pack, so that Windows names its publisher).\n"
     "With --platform and --channel, the release of that channel: its pair in\n"
     "P/NAME/ below OUTDIR or URL, its objects in the one store there.\n"
     "Exit status 0 when the release verifies, has not expired and every object is\n"
     "right, else 1.\n",
     {"--whole-files"}},
};

struct Parsed {
    std::map<std::string, std::string, std::less<>> options;
    std::set<std::string, std::less<>> flags;
    std::vector<std::string> operands;
    bool help = false;
};

void print_line(std::FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fputc('\n', to);
}

int usage_error(std::string_view command, std::string_view message) {
    // Appended piece by piece: GCC 12 sees a false overlap in the temporaries of operator+ here.
    std::string line = "quenwold-publish";
    if (!command.empty()) line.append(" ").append(command);
    line.append(": ").append(message).append(" (see quenwold-publish");
    if (!command.empty()) line.append(" ").append(command);
    line.append(" --help)");
    print_line(stderr, line);
    return exit_usage;
}

int failure(std::string_view command, std::string_view message) {
    print_line(stderr, "quenwold-publish " + std::string(command) + ": " + std::string(message));
    return exit_failed;
}

// "--name value" and "--name=value"; "--" ends the options.
Expected<Parsed, std::string> parse_arguments(const Command& command, const std::vector<std::string>& args) {
    Parsed parsed;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (options_done || !arg.starts_with("-") || arg == "-") {
            parsed.operands.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        std::string name(arg.substr(0, arg.find('=')));
        bool flag = false;
        for (const char* f : command.flags) flag = flag || name == f;
        if (flag) {
            if (name.size() < arg.size()) return unexpected(name + " takes no value");
            if (!parsed.flags.insert(name).second) return unexpected(name + " is given twice");
            continue;
        }
        bool known = false;
        for (const char* option : command.options) known = known || name == option;
        if (!known) return unexpected("unknown option " + name);
        std::string value;
        if (name.size() < arg.size()) {
            value = arg.substr(name.size() + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return unexpected(name + " needs a value");
        }
        if (!parsed.options.emplace(name, value).second) return unexpected(name + " is given twice");
    }
    if (!parsed.help && parsed.operands.size() < command.operands)
        return unexpected(std::string(command.operand) + (command.operands > 1 ? " are" : " is") +
                          " missing");
    if (!parsed.help && parsed.operands.size() > command.operands)
        return unexpected("unexpected argument " + parsed.operands[command.operands]);
    return parsed;
}

std::optional<std::string> option(const Parsed& parsed, std::string_view name) {
    auto it = parsed.options.find(name);
    if (it == parsed.options.end()) return std::nullopt;
    return it->second;
}

std::int64_t now() { return static_cast<std::int64_t>(platform::unix_time_seconds()); }

Expected<std::optional<std::uint64_t>, std::string> serial_option(const Parsed& parsed) {
    auto text = option(parsed, "--serial");
    if (!text) return std::optional<std::uint64_t>();
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || end != text->data() + text->size() || text->empty())
        return unexpected("--serial takes a whole number from 0 to 18446744073709551615");
    return std::optional<std::uint64_t>(n);
}

Expected<std::optional<std::int64_t>, std::string> expires_option(const Parsed& parsed) {
    auto text = option(parsed, "--expires-in");
    if (!text) return std::optional<std::int64_t>();
    auto expires = expiry_in_days(*text, now());
    if (!expires) return unexpected("--expires-in takes a whole number of days from 1 to 36500");
    return expires;
}

// --rollout and rollout's PERCENT: a whole number from 0 to 100.
std::optional<std::uint32_t> percent_value(std::string_view text) {
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n > 100) return std::nullopt;
    return n;
}

// --platform and --channel name a manifest folder of OUTDIR together.
Expected<platform::Path, std::string> manifest_folder_option(const Parsed& parsed,
                                                             const platform::Path& out_dir) {
    auto platform_name = option(parsed, "--platform");
    auto channel = option(parsed, "--channel");
    if (!channel && !platform_name) return out_dir;
    if (!channel || !platform_name) return unexpected("--platform and --channel go together");
    if (*platform_name != windows_x64 && *platform_name != linux_x64)
        return unexpected("--platform takes windows-x64 or linux-x64");
    if (!is_channel_name(*channel))
        return unexpected("--channel takes a name of 1 to 64 letters, digits, '.', '_' and '-'");
    return manifest_dir(out_dir, *platform_name, channel);
}

int run_keygen(const Parsed& parsed) {
    auto key = generate_key();
    if (!key) return failure("keygen", key.error());
    if (auto r = write_new_key_file(platform::path_from_utf8(parsed.operands[0]), key->get()); !r)
        return failure("keygen", r.error());
    print_line(stdout, public_key_hex(key->get()));
    return exit_ok;
}

int run_pubkey(const Parsed& parsed) {
    auto key = read_key_file(platform::path_from_utf8(parsed.operands[0]));
    if (!key) return failure("pubkey", key.error());
    std::string hex = public_key_hex(key->get());
    if (hex.empty()) return failure("pubkey", "the public key cannot be read from " + parsed.operands[0]);
    print_line(stdout, hex);
    return exit_ok;
}

int run_pack(const Parsed& parsed) {
    for (const char* required : {"--key", "--version", "--build", "--launcher"})
        if (!option(parsed, required)) return usage_error("pack", std::string(required) + " is missing");
    auto path_option = [&](std::string_view name) -> std::optional<platform::Path> {
        auto value = option(parsed, name);
        if (!value) return std::nullopt;
        return platform::path_from_utf8(*value);
    };
    auto serial = serial_option(parsed);
    if (!serial) return usage_error("pack", serial.error());
    auto expires = expires_option(parsed);
    if (!expires) return usage_error("pack", expires.error());
    int level = default_zstd_level;
    if (auto text = option(parsed, "--level")) {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), level);
        if (ec != std::errc() || end != text->data() + text->size() || level < min_zstd_level() ||
            level > max_zstd_level())
            return usage_error("pack", "--level takes a zstd level from " + std::to_string(min_zstd_level()) +
                                           " to " + std::to_string(max_zstd_level()));
    }
    const std::string product = option(parsed, "--product").value_or(default_product);
    if (!is_product_name(product))
        return usage_error("pack", "--product takes a name of 1 to 64 letters, digits, '.', '_' and '-'");
    std::optional<std::string> channel = option(parsed, "--channel");
    if (channel && !is_channel_name(*channel))
        return usage_error("pack", "--channel takes a name of 1 to 64 letters, digits, '.', '_' and '-'");
    std::optional<std::uint32_t> rollout;
    if (auto text = option(parsed, "--rollout")) {
        rollout = percent_value(*text);
        if (!rollout) return usage_error("pack", "--rollout takes a whole number of percent from 0 to 100");
    }
    PackRequest request{*path_option("--key"),
                        *option(parsed, "--version"),
                        *option(parsed, "--build"),
                        path_option("--notes"),
                        *path_option("--launcher"),
                        path_option("--game"),
                        platform::path_from_utf8(parsed.operands[0]),
                        *serial,
                        parsed.flags.contains("--allow-lower-serial"),
                        *expires,
                        parsed.flags.contains("--no-game-executable"),
                        product,
                        parsed.flags.contains("--follow-links"),
                        parsed.flags.contains("--whole-files"),
                        level,
                        channel,
                        rollout};
    auto report = pack_release(request);
    if (!report) return failure("pack", report.error());
    const Manifest& m = report->manifest;
    print_line(stdout, "packed release " + m.version + " (build " + m.build +
                           "): " + std::to_string(m.game.size() + 1) + " files, " +
                           std::to_string(report->objects_written) + " objects written to " +
                           platform::display(request.out_dir));
    const ChunkTally& c = report->chunks;
    print_line(stdout, "files/: " + std::to_string(report->objects_written) + " objects added, " +
                           std::to_string(report->bytes_written) + " bytes");
    print_line(stdout, "chunks/: " + std::to_string(c.added) + " objects added, " +
                           std::to_string(c.added_bytes) + " bytes; " + std::to_string(c.reused) +
                           " reused, " + std::to_string(c.reused_bytes) + " bytes");
    bool ok = true;
    for (const std::string& line : serial_lines(m, now(), ok)) print_line(stdout, line);
    print_line(stdout, report->manifest_size);
    return exit_ok;
}

int run_rollout(const Parsed& parsed) {
    if (!option(parsed, "--key")) return usage_error("rollout", "--key is missing");
    auto percent = percent_value(parsed.operands[0]);
    if (!percent) return usage_error("rollout", "PERCENT takes a whole number from 0 to 100");
    auto dir = manifest_folder_option(parsed, platform::path_from_utf8(parsed.operands[1]));
    if (!dir) return usage_error("rollout", dir.error());
    auto m = set_rollout(platform::path_from_utf8(*option(parsed, "--key")), *percent, *dir);
    if (!m) return failure("rollout", m.error());
    print_line(stdout, "release " + m->version + " (build " + m->build + ") rolled out to " +
                           std::to_string(*percent) + "% of installs: serial " + std::to_string(*m->serial));
    return exit_ok;
}

int run_rollback(const Parsed& parsed) {
    for (const char* required : {"--key", "--to"})
        if (!option(parsed, required)) return usage_error("rollback", std::string(required) + " is missing");
    auto expires = expires_option(parsed);
    if (!expires) return usage_error("rollback", expires.error());
    const platform::Path out_dir = platform::path_from_utf8(parsed.operands[0]);
    auto dir = manifest_folder_option(parsed, out_dir);
    if (!dir) return usage_error("rollback", dir.error());
    auto m = roll_back(platform::path_from_utf8(*option(parsed, "--key")), *option(parsed, "--to"), *expires,
                       out_dir, *dir);
    if (!m) return failure("rollback", m.error());
    print_line(stdout, "rolled back to release " + m->version + " (build " + m->build + "): serial " +
                           std::to_string(*m->serial));
    return exit_ok;
}

int run_resign(const Parsed& parsed) {
    for (const char* required : {"--key", "--expires-in"})
        if (!option(parsed, required)) return usage_error("resign", std::string(required) + " is missing");
    auto expires = expires_option(parsed);
    if (!expires) return usage_error("resign", expires.error());
    auto report = resign_release(platform::path_from_utf8(*option(parsed, "--key")), **expires,
                                 platform::path_from_utf8(parsed.operands[0]));
    if (!report) return failure("resign", report.error());
    const Manifest& m = report->manifest;
    print_line(stdout, "re-signed release " + m.version + " (build " + m.build + "): serial " +
                           std::to_string(*m.serial) + ", expires " + utc_time_text(*m.expires));
    return exit_ok;
}

int run_verify(const Parsed& parsed) {
    auto key = option(parsed, "--key");
    if (!key) return usage_error("verify", "--key is missing");
    // A mistyped key would only ever say "not signed"; say what is wrong with it instead.
    if (auto bytes = decode_hex(*key); !bytes || bytes->size() != 32)
        return usage_error("verify", "--key takes the 64 hexadecimal digits that keygen and pubkey print");
    const std::string& target = parsed.operands[0];
    const auto ca_bundle = option(parsed, "--ca-bundle");
    std::string folder;
    if (option(parsed, "--platform") || option(parsed, "--channel")) {
        auto dir = manifest_folder_option(parsed, platform::Path());
        if (!dir) return usage_error("verify", dir.error());
        folder = *option(parsed, "--platform") + "/" + *option(parsed, "--channel") + "/";
    }
    CheckReport report;
    if (target.find("://") != std::string::npos) {
        // What the launcher's build would refuse as its base URL is refused here too.
        if (!target.starts_with("https://") || target.size() <= 8 || !target.ends_with("/"))
            return usage_error("verify",
                               "the URL must be a base URL as the launcher is built with: https://.../, "
                               "ending in /");
        std::optional<std::string> roots;
        if (ca_bundle) {
            auto pem = platform::read_file(platform::path_from_utf8(*ca_bundle));
            if (!pem) return failure("verify", *ca_bundle + ": " + pem.error());
            roots = std::move(*pem);
        }
        auto client = launcher_client(target, std::move(roots));
        if (!client) return failure("verify", client.error());
        report = check_served_release(**client, target, *key, parsed.flags.contains("--whole-files"), folder);
    } else {
        if (ca_bundle) return usage_error("verify", "--ca-bundle is for a URL, not a folder");
        report = check_release(platform::path_from_utf8(target), *key, parsed.flags.contains("--whole-files"),
                               folder);
    }
    for (const std::string& line : report.lines) print_line(stdout, line);
    for (const std::string& warning : report.warnings)
        print_line(stderr, "quenwold-publish verify: warning: " + warning);
    return report.ok ? exit_ok : exit_failed;
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("", "no command given");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(tool_help, stdout);
        return exit_ok;
    }
    const Command* command = nullptr;
    for (const Command& c : commands)
        if (args[0] == c.name) command = &c;
    if (!command) return usage_error("", "unknown command " + args[0]);
    auto parsed = parse_arguments(*command, {args.begin() + 1, args.end()});
    if (!parsed) return usage_error(command->name, parsed.error());
    if (parsed->help) {
        std::fputs(command->help, stdout);
        return exit_ok;
    }
    std::string_view name = command->name;
    if (name == "keygen") return run_keygen(*parsed);
    if (name == "pubkey") return run_pubkey(*parsed);
    if (name == "pack") return run_pack(*parsed);
    if (name == "resign") return run_resign(*parsed);
    if (name == "rollout") return run_rollout(*parsed);
    if (name == "rollback") return run_rollback(*parsed);
    return run_verify(*parsed);
}

}  // namespace
}  // namespace quenwold::publish

int quenwold_console_main(std::vector<std::string> args) {
    int status = quenwold::publish::run(args);
    if (std::fflush(stdout) != 0 && status == 0) return 1;
    return status;
}
