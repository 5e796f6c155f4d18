#pragma once
// Files the release cut into chunks: each is put together at its partial name
// from chunks the installed builds already hold and chunks fetched by the
// engine, several at a time, before the whole files are fetched.

#include <cstdint>
#include <vector>

#include "quenwold/install/download_stop.hpp"
#include "quenwold/install/fetcher.hpp"
#include "quenwold/install/installation.hpp"
#include "quenwold/platform.hpp"
#include "sink.hpp"

namespace quenwold {

// Where launchers before this one kept fetched chunks; what one left there
// goes once a build is installed.
platform::Path chunk_stage_folder(const platform::Path& install_root);

// Makes every slot whose entry has chunks, and that is neither whole nor
// failed, whole at its partial name or failed (its lists, its chunks, and the
// whole file each checked against their hashes). Each chunk goes straight to
// its places in the partials: read from the files at the same path in the
// release folder and in the installed builds, or fetched by the engine,
// while the chunks found on the disk are copied. A partial an earlier run
// left is continued: each of its chunks counts once it has its name.
// whole_bytes is what the whole files are still to bring, for the progress.
// A stop ends it at once; the partials keep what arrived.
struct ChunkedRun {
    std::uint64_t counted = 0;  // of the progress so far, which the whole files' progress follows
    std::uint64_t brought = 0;  // bytes of game files the fetched chunks hold, once decompressed
    bool stopped = false;
};
ChunkedRun assemble_chunked(std::vector<ReleaseDownloads::Slot>& slots, const platform::Path& folder,
                            const std::vector<platform::Path>& installed, Fetcher& fetcher,
                            const OnProgress& on_progress, std::uint64_t whole_bytes,
                            const DownloadStop* stop);

}  // namespace quenwold
