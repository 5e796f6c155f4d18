#include "worker.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "quenwold/client/fetch.hpp"
#include "quenwold/install/channel.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/installation.hpp"
#include "quenwold/install/kept_manifest.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/log.hpp"
#include "quenwold/install/release_record.hpp"
#include "quenwold/install/release_target.hpp"
#include "quenwold/install/replace.hpp"
#include "quenwold/install/rollout.hpp"
#include "quenwold/install/state.hpp"
#include "quenwold/install/verify.hpp"
#include "quenwold/install/windows_names.hpp"
#include "settings.hpp"

namespace quenwold {
namespace {

// Set while a run started by start_update_worker is under way: a Retry pressed
// before the new run has published Checking must not start a second run over
// the same files.
std::atomic<bool> run_under_way{false};

void ignore_bytes(std::uint64_t) {}

// The stop of every run of this process, asked for when the window closes.
DownloadStop window_closed;

// The built-in client, with one knob for measuring: QUENWOLD_MAX_CONNECTIONS
// (1 to 64) caps the connections to a server that offers only HTTP/1.1.
ClientSettings client_settings_from_environment() {
    ClientSettings client{
        .base_url = std::string(settings::update_base_url),
        .ca_bundle = std::string(settings::ca_bundle),
    };
    if (auto value = platform::env("QUENWOLD_MAX_CONNECTIONS")) {
        long n = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
        if (ec == std::errc() && end == value->data() + value->size() && n >= 1 && n <= 64)
            client.max_connections = n;
    }
    return client;
}

// Passes every fetch on and counts the body bytes that arrive, for the run's
// summary line.
class CountingFetcher final : public Fetcher {
public:
    explicit CountingFetcher(Fetcher& inner) : inner_(inner) {}

    Expected<Bytes, std::string> fetch(std::string_view name, const OnBytes& on_bytes,
                                       std::uint64_t limit) override {
        auto body = inner_.fetch(name, on_bytes, limit);
        if (body) received_ += body->size();
        return body;
    }
    std::optional<std::int64_t> answer_date() const override { return inner_.answer_date(); }
    Expected<Bytes, std::string> fetch_if_changed(std::string_view name, const Validators& held,
                                                  std::uint64_t limit) override {
        auto body = inner_.fetch_if_changed(name, held, limit);
        if (body) received_ += body->size();
        return body;
    }
    Validators answer_validators() const override { return inner_.answer_validators(); }
    bool answer_unchanged() const override { return inner_.answer_unchanged(); }
    void fetch_each(Downloads& downloads) override {
        Counted counted(downloads, received_);
        inner_.fetch_each(counted);
    }
    std::uint64_t received() const { return received_; }

private:
    class Counted final : public Downloads {
    public:
        Counted(Downloads& inner, std::uint64_t& received) : inner_(inner), received_(received) {}
        std::size_t count() const override { return inner_.count(); }
        std::string name(std::size_t index) const override { return inner_.name(index); }
        std::uint64_t resume_from(std::size_t index) const override { return inner_.resume_from(index); }
        void on_body_start(std::size_t index, std::uint64_t at) override { inner_.on_body_start(index, at); }
        bool on_piece(std::size_t index, std::span<const char> piece) override {
            received_ += piece.size();
            return inner_.on_piece(index, piece);
        }
        Verdict on_end(std::size_t index, Expected<void, std::string> result) override {
            return inner_.on_end(index, std::move(result));
        }
        void on_wrong_for_good(std::size_t index) override { inner_.on_wrong_for_good(index); }
        std::size_t wanted() const override { return inner_.wanted(); }

    private:
        Downloads& inner_;
        std::uint64_t& received_;
    };

    Fetcher& inner_;
    std::uint64_t received_ = 0;
};

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The install's lock; while another launcher holds it, the screen says so.
Expected<platform::FileLock, std::string> lock_install(const platform::Path& root, StatusCell& cell,
                                                       const RepaintHandle& repaint) {
    bool waited = false;
    auto lock = platform::FileLock::acquire(root / lock_file_name, [&] {
        waited = true;
        change_facts(cell, [](RunFacts& facts) { facts.waiting_for_other_launcher = true; });
        repaint.request_repaint();
    });
    if (waited) change_facts(cell, [](RunFacts& facts) { facts.waiting_for_other_launcher = false; });
    return lock;
}

// Whether the installed build can be played as it is: it is the build of the
// kept manifest, which has passed its signature check on loading, and every
// one of its files has the content that manifest names. Taken under the
// install's lock, so no other run is changing the files meanwhile.
bool installed_build_playable(const UpdateDeps& deps, const std::optional<KeptRelease>& kept,
                              StatusCell& cell, const RepaintHandle& repaint) {
    if (!kept) return false;
    const platform::Path root = deps.install_root();
    auto lock = lock_install(root, cell, repaint);
    if (!lock) return false;
    const State state = load_state(root);
    if (state.current != kept->manifest.build) return false;
    return files_to_fetch(release_folder(root, kept->manifest.build), kept->manifest).empty();
}

// The studio alone can replace a file the server holds wrongly; the player
// is told so on a line of its own.
void note_next_step(StatusCell& cell, const UpdateError& error) {
    const auto* file = std::get_if<UpdateError::File>(&error.kind);
    if (file && file->reason == hash_differs_reason)
        change_facts(cell, [](RunFacts& facts) { facts.next_step = NextStep::wrong_file_on_server; });
}

}  // namespace

void publish_status(StatusCell& cell, const RepaintHandle& repaint, Status status) {
    // Logged before it becomes visible, and outside the status lock: the log
    // and status locks are never nested.
    log_line(status_text(status, settings::game_name));
    // The log is what a player sends to support, so it says why too.
    if (const auto* unreachable = std::get_if<Unreachable>(&status))
        log_line("detail: " + unreachable->detail);
    replace_status(cell, std::move(status));
    repaint.request_repaint();
}

void publish_progress(StatusCell& cell, const RepaintHandle& repaint, ProgressFrames& frames,
                      std::uint64_t done, std::uint64_t total) {
    replace_status(cell, Downloading{done, total});
    // A frame for every piece would have the window draw flat out while a
    // download runs, taking the cores the download needs. 20 frames a second
    // still move the bar smoothly; 30 took a third more, over a second of CPU
    // per GiB where OpenGL is software (llvmpipe). The end is always drawn.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = frames.last_ms.load();
    if ((done >= total || now - last >= 50) && frames.last_ms.compare_exchange_strong(last, now))
        repaint.request_repaint();
}

UpdateDeps real_update_deps() {
    const platform::Path root = install_root();
    const std::string channel = chosen_channel(root, settings::channel, settings::player_channels);
    return UpdateDeps{
        .fetcher = std::make_shared<CurlFetcher>(client_settings_from_environment()),
        .manifest_key = std::string(settings::manifest_key),
        .min_serial = settings::min_serial,
        .trust_verified_files = settings::trust_verified_files,
        .full_check_days = settings::full_check_days,
        .offline_play = settings::offline_play,
        .product = std::string(settings::product),
        .channel = channel,
        .manifest_folder = manifest_folder(platform::platform_name(), settings::channel, channel),
        .release_record_file = release_record_file(settings::channel, channel),
        .executable_path = [] { return platform::executable_path(); },
        .install_root = [] { return install_root(); },
        .start_process =
            [](const platform::Path& program) { return platform::start_process(program, {}, {}); },
        .exit_process = [](int status) { platform::exit_process(status); },
        .download_stop = &window_closed,
    };
}

void run_update(SharedStatusCell cell, RepaintHandle repaint) {
    run_update(std::move(cell), std::move(repaint), real_update_deps());
}

namespace {

// The pair as the server offers it now. With the kept pair's validators an
// unchanged release costs two "not modified" answers. A kept manifest not
// modified is the server's, even beside a new signature: a publish under way
// then fails the signature check, and the second look asks for both whole. A
// new manifest brings its signature whole: validators such as nginx's (time
// and size) cannot tell two signatures written in the same second apart.
struct ServedPair {
    KeptPair pair;
    bool unchanged = false;  // both answers said "not modified": the kept pair is the server's, pair empty
    std::optional<std::int64_t> manifest_date;
};

// The served names of a pair: "manifest.json" and "manifest.json.sig" in the
// channel's folder, or "manifest.previous.json" and its signature.
struct PairNames {
    std::string manifest, signature;
};
PairNames current_pair_names(std::string_view folder) {
    return {std::string(folder) + "manifest.json", std::string(folder) + "manifest.json.sig"};
}
PairNames previous_pair_names(std::string_view folder) {
    return {std::string(folder) + "manifest.previous.json",
            std::string(folder) + "manifest.previous.json.sig"};
}

Expected<ServedPair, std::string> fetch_pair(Fetcher& fetcher, const KeptPair* kept, const PairNames& names) {
    struct One {
        Bytes body;
        Validators validators;
        bool unchanged = false;
        std::optional<std::int64_t> date;
    };
    auto fetch_one = [&](std::string_view name, const Validators* held,
                         std::uint64_t limit) -> Expected<One, std::string> {
        auto body = held && !held->empty() ? fetcher.fetch_if_changed(name, *held, limit)
                                           : fetcher.fetch(name, ignore_bytes, limit);
        if (!body) return unexpected(std::move(body).error());
        return One{std::move(*body), fetcher.answer_validators(), held && fetcher.answer_unchanged(),
                   fetcher.answer_date()};
    };
    auto manifest =
        fetch_one(names.manifest, kept ? &kept->manifest_validators : nullptr, manifest_limit_bytes);
    if (!manifest) return unexpected(std::move(manifest).error());
    auto signature = fetch_one(names.signature,
                               kept && manifest->unchanged ? &kept->signature_validators : nullptr,
                               signature_limit_bytes);
    if (!signature) return unexpected(std::move(signature).error());
    // The kept pair itself is taken by the caller; a copy would double a large manifest.
    if (manifest->unchanged && signature->unchanged) return ServedPair{{}, true, manifest->date};
    KeptPair served;
    if (manifest->unchanged) {
        served.manifest_bytes = kept->manifest_bytes;
        served.manifest_validators = kept->manifest_validators;
    } else {
        served.manifest_bytes = std::string(manifest->body.view());
        served.manifest_validators = std::move(manifest->validators);
    }
    if (signature->unchanged) {
        served.signature = kept->signature;
        served.signature_validators = kept->signature_validators;
    } else {
        served.signature = platform::utf8_lossy(signature->body);
        served.signature_validators = std::move(signature->validators);
    }
    return ServedPair{std::move(served), false, manifest->date};
}

// The release before a staged one, for a fresh install outside its share:
// checked as the current one is, and refused with the same words.
struct PreviousRelease {
    KeptPair pair;
    Manifest manifest;
};
Expected<PreviousRelease, std::string> previous_release(Fetcher& fetcher, const UpdateDeps& deps,
                                                        const Manifest& current, std::int64_t now) {
    const std::string outside = "this release is rolled out to " +
                                std::to_string(current.rollout.value_or(100)) +
                                "% of installs, not yet to this one, ";
    auto served = fetch_pair(fetcher, nullptr, previous_pair_names(deps.manifest_folder));
    if (!served)
        return unexpected(outside + "and the release before it could not be fetched: " + served.error());
    auto verified = verify_manifest(served->pair.manifest_bytes, served->pair.signature, deps.manifest_key);
    if (!verified) {
        if (const auto* invalid = std::get_if<VerifyError::Invalid>(&verified.error().kind))
            return unexpected(outside + "and the release before it is refused: " + invalid->message);
        return unexpected(outside + "and the release before it is not signed");
    }
    if (auto refusal =
            release_target_refusal(*verified, deps.product, platform::platform_name(), deps.channel))
        return unexpected(std::move(*refusal));
    const ReleaseDecision decision = decide_release(*verified, sha256_hex(served->pair.manifest_bytes),
                                                    std::nullopt, now, deps.min_serial);
    if (!std::holds_alternative<InstallIt>(decision)) {
        log_line(refusal_log_line(*verified, decision));
        return unexpected(refusal_failure_text(decision));
    }
    log_line("release " + verified->version + " (build " + verified->build + "), the one before it");
    return PreviousRelease{std::move(served->pair), std::move(*verified)};
}

void run_steps(SharedStatusCell& cell, const RepaintHandle& repaint, UpdateDeps& deps) {
    auto publish = [&](Status status) { publish_status(*cell, repaint, std::move(status)); };
    Fetcher& fetcher = *deps.fetcher;
    const std::int64_t started_ms = steady_ms();

    // Published although a new cell already holds Checking, so every run
    // starts its part of the log with this line. What an earlier run learnt
    // goes first.
    change_facts(*cell, [](RunFacts& facts) { facts = RunFacts{}; });
    publish(Checking{});

    // The installed release's pair, checked as a fetched one is; one that
    // fails is as good as none, and the pair is fetched whole.
    std::optional<KeptRelease> kept =
        load_kept_manifest(deps.install_root(), deps.manifest_key, deps.release_record_file);
    // The pair of another channel is no answer for this one's path.
    const bool kept_asks = kept && kept->manifest.channel.value_or(deps.channel) == deps.channel;

    KeptPair pair;
    Manifest manifest;
    std::optional<std::int64_t> manifest_date;  // the Date of the manifest's answer
    bool pair_unchanged = false;                // the kept pair, moved into pair and manifest
    std::string manifest_sha256;                // of pair.manifest_bytes: a large one takes a while
    // A publish under way puts the new signature up before the new manifest
    // (and a cache may keep the old one a while): one more look before the alarm.
    for (int attempt = 1;; ++attempt) {
        auto served = fetch_pair(fetcher, kept_asks && attempt == 1 ? &kept->pair : nullptr,
                                 current_pair_names(deps.manifest_folder));
        if (!served) {
            if (deps.offline_play && installed_build_playable(deps, kept, *cell, repaint)) {
                change_facts(*cell, [&](RunFacts& facts) {
                    facts.offline_play = true;
                    facts.notes = kept->manifest.notes;
                });
            }
            publish(Unreachable{std::move(served).error()});
            return;
        }
        manifest_date = served->manifest_date;
        if (served->unchanged) {
            pair = std::move(kept->pair);
            manifest = std::move(kept->manifest);
            manifest_sha256 = kept->manifest_sha256;
            pair_unchanged = true;
            break;
        }
        auto verified =
            verify_manifest(served->pair.manifest_bytes, served->pair.signature, deps.manifest_key);
        if (verified) {
            pair = std::move(served->pair);
            manifest = std::move(*verified);
            manifest_sha256 = sha256_hex(pair.manifest_bytes);
            break;
        }
        if (const auto* invalid = std::get_if<VerifyError::Invalid>(&verified.error().kind)) {
            publish(Failed{invalid->message});
            return;
        }
        if (attempt == 2) {
            publish(Unsigned{});
            return;
        }
        platform::sleep_ms(deps.signature_retry_ms);
    }
    log_line("release " + manifest.version + " (build " + manifest.build + ")");

    // Signed by the studio, yet for another of its games or the other system:
    // nothing of it may be installed, and its serial must not shut out the
    // right release.
    if (auto refusal =
            release_target_refusal(manifest, deps.product, platform::platform_name(), deps.channel)) {
        publish(Failed{std::move(*refusal)});
        return;
    }
    change_facts(*cell, [&](RunFacts& facts) { facts.notes = manifest.notes; });
    repaint.request_repaint();

    // One run per install at a time, across processes: a second launcher
    // waits here, still checking, and then finds the first one's work done.
    const platform::Path lock_path = deps.install_root() / lock_file_name;
    auto lock = lock_install(deps.install_root(), *cell, repaint);
    if (!lock) {
        publish(Failed{platform::display(lock_path) + ": " + lock.error()});
        return;
    }

    // A correctly signed but older, replayed or expired manifest changes
    // nothing; what is installed and verified stays playable.
    const std::optional<ReleaseRecord> record =
        load_release_record(deps.install_root(), deps.release_record_file);
    const auto now = static_cast<std::int64_t>(platform::unix_time_seconds());
    const ReleaseDecision decision = decide_release(manifest, manifest_sha256, record, now, deps.min_serial);
    if (!std::holds_alternative<InstallIt>(decision)) {
        // The server's clock only adds words: a Date header can be anything.
        std::string line = refusal_log_line(manifest, decision);
        constexpr std::int64_t a_day = 24 * 60 * 60;
        if (std::holds_alternative<Expired>(decision) && manifest_date &&
            (*manifest_date > now + a_day || *manifest_date < now - a_day))
            line += clock_question;
        log_line(line);
        if (record)
            publish(UpToDate{record->version, record->notes});
        else
            publish(Failed{refusal_failure_text(decision)});
        return;
    }

    // A staged release reaches its share of installs only. One outside it
    // keeps what it has, as with an older release; a fresh one takes the
    // release before it. The release already installed is not asked again.
    const bool installed_already = record && manifest.serial && *manifest.serial == record->serial;
    if (manifest.rollout && !installed_already) {
        const RolloutNumber number = load_rollout_number(deps.install_root());
        if (!number.save_error.empty()) log_line(number.save_error);
        if (!rollout_takes(manifest, number.number)) {
            log_line(rollout_log_line(manifest));
            if (record) {
                publish(UpToDate{record->version, record->notes});
                return;
            }
            auto previous = previous_release(fetcher, deps, manifest, now);
            if (!previous) {
                publish(Failed{std::move(previous).error()});
                return;
            }
            pair = std::move(previous->pair);
            manifest = std::move(previous->manifest);
            manifest_sha256 = sha256_hex(pair.manifest_bytes);
            change_facts(*cell, [&](RunFacts& facts) { facts.notes = manifest.notes; });
        }
    }

    // Without our own path there is nothing to compare or swap; the game can
    // still be installed.
    if (auto executable = deps.executable_path()) {
        publish(UpdatingLauncher{});
        auto own = recover_launcher_name(*executable);
        if (!own) {
            publish(Failed{error_text(own.error())});
            return;
        }
        ReplaceOutcome outcome = replace_launcher(*own, manifest, fetcher);
        if (const auto* error = std::get_if<UpdateError>(&outcome)) {
            note_next_step(*cell, *error);
            publish(Failed{error_text(*error)});
            return;
        }
        if (const auto* replaced = std::get_if<LauncherReplaced>(&outcome)) {
            publish(StartingNewLauncher{});
            auto started = deps.start_process(replaced->path);
            if (!started) {
                // The file on disk already is the new launcher; the next start runs it.
                publish(Failed{"the new launcher would not start: " + started.error()});
                return;
            }
            // Leave at once: an orderly shutdown would run static destructors
            // under the live window thread.
            deps.exit_process(0);
            return;
        }
    }

    ProgressFrames frames;
    OnProgress on_progress = [&](std::uint64_t done, std::uint64_t total) {
        publish_progress(*cell, repaint, frames, done, total);
    };
    const VerifiedFilesPolicy policy{deps.trust_verified_files, deps.full_check_days,
                                     static_cast<std::int64_t>(platform::unix_time_seconds())};
    CountingFetcher counting(fetcher);
    const Manifest* installed_manifest = !kept ? nullptr : pair_unchanged ? &manifest : &kept->manifest;
    auto installed = install_release(deps.install_root(), manifest, counting, on_progress, policy,
                                     installed_manifest, deps.download_stop);
    // The window is gone and the process ending: nothing to show.
    if (!installed && deps.download_stop && deps.download_stop->requested()) return;
    if (!installed) {
        note_next_step(*cell, installed.error());
        publish(Failed{error_text(installed.error())});
        return;
    }
    if (manifest.serial) {
        if (auto saved = save_release_record(deps.install_root(), release_record(manifest, manifest_sha256),
                                             deps.release_record_file);
            !saved) {
            publish(Failed{saved.error()});
            return;
        }
    }
    // Without it the next start only fetches the pair whole again. An
    // unchanged pair is the one just read from there.
    if (!pair_unchanged) {
        if (auto saved = save_kept_manifest(deps.install_root(), pair); !saved) log_line(saved.error());
    }
    // Fetched: the bytes as they came over the network, compressed chunks
    // as sent; reused: what of the release's files did not come.
    if (const std::uint64_t fetched = counting.received(); fetched > 0)
        log_line("fetched " + std::to_string(fetched) + " bytes, reused " + std::to_string(installed->reused) +
                 " bytes in " + std::to_string(steady_ms() - started_ms) + " ms");
    publish(UpToDate{std::move(manifest.version), std::move(manifest.notes)});
}

}  // namespace

void run_update(SharedStatusCell cell, RepaintHandle repaint, UpdateDeps deps) {
    // Nothing thrown inside a run may end the process: whatever it was ends
    // the run, with one line saying so.
    std::string failure;
    try {
        run_steps(cell, repaint, deps);
        return;
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "an unknown error";
    }
    for (char& c : failure)
        if (c == '\n' || c == '\r') c = ' ';
    publish_status(*cell, repaint, Failed{"the update stopped: " + failure});
}

void start_update_worker(SharedStatusCell cell, RepaintHandle repaint) {
    // Nothing to build when a run is under way anyway.
    if (run_under_way.load()) return;
    start_update_worker(std::move(cell), std::move(repaint), real_update_deps());
}

void start_update_worker(SharedStatusCell cell, RepaintHandle repaint, UpdateDeps deps) {
    bool idle = false;
    if (!run_under_way.compare_exchange_strong(idle, true)) return;
    try {
        std::thread([cell, repaint, deps = std::move(deps)]() mutable {
            run_update(cell, repaint, std::move(deps));
            run_under_way.store(false);
        }).detach();
    } catch (const std::system_error& e) {
        run_under_way.store(false);
        publish_status(*cell, repaint,
                       Failed{"the update could not be started: " + e.code().message() + " (os error " +
                              std::to_string(e.code().value()) + ")"});
    }
}

bool update_run_under_way() { return run_under_way.load(); }

void stop_download_before_exit() {
    // Well inside the second: the fetcher sees the stop within a tenth, and
    // draining the writers takes a few milliseconds.
    if (!window_closed.request_and_wait(std::chrono::milliseconds(800)))
        log_line("the window was closed: the download did not stop in time");
}

}  // namespace quenwold
