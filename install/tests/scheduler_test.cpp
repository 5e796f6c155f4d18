// The scheduler's rules, driven by a scripted transport on a virtual clock:
// minutes of stalls and pauses pass in microseconds.

#include "quenwold/install/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quenwold {
namespace {

using Ms = std::chrono::milliseconds;
using Kind = TransferEnd::Kind;

// One step of an answer, after_ms after the one before (or after the request).
struct Step {
    // Counted from the moment the previous step was delivered, so steps of 10 and 5 ms come at 10
    // and 15 ms.
    long after_ms = 0;
    std::string bytes;               // a piece of body, when no end is set
    std::optional<TransferEnd> end;  // the transfer ends here
};

// What the server does with one request. Without an end the answer goes
// silent after its last step and stays so until it is stopped.
struct Script {
    // The fields are the status, the offset a partial answer starts at, and the content encoding.
    Answer answer{200, std::nullopt, ""};
    std::vector<Step> steps;
};

Step bytes(std::string b, long after_ms = 0) { return Step{after_ms, std::move(b), std::nullopt}; }
// The defaults describe a transfer that finished properly, so end() after some pieces makes a
// complete answer.
Step end(Kind kind = Kind::whole, std::string text = "", long status = 0, long after_ms = 0) {
    return Step{after_ms, "", TransferEnd{kind, std::move(text), status}};
}
// The kind of end the scheduler may resume. Its text becomes the file's error once no resume is
// left.
Step cut(long after_ms = 0) { return end(Kind::cut, "io: connection reset", 0, after_ms); }

Script whole(std::string body) { return Script{{200, std::nullopt, ""}, {bytes(std::move(body)), end()}}; }
// A partial answer that says it starts at from; tests pass an offset other than the one requested
// to see it refused.
Script rest(std::uint64_t from, std::string body) {
    return Script{{206, from, ""}, {bytes(std::move(body)), end()}};
}

// Plays the scripts on a clock that only wait() moves. start() takes the next script of that name,
// perform() delivers whatever is due at the present moment, and wait() jumps to the next step. A
// transfer stays live until its script ends it, a piece is refused or the scheduler stops it, so
// live() shows whether anything was left running.
class FakeTransport final : public Transport {
public:
    struct Request {
        std::string name;
        std::uint64_t from;
        long at_ms;
    };

    Ms now{0};
    std::map<std::string, std::deque<Script>> scripts;  // by name, one per request in turn
    std::map<std::string, std::string> refuse_start;    // by name, the text start() fails with
    std::vector<Request> requests;
    // Only transfers the scheduler stopped itself; those that end in perform() are not added.
    std::vector<TransferId> stopped;
    std::size_t most_at_once = 0;

    Expected<void, std::string> start(TransferId id, std::string_view name, std::uint64_t from) override {
        // A refused start is not recorded in requests, so a test can tell it from one that went
        // out.
        if (auto refused = refuse_start.find(std::string(name)); refused != refuse_start.end())
            return unexpected(refused->second);
        requests.push_back({std::string(name), from, static_cast<long>(now.count())});
        auto& queue = scripts[std::string(name)];
        // A request too many fails the test here. The made-up 404 then lets the scheduler finish
        // instead of waiting on an answer that never comes, so other tests still run.
        if (queue.empty()) {
            ADD_FAILURE() << "no answer scripted for request " << requests.size() << " of " << name;
            queue.push_back(Script{{404, std::nullopt, ""}, {end(Kind::failed, "http status: 404", 404)}});
        }
        Live live{id, std::move(queue.front()), 0, now, false};
        queue.pop_front();
        // The first step counts from the request. With no steps next_at is never looked at, and
        // the transfer is silent from the start.
        if (!live.script.steps.empty()) live.next_at = now + Ms(live.script.steps[0].after_ms);
        live_.push_back(std::move(live));
        most_at_once = std::max(most_at_once, live_.size());
        return {};
    }

    void stop(TransferId id) override {
        stopped.push_back(id);
        std::erase_if(live_, [&](const Live& l) { return l.id == id; });
    }

    // Keeps delivering until nothing is due at the current time and returns whether any transfer
    // ended. The search starts again from the front after every event, because a handler may start
    // or stop transfers and so change live_.
    Expected<bool, std::string> perform(TransferEvents& events) override {
        bool ended = false;
        for (;;) {
            auto due = std::find_if(live_.begin(), live_.end(), [&](const Live& l) {
                // A transfer reports that its request went out before any of its steps, even when
                // the first is due at once. After the last step it is never due again, which is
                // how a silent server is played.
                return !l.told_sent || (l.step < l.script.steps.size() && l.next_at <= now);
            });
            if (due == live_.end()) return ended;
            const TransferId id = due->id;
            if (!due->told_sent) {
                due->told_sent = true;
                events.sent(id);
                continue;
            }
            // Step and answer are copied before any handler is called: once live_ changes, due and
            // anything it refers to may no longer be valid.
            const Step step = due->script.steps[due->step++];
            const Answer answer = due->script.answer;
            if (due->step < due->script.steps.size())
                due->next_at = now + Ms(due->script.steps[due->step].after_ms);
            if (step.end) {
                // Erased before the handler hears of the end, so live_ no longer counts it if the
                // handler starts another transfer at once; otherwise most_at_once would come out
                // too high.
                erase(id);
                events.ended(id, *step.end);
                ended = true;
            } else if (!events.piece(id, answer, {step.bytes.data(), step.bytes.size()})) {
                erase(id);
                events.ended(id, TransferEnd{Kind::stopped, "write refused", answer.status});
                ended = true;
            }
        }
    }

    void wait(Ms longest) override {
        // Moves the clock to the next scripted step or by the longest time allowed, whichever
        // comes first, so no step is passed over. The max keeps the clock from running backwards.
        Ms until = now + longest;
        for (const Live& l : live_)
            if (l.step < l.script.steps.size()) until = std::min(until, l.next_at);
        now = std::max(now, until);
    }

    std::size_t live() const { return live_.size(); }
    std::vector<std::uint64_t> froms() const {
        std::vector<std::uint64_t> f;
        for (const Request& r : requests) f.push_back(r.from);
        return f;
    }

private:
    struct Live {
        TransferId id;
        Script script;
        std::size_t step;
        Ms next_at;
        bool told_sent;
    };
    void erase(TransferId id) {
        std::erase_if(live_, [&](const Live& l) { return l.id == id; });
    }
    std::vector<Live> live_;
};

// Bodies kept in memory, with what an installation would do with them.
class Recorder final : public Downloads {
public:
    explicit Recorder(std::size_t n) : held(n), results(n), ends(n, 0) {}

    std::size_t count() const override { return held.size(); }
    std::string name(std::size_t index) const override { return "f" + std::to_string(index); }
    // What is held decides where the next request starts, so clearing held is what makes a file be
    // fetched from the beginning.
    std::uint64_t resume_from(std::size_t index) const override { return held[index].size(); }
    void on_body_start(std::size_t index, std::uint64_t at) override {
        // A body from offset 0 replaces what was held; one from further on is appended to it.
        if (at == 0) held[index].clear();
        starts.push_back({index, at});
    }
    bool on_piece(std::size_t index, std::span<const char> piece) override {
        if (throw_on_piece) throw std::runtime_error("the disk is gone");
        // The piece is stored even when it is then refused. The throw above comes before it, so a
        // body that throws stores nothing.
        held[index].append(piece.data(), piece.size());
        return refuse_pieces_of != index;
    }
    Verdict on_end(std::size_t index, Expected<void, std::string> result) override {
        ++ends[index];
        // The counter goes down only for a body that arrived whole, so failed transfers don't use
        // up the planned wrong ones.
        const bool wrong = result && wrong_bodies > 0 && wrong_bodies--;
        // Emptying held makes resume_from() return 0, so a second try asks for the whole body. The
        // wrong body isn't counted as a failure yet: the scheduler either fetches it again or
        // calls on_wrong_for_good().
        if (wrong) held[index].clear();
        if (!result) first_failure = std::min(first_failure, index);
        results[index] = std::move(result);
        return wrong ? Verdict::wrong : *results[index] ? Verdict::taken : Verdict::failed;
    }
    void on_wrong_for_good(std::size_t index) override {
        first_failure = std::min(first_failure, index);
        results[index] = unexpected(std::string("wrong"));
    }
    std::size_t wanted() const override { return first_failure; }

    // Three outcomes: "(not ended)" when no result was ever reported, an empty string for success,
    // otherwise the error text.
    std::string error(std::size_t index) const {
        if (!results[index]) return "(not ended)";
        return *results[index] ? "" : results[index]->error();
    }

    std::vector<std::string> held;
    std::vector<std::optional<Expected<void, std::string>>> results;
    std::vector<int> ends;
    std::vector<std::pair<std::size_t, std::uint64_t>> starts;
    std::size_t first_failure = static_cast<std::size_t>(-1);
    std::size_t refuse_pieces_of = static_cast<std::size_t>(-1);
    int wrong_bodies = 0;  // this many whole bodies come out wrong (a wrong hash)
    bool throw_on_piece = false;
};

// Keeps the default FetchRules unless a test changes them; the times expected below follow from
// those defaults. The clock handed to the scheduler is the transport's own, so waiting and timing
// out always agree.
struct Fixture {
    FakeTransport transport;
    FetchRules rules;
    Now now = [this] { return transport.now; };
    void each(Downloads& d) { fetch_each(transport, d, rules, now); }
};

TEST(Scheduler, StartsInOrderWithAtMostTheLimitUnderWay) {
    Fixture run;
    run.rules.at_once = 3;
    Recorder files(8);
    for (std::size_t i = 0; i < 8; ++i)
        run.transport.scripts["f" + std::to_string(i)].push_back(Script{
            {200, std::nullopt, ""}, {bytes("body" + std::to_string(i), 10), end(Kind::whole, "", 0, 5)}});
    run.each(files);
    EXPECT_EQ(run.transport.most_at_once, 3u);
    ASSERT_EQ(run.transport.requests.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(run.transport.requests[i].name, "f" + std::to_string(i));
        EXPECT_EQ(files.held[i], "body" + std::to_string(i));
        EXPECT_EQ(files.error(i), "");
        EXPECT_EQ(files.ends[i], 1);
    }
}

// A cut transfer is asked for again from where it stopped; what the answer
// to that is decides whether the bytes held are kept.
TEST(Scheduler, ResumeAfterACutTakesOnlyExactlyTheRestOrTheWholeFile) {
    struct Case {
        const char* what;
        Script second;
        std::vector<std::uint64_t> froms;  // of every request
        std::vector<std::pair<std::size_t, std::uint64_t>> starts;
    };
    // Only a 206 from byte 4 without encoding continues the held "1234". A 200 is accepted as the
    // whole file and starts over at 0 within the same request. Anything else is discarded, which
    // costs a third request from 0.
    const std::vector<Case> cases = {
        {"the rest", rest(4, "5678"), {0, 4}, {{0, 0}, {0, 4}}},
        {"the whole file instead", whole("12345678"), {0, 4}, {{0, 0}, {0, 0}}},
        {"a range from elsewhere", rest(2, "345678"), {0, 4, 0}, {{0, 0}, {0, 0}}},
        {"the rest, compressed",
         Script{{206, 4, "gzip"}, {bytes("5678"), end()}},
         {0, 4, 0},
         {{0, 0}, {0, 0}}},
        {"416",
         Script{{416, std::nullopt, ""}, {end(Kind::failed, "http status: 416", 416)}},
         {0, 4, 0},
         {{0, 0}, {0, 0}}},
        {"another status with a body",
         Script{{204, std::nullopt, ""}, {bytes("5678"), end()}},
         {0, 4, 0},
         {{0, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture run;
        Recorder file(1);
        auto& queue = run.transport.scripts["f0"];
        // Pieces at 0 and 5 ms and the cut at 10 ms leave four bytes held, hence the second
        // request from 4.
        queue.push_back(Script{{200, std::nullopt, ""}, {bytes("12"), bytes("34", 5), cut(5)}});
        queue.push_back(c.second);
        // Used only by the rows that need a third request; for the others it stays in the queue.
        queue.push_back(whole("12345678"));
        run.each(file);
        EXPECT_EQ(run.transport.froms(), c.froms);
        EXPECT_EQ(file.starts, c.starts);
        EXPECT_EQ(file.held[0], "12345678");
        EXPECT_EQ(file.error(0), "");
        EXPECT_EQ(file.ends[0], 1);  // cuts and refused ranges are the scheduler's own
        // The first resume waits its pause; a refused range is asked for again at once.
        ASSERT_GE(run.transport.requests.size(), 2u);
        // The cut at 10 ms plus the first pause of 1000 ms.
        EXPECT_EQ(run.transport.requests[1].at_ms, 10 + 1000);
        if (run.transport.requests.size() == 3) {
            EXPECT_EQ(run.transport.requests[2].at_ms, 1010);
        }
    }
}

TEST(Scheduler, GivesUpAfterThreeResumesWithTheirPauses) {
    Fixture run;
    Recorder file(1);
    auto& queue = run.transport.scripts["f0"];
    queue.push_back(Script{{200, std::nullopt, ""}, {bytes("ab"), cut()}});
    // Each resumed answer adds one byte before it is cut, so the next request starts one further
    // on. Progress doesn't earn additional resumes.
    for (std::uint64_t from : {2, 3, 4}) queue.push_back(Script{{206, from, ""}, {bytes("x"), cut()}});
    run.each(file);
    EXPECT_EQ(run.transport.froms(), (std::vector<std::uint64_t>{0, 2, 3, 4}));
    std::vector<long> at;
    for (const auto& r : run.transport.requests) at.push_back(r.at_ms);
    // The pauses are 1000, 4000 and 16000 ms. The cuts come at once, so the requests fall at 0,
    // 1000, 5000 and 21000.
    EXPECT_EQ(at, (std::vector<long>{0, 1000, 5000, 21000}));
    EXPECT_EQ(file.error(0), "io: connection reset");
    EXPECT_EQ(file.held[0], "abxxx");  // kept for the next run to continue
}

TEST(Scheduler, FetchOneNeverResumes) {
    Fixture run;
    Recorder file(1);
    run.transport.scripts["f0"].push_back(Script{{200, std::nullopt, ""}, {bytes("ab"), cut()}});
    // The same rules with their pauses are passed in, yet the first cut is final. A second request
    // would have no script and fail the test.
    fetch_one(run.transport, file, run.rules, run.now);
    EXPECT_EQ(run.transport.requests.size(), 1u);
    EXPECT_EQ(file.error(0), "io: connection reset");
}

// A silent server: each stall counts as a cut and is resumed on a new
// transfer; the speed floor ends it as too slow at the end of its window,
// within two windows of going silent. Without the floor the file fails after
// four stall limits and the three pauses.
TEST(Scheduler, ASilentServerFailsTheFileByTheFloorOrAfterFourStalls) {
    for (bool floor : {true, false}) {
        SCOPED_TRACE(floor ? "with the speed floor" : "without it");
        Fixture run;
        // A floor of zero turns the speed check off and leaves only the stall limit.
        if (!floor) run.rules.low_speed_bytes_per_second = 0;
        Recorder file(1);
        auto& queue = run.transport.scripts["f0"];
        queue.push_back(Script{{200, std::nullopt, ""}, {bytes("ab")}});
        for (std::uint64_t from : {2, 2, 2}) queue.push_back(Script{{206, from, ""}, {}});
        run.each(file);
        std::vector<long> at;
        for (const auto& r : run.transport.requests) at.push_back(r.at_ms);
        if (floor) {
            // The stall at 30 s and the 1 s pause put the second request at 31 s. The floor's
            // window runs on across both transfers and closes at 60 s, a second before another
            // stall would be noticed.
            EXPECT_EQ(at, (std::vector<long>{0, 31'000}));
            EXPECT_EQ(run.transport.now, Ms(60'000));
            EXPECT_EQ(file.error(0), "timed out: less than 1024 bytes a second for 60000 ms");
        } else {
            // Every stall takes 30 s: 30 + 1 gives 31, 61 + 4 gives 65, 95 + 16 gives 111, and the
            // fourth stall ends it at 141 s.
            EXPECT_EQ(at, (std::vector<long>{0, 31'000, 65'000, 111'000}));
            EXPECT_EQ(run.transport.now, Ms(141'000));
            EXPECT_EQ(file.error(0), "timed out: nothing received for 30000 ms");
        }
        EXPECT_EQ(run.transport.live(), 0u);
    }
}

TEST(Scheduler, ATrickleUnderTheFloorFailsAtTheWindowsEndWithoutResuming) {
    Fixture run;
    Recorder file(1);
    Script trickle{{200, std::nullopt, ""}, {}};
    // A piece every second keeps the stall limit away. Sixty of them make 60,000 bytes, short of
    // the 61,440 that 1024 a second asks of the window.
    for (int i = 0; i < 100; ++i) trickle.steps.push_back(bytes(std::string(1000, 'x'), 1000));
    run.transport.scripts["f0"].push_back(trickle);
    run.each(file);
    EXPECT_EQ(run.transport.requests.size(), 1u);
    EXPECT_EQ(run.transport.now, Ms(60'000));
    EXPECT_EQ(file.error(0), "timed out: less than 1024 bytes a second for 60000 ms");
}

TEST(Scheduler, TheSpeedFloorCountsEveryTransferTogether) {
    Fixture run;
    Recorder files(2);
    for (const char* name : {"f0", "f1"}) {
        Script trickle{{200, std::nullopt, ""}, {}};
        // Alone, 600 bytes a second would fail the floor. The 90 seconds reach beyond one 60 s
        // window, so the check does take place before the bodies are complete.
        for (int i = 0; i < 90; ++i) trickle.steps.push_back(bytes(std::string(600, 'x'), 1000));
        trickle.steps.push_back(end());
        run.transport.scripts[name].push_back(trickle);
    }
    run.each(files);  // 1200 bytes a second together
    EXPECT_EQ(files.error(0), "");
    EXPECT_EQ(files.error(1), "");
}

// The stall fails the first file in order whose request is out, and only it.
TEST(Scheduler, AStallFailsTheCurrentFileInOrder) {
    Fixture run;
    // Without pauses there are no resumes, so the first stall is final.
    run.rules.resume_pauses_ms.clear();
    Recorder files(3);
    run.transport.scripts["f0"].push_back(whole("done"));
    run.transport.scripts["f1"].push_back(Script{{200, std::nullopt, ""}, {bytes("a")}});
    run.transport.scripts["f2"].push_back(Script{{200, std::nullopt, ""}, {bytes("b")}});
    run.each(files);
    EXPECT_EQ(files.error(0), "");
    EXPECT_EQ(files.error(1), "timed out: nothing received for 30000 ms");
    EXPECT_EQ(files.error(2), "(not ended)");  // stopped unreported: one before it failed
    // f1, which timed out, and f2 behind it were both stopped by the scheduler; f0 had ended by
    // itself.
    EXPECT_EQ(run.transport.stopped.size(), 2u);
}

// Whatever order failures come in, the transfers after the first failing file
// stop and none after it starts; those before it go on to their end.
TEST(Scheduler, TheFirstFailureStopsTheTransfersAfterIt) {
    struct Case {
        const char* what;
        long fail_at_ms[4];  // when each file's answer fails; 0 for a whole body at 50 ms
        const char* errors[4];
    };
    // With three at once, f3 can't start before something ends. In the second row the failure of
    // f0 at 20 ms stops f1, which needed 50 ms. In the third, f1 fails at 10 ms, so f2 is stopped
    // before its own failure at 20 ms and never reported.
    const std::vector<Case> cases = {
        {"only the third", {0, 0, 10, 0}, {"", "", "http status: 404", "(not ended)"}},
        {"the third, then the first",
         {20, 0, 10, 0},
         {"http status: 404", "(not ended)", "http status: 404", "(not ended)"}},
        {"the second, then the third before it ends",
         {0, 10, 20, 0},
         {"", "http status: 404", "(not ended)", "(not ended)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture run;
        run.rules.at_once = 3;
        Recorder files(5);
        for (std::size_t i = 0; i < 5; ++i) {
            // f4 has no column in the table and is given a good body, so its absence from the
            // requests comes from the failures and not from a missing script.
            const long fail = i < 4 ? c.fail_at_ms[i] : 0;
            run.transport.scripts["f" + std::to_string(i)].push_back(
                fail ? Script{{404, std::nullopt, ""}, {end(Kind::failed, "http status: 404", 404, fail)}}
                     : Script{{200, std::nullopt, ""}, {bytes("x", 25), end(Kind::whole, "", 0, 25)}});
        }
        run.each(files);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(files.error(i), c.errors[i]) << i;
        for (const auto& r : run.transport.requests) EXPECT_NE(r.name, "f4");  // never started
        EXPECT_EQ(run.transport.live(), 0u);
    }
}

TEST(Scheduler, ATransferThatCannotStartFailsItsFile) {
    Fixture run;
    Recorder files(2);
    // f1 has no script, so if it were started after this failure, the transport would fail the
    // test.
    run.transport.refuse_start["f0"] = "the HTTPS client could not be started";
    run.each(files);
    EXPECT_EQ(files.error(0), "the HTTPS client could not be started");
    EXPECT_TRUE(run.transport.requests.empty());
}

// The downloads may ask for a body once more (bytes held turned out wrong);
// a refused piece ends the transfer with the transport's text.
TEST(Scheduler, TheDownloadsDecideAboutWhatArrived) {
    Fixture run;
    Recorder files(2);
    // f1 has one script only, so a refused piece must not lead to another request: unlike a cut,
    // it isn't resumed.
    files.refuse_pieces_of = 1;
    run.transport.scripts["f0"].push_back(whole("right"));
    run.transport.scripts["f1"].push_back(whole("refused"));
    run.each(files);
    EXPECT_EQ(files.held[0], "right");
    EXPECT_EQ(files.error(1), "write refused");
}

// A body that comes out wrong is asked for whole once more only when it
// continued bytes held from before: they may be what was wrong.
TEST(Scheduler, AWrongBodyIsFetchedWholeOnceMoreOnlyAfterAResume) {
    struct Case {
        const char* what;
        bool resumed;
        int wrong_bodies;
        std::vector<std::uint64_t> froms;
        std::string error;
    };
    // A body fetched whole in one go is reported wrong at once. After a resume, the first wrong
    // body leads to a request from 0, and a second wrong one is final.
    const std::vector<Case> cases = {
        {"whole and wrong", false, 1, {0}, "wrong"},
        {"continued and wrong, then right", true, 1, {0, 2, 0}, ""},
        {"continued and wrong, then wrong again", true, 2, {0, 2, 0}, "wrong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture run;
        Recorder files(1);
        files.wrong_bodies = c.wrong_bodies;
        auto& queue = run.transport.scripts["f0"];
        if (c.resumed) {
            // Leaves "ab" held, so that the next request continues from 2 and the finished body
            // counts as resumed.
            queue.push_back(Script{{200, std::nullopt, ""}, {bytes("ab"), cut()}});
            queue.push_back(rest(2, "cd"));
        }
        queue.push_back(whole("abcd"));
        run.each(files);
        EXPECT_EQ(run.transport.froms(), c.froms);
        EXPECT_EQ(files.error(0), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(files.held[0], "abcd");
        }
    }
}

TEST(Scheduler, AnEmptyBodyStillStartsAndEnds) {
    Fixture run;
    Recorder file(1);
    // With no piece to announce the body, its start has to be reported at the end; otherwise an
    // empty file would never be begun.
    run.transport.scripts["f0"].push_back(Script{{200, std::nullopt, ""}, {end()}});
    run.each(file);
    EXPECT_EQ(file.starts, (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 0}}));
    EXPECT_EQ(file.error(0), "");
}

TEST(Scheduler, AnExceptionOfTheDownloadsStopsEveryTransfer) {
    Fixture run;
    Recorder files(3);
    files.throw_on_piece = true;
    run.transport.scripts["f0"].push_back(whole("a"));
    run.transport.scripts["f1"].push_back(Script{{200, std::nullopt, ""}, {}});
    run.transport.scripts["f2"].push_back(Script{{200, std::nullopt, ""}, {}});
    EXPECT_THROW(run.each(files), std::runtime_error);
    // The throw leaves perform() before the transport could drop f0, so the scheduler has to stop
    // that one as well as the two silent ones.
    EXPECT_EQ(run.transport.live(), 0u);
}

TEST(Scheduler, ATransportThatBreaksFailsWhatWasUnderWay) {
    // Accepts every start and then fails as a whole. The error belongs to no single transfer, so
    // each file under way is given its text.
    class Broken final : public Transport {
    public:
        Expected<void, std::string> start(TransferId, std::string_view, std::uint64_t) override { return {}; }
        void stop(TransferId) override {}
        Expected<bool, std::string> perform(TransferEvents&) override {
            return unexpected(std::string("the HTTPS client failed"));
        }
        void wait(Ms) override {}
    } broken;
    Recorder files(2);
    // The clock stands still, so neither a stall nor the speed floor can be what ends this call.
    fetch_each(broken, files, FetchRules{}, [] { return Ms(0); });
    EXPECT_EQ(files.error(0), "the HTTPS client failed");
    EXPECT_EQ(files.error(1), "the HTTPS client failed");
}

// Lanes: the downloads, written for one thread, see one call at a time.
class OneAtATime final : public Downloads {
public:
    explicit OneAtATime(Downloads& inner) : inner_(inner) {}
    std::size_t count() const override { return inner_.count(); }
    std::string name(std::size_t i) const override {
        Inside in(*this);
        return inner_.name(i);
    }
    std::uint64_t resume_from(std::size_t i) const override {
        Inside in(*this);
        return inner_.resume_from(i);
    }
    void on_body_start(std::size_t i, std::uint64_t at) override {
        Inside in(*this);
        inner_.on_body_start(i, at);
    }
    bool on_piece(std::size_t i, std::span<const char> piece) override {
        Inside in(*this);
        std::this_thread::yield();  // room for another lane to come in, if it could
        return inner_.on_piece(i, piece);
    }
    Verdict on_end(std::size_t i, Expected<void, std::string> result) override {
        Inside in(*this);
        return inner_.on_end(i, std::move(result));
    }
    void on_wrong_for_good(std::size_t i) override {
        Inside in(*this);
        inner_.on_wrong_for_good(i);
    }
    std::size_t wanted() const override {
        Inside in(*this);
        return inner_.wanted();
    }
    bool overlapped() const { return overlapped_; }

private:
    // Counts a call in and out by its lifetime, so an exception from the inner object also counts
    // it out. Finding the counter above zero on entry means another call was still running, and
    // the flag then stays set.
    struct Inside {
        explicit Inside(const OneAtATime& o) : o(o) {
            if (o.inside_++ != 0) o.overlapped_ = true;
        }
        ~Inside() { --o.inside_; }
        const OneAtATime& o;
    };
    Downloads& inner_;
    // Atomic, so that the check itself is no data race if calls do overlap; mutable, because const
    // methods are watched too.
    mutable std::atomic<int> inside_{0};
    mutable std::atomic<bool> overlapped_{false};
};

// One fake transport per lane, each with a clock of its own. The vector never grows after
// construction, so the pointers handed over in each() stay valid.
struct Lanes {
    std::vector<FakeTransport> transports;
    FetchRules rules;
    explicit Lanes(std::size_t n) : transports(n) {}
    void each(Downloads& d) {
        std::vector<Transport*> lanes;
        for (FakeTransport& t : transports) lanes.push_back(&t);
        fetch_each_in_lanes(lanes, d, rules);
    }
    // File i belongs to lane i modulo the number of lanes, and its script has to be put there: any
    // other lane would find none and fail the test.
    FakeTransport& of(std::size_t index) { return transports[index % transports.size()]; }
};

TEST(Lanes, EveryBodyComesOnceOverItsLaneWithItsShareOfTheLimit) {
    // Covers no files at all, fewer files than lanes, one for each lane, and enough to keep all
    // lanes busy.
    for (std::size_t files_count : {0u, 2u, 3u, 200u}) {
        SCOPED_TRACE(files_count);
        Lanes run(3);
        run.rules.at_once = 12;
        Recorder files(files_count);
        for (std::size_t i = 0; i < files_count; ++i)
            run.of(i).scripts["f" + std::to_string(i)].push_back(
                Script{{200, std::nullopt, ""}, {bytes("body", 1), bytes(std::to_string(i), 1), end()}});
        OneAtATime checked(files);
        run.each(checked);
        EXPECT_FALSE(checked.overlapped());
        for (std::size_t i = 0; i < files_count; ++i) {
            EXPECT_EQ(files.held[i], "body" + std::to_string(i)) << i;
            EXPECT_EQ(files.ends[i], 1) << i;
        }
        for (std::size_t k = 0; k < run.transports.size(); ++k) {
            const FakeTransport& t = run.transports[k];
            // Twelve at once over three lanes leaves four for each. With request r of lane k being
            // file r * 3 + k, the third request of lane 1 is f7.
            EXPECT_LE(t.most_at_once, 4u);
            // Each lane in index order.
            for (std::size_t r = 0; r < t.requests.size(); ++r)
                EXPECT_EQ(t.requests[r].name, "f" + std::to_string(r * 3 + k));
        }
    }
}

// A failure in one lane stops the transfers after it in every lane; files
// before it still come.
TEST(Lanes, TheFirstFailureStopsWhatComesAfterItInEveryLane) {
    Lanes run(2);
    Recorder files(40);
    for (std::size_t i = 0; i < 40; ++i) {
        auto& queue = run.of(i).scripts["f" + std::to_string(i)];
        // f9 is in lane 1, while lane 0 has silent files after f8. They can only end if the
        // failure reaches the other lane too.
        if (i == 9)
            queue.push_back(Script{{404, std::nullopt, ""}, {end(Kind::failed, "http status: 404", 404, 5)}});
        else if (i < 9)
            queue.push_back(whole("x"));
        else
            queue.push_back(Script{{200, std::nullopt, ""}, {}});  // silent until stopped
    }
    run.each(files);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(files.error(i), "") << i;
    EXPECT_EQ(files.error(9), "http status: 404");
    // No end may be reported for a file after the failing one, even if its transfer had started.
    for (std::size_t i = 10; i < 40; ++i) EXPECT_EQ(files.ends[i], 0) << i;
    for (const FakeTransport& t : run.transports) EXPECT_EQ(t.live(), 0u);
}

TEST(Lanes, AnExceptionInOneLaneStopsEveryLaneAndLeavesThroughTheCall) {
    Lanes run(3);
    Recorder files(30);
    files.throw_on_piece = true;
    for (std::size_t i = 0; i < 30; ++i)
        run.of(i).scripts["f" + std::to_string(i)].push_back(i == 7 ? whole("a")
                                                                    : Script{{200, std::nullopt, ""}, {}});
    EXPECT_THROW(run.each(files), std::runtime_error);
    for (const FakeTransport& t : run.transports) EXPECT_EQ(t.live(), 0u);
}

}  // namespace
}  // namespace quenwold
