// Times the library from inside one process, for bench/run:
//
//   quenwold_bench check RELEASE_FOLDER MANIFEST THREADS RUNS
//       files_to_fetch over an installed release, RUNS times in a row
//       (THREADS 0: the library's own choice, every core).
//   quenwold_bench atlas RUNS
//       builds the launcher's font atlas RUNS times, as its first frame does.
//
// Prints "key value" lines: seconds of each run, the resident size before
// the work (idle) and its peak during the work, both in KiB.

#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "quenwold/install/installation.hpp"
#include "quenwold/install/manifest.hpp"
#include "quenwold/platform.hpp"
#include "ui/theme.hpp"

namespace quenwold {
namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// From here on VmHWM is the peak of what follows, not of the start-up.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

int fail(const std::string& text) {
    std::fprintf(stderr, "quenwold_bench: %s\n", text.c_str());
    return 1;
}

Expected<Manifest, std::string> load_manifest(const char* file) {
    auto bytes = platform::read_file(file);
    if (!bytes) return unexpected(std::string(file) + ": " + bytes.error());
    auto manifest = parse_manifest(*bytes);
    if (!manifest) return unexpected(std::string(file) + ": " + manifest.error());
    return std::move(*manifest);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void print_memory(long idle_kib) {
    std::printf("idle_kib %ld\npeak_kib %ld\n", idle_kib, status_kib("VmHWM"));
}

int check(const char* folder, const char* manifest_file, unsigned threads, int runs) {
    auto manifest = load_manifest(manifest_file);
    if (!manifest) return fail(manifest.error());
    const long idle = status_kib("VmRSS");
    if (!reset_peak()) return fail("cannot reset the peak resident size (/proc/self/clear_refs)");
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        const auto needed =
            threads == 0 ? files_to_fetch(folder, *manifest) : files_to_fetch(folder, *manifest, threads);
        std::printf("seconds %.6f\nneeded %zu\n", seconds_since(start), needed.size());
    }
    print_memory(idle);
    return 0;
}

int atlas(int runs) {
    for (int run = 0; run < runs; ++run) {
        ImGui::CreateContext();
        const auto start = Clock::now();
        ImGuiIO& io = ImGui::GetIO();
        install_typeface(io);
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);  // what the OpenGL backend asks for
        std::printf("seconds %.6f\n", seconds_since(start));
        ImGui::DestroyContext();
    }
    return 0;
}

}  // namespace
}  // namespace quenwold

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "check" && argc == 6)
        return quenwold::check(argv[2], argv[3], static_cast<unsigned>(std::atoi(argv[4])),
                               std::atoi(argv[5]));
    if (command == "atlas" && argc == 3) return quenwold::atlas(std::atoi(argv[2]));
    std::fputs(
        "usage: quenwold_bench check RELEASE_FOLDER MANIFEST THREADS RUNS\n"
        "       quenwold_bench atlas RUNS\n",
        stderr);
    return 2;
}
