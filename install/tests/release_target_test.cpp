/*
 * Checks how the first bytes of a program are mapped to a platform, and how a release manifest is
 * accepted or refused for a launcher's product, platform and channel. The first half starts from
 * valid images, changes or cuts them one way per row, and expects either the platform or nullopt.
 * The second half fills a Manifest from each table row and compares the refusal, where nullopt
 * means there is no objection. Rows don't depend on each other, and a failure prints the row's
 * name or values.
 */
#include "quenwold/install/release_target.hpp"

#include <gtest/gtest.h>

#include "quenwold/platform.hpp"
#include "support/program_image.hpp"

namespace quenwold {
namespace {

using testing::program_for;
using testing::put_le;

// Takes the image by value, so the base images stay whole and each changed row differs from a
// valid program in a single field.
std::string changed(std::string image, std::size_t at, std::uint32_t value, int size) {
    put_le(image, at, value, size);
    return image;
}

TEST(ProgramPlatform, TellsTheSystemOfAProgramFromItsHeaders) {
    const std::string windows = program_for(windows_x64, "body"), linux = program_for(linux_x64, "body");
    // The PE signature takes four bytes at 0x40, so the COFF header starts at 0x44; with its 20
    // bytes the optional header begins at 0x58. The subsystem, 68 bytes into that, is at 0x9c, and
    // the row cut at optional + 60 ends eight bytes before it.
    constexpr std::size_t coff = 0x44, optional = coff + 20;
    struct Case {
        const char* name;
        std::string head;
        std::optional<std::string_view> platform;
    };
    const Case cases[] = {
        {"a Windows GUI program", windows, windows_x64},
        {"a Windows console program", changed(windows, optional + 68, 3, 2), windows_x64},
        {"a Linux position-independent executable", linux, linux_x64},
        {"a Linux executable", changed(linux, 16, 2, 2), linux_x64},
        {"a Linux executable marked GNU/Linux", changed(linux, 7, 3, 1), linux_x64},
        {"empty", "", std::nullopt},
        {"a script", "#!/bin/sh\n", std::nullopt},
        {"MZ alone", "MZ", std::nullopt},
        {"PE headers cut before the optional header's subsystem", windows.substr(0, optional + 60),
         std::nullopt},
        {"a pointer to PE headers beyond the file", changed(windows, 0x3c, 0xfffffff0u, 4), std::nullopt},
        {"no PE signature", changed(windows, 0x40, 'X', 1), std::nullopt},
        {"a 32-bit Windows program", changed(windows, coff, 0x14c, 2), std::nullopt},
        {"a Windows program for 64-bit ARM", changed(windows, coff, 0xaa64, 2), std::nullopt},
        {"a DLL", changed(windows, coff + 18, 0x2022, 2), std::nullopt},
        {"no executable image", changed(windows, coff + 18, 0x0020, 2), std::nullopt},
        {"a PE32 optional header", changed(windows, optional, 0x10b, 2), std::nullopt},
        {"a driver", changed(windows, optional + 68, 1, 2), std::nullopt},
        {"an EFI application", changed(windows, optional + 68, 10, 2), std::nullopt},
        {"a 32-bit ELF", changed(linux, 4, 1, 1), std::nullopt},
        {"a big-endian ELF", changed(linux, 5, 2, 1), std::nullopt},
        {"an ELF of another version", changed(linux, 6, 2, 1), std::nullopt},
        {"an ELF for FreeBSD", changed(linux, 7, 9, 1), std::nullopt},
        {"an ELF object file", changed(linux, 16, 1, 2), std::nullopt},
        {"an ELF core file", changed(linux, 16, 4, 2), std::nullopt},
        {"an ELF for 64-bit ARM", changed(linux, 18, 183, 2), std::nullopt},
        {"an ELF header cut short", linux.substr(0, 63), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(program_platform(c.head), c.platform) << c.name;
}

TEST(ProgramPlatform, ReadsNoFurtherThanTheHeadALauncherKeeps) {
    // Linkers put the PE headers within the first few hundred bytes; a launcher
    // holds only program_head_size bytes of what it fetches.
    const std::string windows = program_for(windows_x64, "");
    // In the first placement the image is exactly program_head_size bytes long and must be
    // recognised. In the second only 0x40 bytes are left for headers that reach past 0x9c, so the
    // answer must be nullopt although the string holds them whole.
    for (std::size_t pe_at : {program_head_size - windows.size() + 0x40, program_head_size - 0x40}) {
        std::string far = windows.substr(0, 0x40) + std::string(pe_at - 0x40, '\0') + windows.substr(0x40);
        // The pointer at 0x3c has to follow the moved headers, or the signature would be looked
        // for among the padding zeros.
        put_le(far, 0x3c, static_cast<std::uint32_t>(pe_at), 4);
        const bool fits = pe_at + windows.size() - 0x40 <= program_head_size;
        EXPECT_EQ(program_platform(far), fits ? std::optional(windows_x64) : std::nullopt) << pe_at;
        // Bytes after the headers must not change the answer, neither turning a refusal into a
        // match nor the reverse.
        EXPECT_EQ(program_platform(far + std::string(100000, 'x')), program_platform(far)) << pe_at;
    }
}

TEST(ReleaseTargetRefusal, NamesWhatTheReleaseIsFor) {
    struct Case {
        std::optional<std::string> product, platform;
        std::optional<std::string> refusal;
    };
    // A field the manifest leaves out restricts nothing and is left out of the text. Names are
    // compared by exact case, so "Quenwold" is refused for "quenwold".
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"quenwold", "linux-x64", std::nullopt},
        {"quenwold", std::nullopt, std::nullopt},
        {std::nullopt, "linux-x64", std::nullopt},
        {"quenwold", "windows-x64", "this release is for quenwold windows-x64, not for this launcher"},
        {"othergame", "linux-x64", "this release is for othergame linux-x64, not for this launcher"},
        {"Quenwold", "linux-x64", "this release is for Quenwold linux-x64, not for this launcher"},
        {"othergame", std::nullopt, "this release is for othergame, not for this launcher"},
        {std::nullopt, "windows-x64", "this release is for windows-x64, not for this launcher"},
    };
    for (const Case& c : cases) {
        Manifest m;
        m.product = c.product;
        m.platform = c.platform;
        EXPECT_EQ(release_target_refusal(m, "quenwold", "linux-x64"), c.refusal)
            << c.product.value_or("-") << " " << c.platform.value_or("-");
    }
}

// A channel binds as product and platform do: a beta release never reaches a
// launcher asking for live, and the refusal names all three.
TEST(ReleaseTargetRefusal, TheChannelMustBeTheOneAskedFor) {
    struct Case {
        std::optional<std::string> platform, channel;
        std::string_view asked;
        std::optional<std::string> refusal;
    };
    // One mismatch is enough to refuse, and the text then lists the matching fields too:
    // windows-x64 with the right channel still ends in "windows-x64 live". A release without a
    // channel suits a launcher asking for beta.
    const Case cases[] = {
        {"linux-x64", std::nullopt, "beta", std::nullopt},
        {"linux-x64", "live", "live", std::nullopt},
        {"linux-x64", "beta", "beta", std::nullopt},
        {"linux-x64", "beta", "live", "this release is for quenwold linux-x64 beta, not for this launcher"},
        {"linux-x64", "live", "beta", "this release is for quenwold linux-x64 live, not for this launcher"},
        {"windows-x64", "live", "live",
         "this release is for quenwold windows-x64 live, not for this launcher"},
        {std::nullopt, "Live", "live", "this release is for quenwold Live, not for this launcher"},
    };
    for (const Case& c : cases) {
        Manifest m;
        m.product = "quenwold";
        m.platform = c.platform;
        m.channel = c.channel;
        EXPECT_EQ(release_target_refusal(m, "quenwold", "linux-x64", c.asked), c.refusal)
            << c.platform.value_or("-") << " " << c.channel.value_or("-") << " asked " << c.asked;
    }
}

}  // namespace
}  // namespace quenwold
