// The HTTPS client against a real loopback server: every behaviour the rest of
// the launcher relies on, and each failure with its text.

#include "quenwold/client/fetch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>

#include "fixture.hpp"
#include "quenwold/platform.hpp"

namespace quenwold {
namespace {

using test::ConnectProxy;
using test::TempDir;
using test::UpdateServer;

// Names are case-sensitive on POSIX, so both spellings are listed. A spelling left out would let a
// setting of the machine leak into the tests that expect a direct connection.
constexpr const char* proxy_variables[] = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy",
                                           "HTTP_PROXY", "http_proxy", "NO_PROXY",    "no_proxy"};

// Sets environment variables for one case and removes them again.
class ScopedEnv {
public:
    // Sets each pair at once, replacing a value already there, and keeps the names for the
    // destructor. An empty map sets nothing, which the "direct" cases without a proxy rely on.
    explicit ScopedEnv(const std::map<std::string, std::string>& values) {
        for (const auto& [name, value] : values) {
            setenv(name.c_str(), value.c_str(), 1);
            names_.push_back(name);
        }
    }
    ~ScopedEnv() {
        // The variables end up unset and not put back to an earlier value. For the proxy names
        // that is the state SetUp left, so the next case in a loop starts from nothing.
        for (const auto& name : names_) unsetenv(name.c_str());
    }

private:
    std::vector<std::string> names_;
};

// Bytes that do not compress away and differ at every offset.
std::string pattern_bytes(std::size_t size) {
    // A xorshift generator with a fixed start, so two calls with one size give equal bytes and a
    // test can rebuild what it served. A shorter result is the beginning of a longer one, and size
    // 0 gives an empty string. The start must not be zero, because shifts and xors would then
    // yield zero for ever.
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low 8 bits of the 32-bit state go into the string; the whole state carries on
        // to the next byte.
        b = static_cast<char>(x);
    }
    return bytes;
}

// What one fetch left behind: the body or the error text, each running total the callback was
// given, in order, and the wall time, which includes setting up and tearing down the fetcher.
struct Result {
    Expected<Bytes, std::string> body;
    std::vector<std::uint64_t> counts;
    std::chrono::milliseconds took;
};

// googletest builds a new fixture for each test, so the directory, the server, its faults and its
// request log start afresh. Within one test the log keeps growing, and several tests check its
// total at the end.
class FetchTest : public testing::Test {
protected:
    void SetUp() override {
        // The machine's own proxy settings must not reach the loopback server.
        for (const char* name : proxy_variables) unsetenv(name);
    }

    // Without an argument the settings point at the fixture's own server. Fields not named here
    // keep the defaults of ClientSettings. The tests change single limits on the returned copy,
    // and the 3000 ms given here are long enough to tell a shortened limit from an untouched one.
    ClientSettings settings(std::optional<std::string> base_url = std::nullopt) const {
        return ClientSettings{
            .base_url = base_url.value_or(server.base_url()),
            .ca_bundle = test::read_file(test::pki_file("ca.pem")),
            .connect_timeout_ms = 3000,
            .stall_timeout_ms = 3000,
        };
    }

    // Builds a new CurlFetcher for every call, so nothing a fetcher holds passes from one fetch to
    // the next. Tests that read the answer's date or validators afterwards need a fetcher of their
    // own instead.
    static Result fetch(const ClientSettings& settings, std::string_view name) {
        std::vector<std::uint64_t> counts;
        const auto start = std::chrono::steady_clock::now();
        auto body = CurlFetcher(settings).fetch(name, [&](std::uint64_t n) { counts.push_back(n); });
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return {std::move(body), std::move(counts), took};
    }
    Result fetch(std::string_view name) const { return fetch(settings(), name); }

    // Declared before the server because the server's path is built from it. Members are destroyed
    // in reverse, so the server goes before the directory does.
    TempDir dir;
    UpdateServer server{dir.path() / "server"};
};

// A success yields a text that matches no expected error, so a comparison fails with a readable
// message and error() is not asked of a result that holds a body.
std::string error_of(const Result& r) { return r.body ? "(no error)" : r.body.error(); }

// Returns an AssertionResult and not a bool, so a failing EXPECT_TRUE prints the text and the
// prefix it lacked.
testing::AssertionResult starts_with(const std::string& text, std::string_view prefix) {
    if (text.starts_with(prefix)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << '"' << text << "\" does not start with \"" << prefix << '"';
}

testing::AssertionResult contains(const std::string& text, std::string_view part) {
    if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << '"' << text << "\" does not contain \"" << part << '"';
}

// Counts are running totals, not piece sizes. Each must exceed the one before, so a piece of zero
// bytes may not be reported, and no step may pass 65536 bytes. The last total must be the full
// decoded size.
void expect_rising(const std::vector<std::uint64_t>& counts, std::uint64_t last) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. It is needed here
    // because back() on an empty vector is undefined.
    ASSERT_FALSE(counts.empty());
    for (std::size_t i = 1; i < counts.size(); ++i) {
        EXPECT_GT(counts[i], counts[i - 1]) << "at " << i;
        EXPECT_LE(counts[i] - counts[i - 1], 65'536u) << "at " << i;
    }
    EXPECT_EQ(counts.back(), last);
}

TEST_F(FetchTest, AsksForTheBaseUrlFollowedByTheName) {
    const std::string sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    server.put("manifest.json", R"({"build":"7"})");
    server.put("files/" + sha, "file content");

    auto manifest = fetch("manifest.json");
    auto file = fetch("files/" + sha);

    ASSERT_TRUE(manifest.body) << error_of(manifest);
    EXPECT_EQ(*manifest.body, R"({"build":"7"})");
    ASSERT_TRUE(file.body) << error_of(file);
    EXPECT_EQ(*file.body, "file content");
    // Compares the whole log, so an additional request, a retry or a different order fails as well
    // as a wrong path.
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"GET /client/manifest.json", "GET /client/files/" + sha}));
}

TEST_F(FetchTest, EveryRequestNamesTheLauncherAndItsSystem) {
    const std::string sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    server.put("manifest.json", "{}");
    server.put("files/" + sha, "file content");
    // Two hops make three requests for the file: the name itself, then ?hop=1 and ?hop=2. With the
    // manifest that gives the four entries expected below, and shows that the agent is sent again
    // on each redirected request.
    server.set_faults(R"({"files/)" + sha + R"(": {"redirect": 2}})");

    ASSERT_TRUE(fetch("manifest.json").body);
    ASSERT_TRUE(fetch("files/" + sha).body);

    const std::string agent = " Quenwold-launcher/0.1.0 (" + std::string(platform::platform_name()) + ")";
    const std::string file = "GET /client/files/" + sha;
    EXPECT_EQ(server.requests_with_agents(),
              (std::vector<std::string>{"GET /client/manifest.json" + agent, file + agent,
                                        file + "?hop=1" + agent, file + "?hop=2" + agent}));
}

TEST_F(FetchTest, AddsNoSeparatorToTheBaseUrl) {
    server.put("manifest.json", "{}");
    std::string base = server.base_url();
    // Name and base URL are joined as they are, so without the final slash "/client" and
    // "manifest.json" become "/clientmanifest.json". A base URL therefore has to end in its own
    // separator.
    base.pop_back();  // ".../client"

    auto r = fetch(settings(base), "manifest.json");

    EXPECT_EQ(error_of(r), "http status: 404");
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /clientmanifest.json"});
}

TEST_F(FetchTest, ErrorStatusFailsBeforeAnyByteIsCounted) {
    for (int status : {400, 403, 404, 410, 500, 503}) {
        // The error answer carries 100000 bytes of body, so a client that passed on the body of a
        // failed request would leave counts behind and be caught below.
        server.set_faults(R"({"manifest.json": {"status": )" + std::to_string(status) + R"(, "body": ")" +
                          std::string(100'000, 'x') + R"("}})");
        auto r = fetch("manifest.json");
        EXPECT_EQ(error_of(r), "http status: " + std::to_string(status));
        EXPECT_TRUE(r.counts.empty()) << status;
    }
}

TEST_F(FetchTest, EmptyBodyIsEmptyAndUncounted) {
    server.put("empty", "");
    // An empty body is a success, not an error, and the callback is not called even once, so a
    // caller can't take a first count as the sign of completion.
    auto r = fetch("empty");
    ASSERT_TRUE(r.body) << error_of(r);
    EXPECT_EQ(*r.body, "");
    EXPECT_TRUE(r.counts.empty());
}

TEST_F(FetchTest, LargeBodyIsCountedPieceByPiece) {
    const std::string content = pattern_bytes(200'000);
    server.put("files/big", content);

    auto r = fetch("files/big");

    ASSERT_TRUE(r.body) << error_of(r);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print 200000 binary bytes on a
    // mismatch.
    EXPECT_TRUE(*r.body == content);
    // Pieces of at most 65536 bytes need four for this body, since three carry no more than 196608
    // of the 200000.
    EXPECT_GE(r.counts.size(), 4u);
    expect_rising(r.counts, 200'000);
}

// Counted after decoding, and stopped as the body arrives: neither a plain
// endless body nor a small gzip body that decodes to gigabytes gets far.
TEST_F(FetchTest, BodyPastItsLimitFailsAsItArrives) {
    for (bool gzip : {false, true}) {
        // Both bodies decode to more than the limit of 100000. The 5000000 equal characters shrink
        // to a few kilobytes under gzip, far below the limit, so that round fails only if the
        // decoded bytes are what is measured.
        server.put("manifest.json", std::string(gzip ? 5'000'000 : 300'000, 'x'));
        server.set_faults(gzip ? R"({"manifest.json": {"gzip": true}})" : "{}");
        std::vector<std::uint64_t> counts;
        // Calls the fetcher directly because the fixture's helper passes no limit; the third
        // argument is the limit in bytes.
        auto body = CurlFetcher(settings())
                        .fetch(
                            "manifest.json", [&](std::uint64_t n) { counts.push_back(n); }, 100'000);
        ASSERT_FALSE(body) << gzip;
        EXPECT_EQ(body.error(), "response body is too big: more than 100000 bytes") << gzip;
        // Some pieces are reported before the failure, so a caller may have seen progress for a
        // body it doesn't get. The total reported still never goes past the limit.
        ASSERT_FALSE(counts.empty());
        EXPECT_LE(counts.back(), 100'000u) << gzip;
    }
}

TEST_F(FetchTest, GzipBodyIsDecodedBeforeItIsCounted) {
    std::string content;
    // The running size makes each line differ while the rest repeats, so the body compresses well.
    // The compressed size is then far from content.size(), and counting the wrong one fails
    // expect_rising.
    while (content.size() < 200'000)
        content += "line " + std::to_string(content.size()) + " of the patch notes\n";
    server.put("files/notes", content);
    server.set_faults(R"({"files/notes": {"gzip": true}})");

    auto r = fetch("files/notes");

    ASSERT_TRUE(r.body) << error_of(r);
    EXPECT_TRUE(*r.body == content);
    expect_rising(r.counts, content.size());
}

TEST_F(FetchTest, BrokenGzipBodyFails) {
    server.put("files/notes", pattern_bytes(10'000));
    server.set_faults(R"({"files/notes": {"broken_gzip": true}})");

    auto r = fetch("files/notes");

    // Only the beginning of the text is fixed; what follows the colon is left open.
    EXPECT_TRUE(starts_with(error_of(r), "gzip decompression failed: "));
}

TEST_F(FetchTest, FollowsUpToTenRedirects) {
    struct Case {
        int hops;
        const char* error;  // nullptr: the body arrives
    };
    // Ten and eleven hops stand on either side of the limit: the tenth redirect is still followed,
    // the eleventh is refused.
    const Case cases[] = {{1, nullptr}, {10, nullptr}, {11, "too many redirects"}};
    server.put("manifest.json", "moved content");
    for (const auto& c : cases) {
        server.set_faults(R"({"manifest.json": {"redirect": )" + std::to_string(c.hops) + "}}");
        auto r = fetch("manifest.json");
        if (c.error) {
            EXPECT_EQ(error_of(r), c.error) << c.hops;
            EXPECT_TRUE(r.counts.empty());
        } else {
            ASSERT_TRUE(r.body) << c.hops << ": " << error_of(r);
            EXPECT_EQ(*r.body, "moved content");
        }
    }
    // Each chain asks once for the name and once per hop it follows.
    EXPECT_EQ(server.requests().size(), (1 + 1) + (1 + 10) + (1 + 10));
}

TEST_F(FetchTest, FollowsARedirectOnlyToHttps) {
    struct Case {
        std::string location;
        const char* error;  // nullptr: the moved file arrives
    };
    const std::string port = std::to_string(server.port());
    // The two refused addresses have the same port and path as the accepted ones, so it is the
    // scheme that decides. The first row is a relative Location, resolved against the URL that was
    // asked for.
    const Case cases[] = {
        {"/client/files/moved", nullptr},
        {"https://localhost:" + port + "/client/files/moved", nullptr},
        {"http://127.0.0.1:" + port + "/client/files/moved", "redirect failed"},
        {"ftp://127.0.0.1:" + port + "/client/files/moved", "redirect failed"},
    };
    server.put("files/moved", "moved file");
    for (const auto& c : cases) {
        server.set_faults(R"({"manifest.json": {"redirect_to": ")" + c.location + R"("}})");
        auto r = fetch("manifest.json");
        if (c.error) {
            EXPECT_EQ(error_of(r), c.error) << c.location;
        } else {
            ASSERT_TRUE(r.body) << c.location << ": " << error_of(r);
            EXPECT_EQ(*r.body, "moved file");
        }
    }
    // A redirect without a Location has nowhere to go, with a body or without.
    for (std::string status : {"301", "302", "303", "307", "308"}) {
        // The first variant leaves the body out of the fault, the second gives an empty one, so
        // five statuses make ten answers, all with the same error.
        for (std::string body : {"", R"(, "body": "")"}) {
            server.set_faults(R"({"files/moved": {"status": )" + status + body + "}}");
            auto r = fetch("files/moved");
            EXPECT_EQ(error_of(r), "redirect failed") << status << body;
            EXPECT_TRUE(r.counts.empty()) << status << body;
        }
    }
}

TEST_F(FetchTest, BodyCutShortReturnsNothing) {
    struct Case {
        const char* fault;
        const char* error;  // how the error text begins
    };
    // The body has 200000 bytes, so a clean close after 100000 leaves 100000 missing, and the
    // error names that remainder. A reset is reported under "io: " instead.
    const Case cases[] = {
        {R"({"files/big": {"cut_after": 100000}})", "transfer closed with 100000 bytes remaining"},
        {R"({"files/big": {"reset_after": 100000}})", "io: "},
    };
    server.put("files/big", pattern_bytes(200'000));
    for (const auto& c : cases) {
        server.set_faults(c.fault);
        auto r = fetch("files/big");
        ASSERT_FALSE(r.body) << c.fault;
        EXPECT_TRUE(starts_with(r.body.error(), c.error)) << c.fault;
        // A reset can throw away bytes that had arrived but were not read yet, so there may be no
        // count at all. If there is one, it can't exceed the 100000 bytes sent.
        if (!r.counts.empty()) {
            EXPECT_LE(r.counts.back(), 100'000u) << c.fault;
        }
    }
}

TEST_F(FetchTest, AnswerThatIsNotHttpIsAProtocolError) {
    for (const char* fault : {R"({"*": {"drop": true}})", R"({"*": {"garbage": true}})"}) {
        server.set_faults(fault);
        EXPECT_TRUE(starts_with(error_of(fetch("manifest.json")), "protocol: ")) << fault;
    }
}

TEST_F(FetchTest, ResponseHeadersAreCappedAt64KiB) {
    struct Case {
        const char* fault;
        bool arrives;
    };
    // The limit is 65536 bytes. The 60000 of the first row leave 5536 for the status line and the
    // ordinary headers, so it passes. The others go over it, either with many headers together or
    // with one long line, and must give the same error text.
    const Case cases[] = {
        {R"({"oversized_headers": 60000})", true},
        {R"({"oversized_headers": 70000})", false},
        {R"({"long_header": 80000})", false},
        {R"({"long_header": 200000})", false},  // past libcurl's own limit for one line
    };
    server.put("manifest.json", "{}");
    for (const auto& c : cases) {
        server.set_faults(std::string(R"({"manifest.json": )") + c.fault + "}");
        auto r = fetch("manifest.json");
        if (c.arrives) {
            EXPECT_TRUE(r.body) << c.fault << ": " << error_of(r);
        } else {
            // The size reached is left open and only the limit is pinned. regex_match must cover
            // the whole text, so anything before or after it fails.
            EXPECT_TRUE(
                std::regex_match(error_of(r), std::regex("response header is too big: [0-9]+ > 65536")))
                << c.fault;
            EXPECT_TRUE(r.counts.empty()) << c.fault;
        }
    }
}

TEST_F(FetchTest, StallFailsWithinTheLimit) {
    auto s = settings();
    // Only the stall limit is shortened. The connect limit stays at 3000 ms, above the 1500 ms
    // allowed below, so a failure caused by that limit would show in the time.
    s.stall_timeout_ms = 500;
    server.put("files/big", pattern_bytes(200'000));
    // The first fault stalls before any body, the second after 70000 bytes, so the limit has to
    // hold both while waiting for an answer and in the middle of a body.
    for (const char* fault :
         {R"({"files/big": {"stall": 20}})", R"({"files/big": {"stall": 20, "stall_after": 70000}})"}) {
        server.set_faults(fault);
        auto r = fetch(s, "files/big");
        EXPECT_EQ(error_of(r), "timed out: nothing received for 500 ms") << fault;
        // The lower bound catches a limit that trips early, the upper one a client that waits for
        // something other than the stall limit.
        EXPECT_GE(r.took, std::chrono::milliseconds(500)) << fault;
        EXPECT_LT(r.took, std::chrono::milliseconds(1500)) << fault;
    }
}

// Bytes keep coming, so the stall limit never trips; the speed floor does.
TEST_F(FetchTest, TransferBelowTheSpeedFloorTimesOut) {
    // At that rate 20000 bytes take about 20 seconds, so ending within the 10 seconds checked
    // below shows that the floor cut the transfer off. The pause between pieces is 100 ms, well
    // under the stall limit of 3000 ms.
    server.put("manifest.json", std::string(20'000, 'x'));
    server.set_faults(R"({"manifest.json": {"trickle": [100, 0.1]}})");  // 1000 bytes a second
    ClientSettings slow_floor = settings();
    slow_floor.low_speed_bytes_per_second = 2000;
    slow_floor.low_speed_window_ms = 1500;

    auto r = fetch(slow_floor, "manifest.json");

    EXPECT_EQ(error_of(r), "timed out: less than 2000 bytes a second for 1500 ms");
    EXPECT_LT(r.took, std::chrono::milliseconds(10'000));
}

TEST_F(FetchTest, SlowTrickleWithinTheLimitArrives) {
    auto s = settings();
    s.stall_timeout_ms = 500;
    const std::string content = pattern_bytes(20'000);
    server.put("files/slow", content);
    // Ten pieces of 2000 bytes with 150 ms between them: no single pause comes near the stall
    // limit of 500 ms, yet the whole takes over a second. The limit has to start again with each
    // piece, or this transfer would fail.
    server.set_faults(R"({"files/slow": {"trickle": [2000, 0.15]}})");

    auto r = fetch(s, "files/slow");

    ASSERT_TRUE(r.body) << error_of(r);
    EXPECT_TRUE(*r.body == content);
    EXPECT_GT(r.took, std::chrono::milliseconds(1000));  // longer in all than the stall limit
    expect_rising(r.counts, content.size());
}

TEST_F(FetchTest, TrustsOnlyTheBuiltInRoots) {
    UpdateServer untrusted(dir.path() / "untrusted", "untrusted-server");
    untrusted.put("manifest.json", "{}");
    server.put("manifest.json", "{}");

    auto foreign = fetch(settings(untrusted.base_url()), "manifest.json");
    EXPECT_TRUE(contains(error_of(foreign), "certificate"));
    // The certificate is refused during the TLS handshake, before any request is sent, so the
    // server's log stays empty.
    EXPECT_TRUE(untrusted.requests().empty());

    // The machine's store (here pointed at the test CA) is never consulted.
    auto s = settings();
    // The roles are swapped: the server is the good one, but the given roots don't include its CA,
    // while the environment names one that does. A client that fell back on those variables would
    // fetch the file and report no error.
    s.ca_bundle = test::read_file(test::pki_file("untrusted-ca.pem"));
    ScopedEnv env({{"SSL_CERT_FILE", test::pki_file("ca.pem").string()},
                   {"SSL_CERT_DIR", test::pki_file("").string()},
                   {"CURL_CA_BUNDLE", test::pki_file("ca.pem").string()}});
    auto other_roots = fetch(s, "manifest.json");
    EXPECT_TRUE(contains(error_of(other_roots), "certificate"));
}

TEST_F(FetchTest, ServerThatIsGoneIsConnectionFailedUntilItIsBack) {
    server.put("manifest.json", "{}");
    // Read before the stop, because the restart has to take the same port.
    const int port = server.port();

    server.stop();
    EXPECT_EQ(error_of(fetch("manifest.json")), "connection failed");

    server.start(port);
    auto r = fetch("manifest.json");
    EXPECT_TRUE(r.body) << error_of(r);
}

TEST_F(FetchTest, SilentServerFailsWithinTheConnectLimit) {
    // A listening socket nobody accepts on: the TCP connection is made by the
    // kernel, but no TLS answer ever comes.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port is left at zero, so the kernel picks a free one. getsockname below writes the
    // chosen port back into the same structure, from which the URL is built.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    auto s = settings("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/client/");
    // With the stall limit far above it, only the connect limit can end this fetch within the 2500
    // ms allowed. It covers the TLS handshake as well as the TCP connection, which succeeds here.
    s.connect_timeout_ms = 500;
    s.stall_timeout_ms = 10'000;
    auto r = fetch(s, "manifest.json");
    // Closed before the checks, since the listener has to stay open for as long as the fetch runs.
    close(listener);

    EXPECT_EQ(error_of(r), "connection timed out after 500 ms");
    EXPECT_LT(r.took, std::chrono::milliseconds(2500));
}

TEST_F(FetchTest, UnknownHostIsHostNotFound) {
    // The .invalid domain is reserved and never resolves. No proxy is set, so the client looks the
    // name up itself.
    EXPECT_EQ(error_of(fetch(settings("https://quenwold-test.invalid/client/"), "manifest.json")),
              "host not found");
}

TEST_F(FetchTest, ProxyComesFromTheEnvironmentInItsOrder) {
    server.put("manifest.json", "{}");
    // The first proxy passes connections on, the second refuses every CONNECT. Which of them
    // answered shows which variable the client followed.
    ConnectProxy tunnel(dir.path() / "tunnel", false);
    ConnectProxy refusing(dir.path() / "refusing", true);
    const std::string good = tunnel.url(), bad = refusing.url();
    const std::string refused = "CONNECT proxy failed: ";

    struct Case {
        // A map sets the variables in sorted order, so the order in which a case lists them has no
        // effect on the result.
        std::map<std::string, std::string> env;
        std::string expect;  // "direct", "tunnel", or the start of the error
    };
    // Either spelling of ALL_PROXY wins over HTTPS_PROXY, HTTPS_PROXY over https_proxy, and
    // https_proxy over HTTP_PROXY. A value that can't be used is passed over: with no host, an ftp
    // scheme and a non-URL in the first three, http_proxy is taken. NO_PROXY hides no_proxy even
    // when it doesn't match, so the row with example.com still goes to the refusing proxy.
    const Case cases[] = {
        {{{"HTTPS_PROXY", good}}, "tunnel"},
        {{{"https_proxy", bad}}, refused},
        {{{"http_proxy", good.substr(7)}}, "tunnel"},  // host:port alone names an HTTP proxy
        {{{"ALL_PROXY", good}, {"HTTPS_PROXY", bad}}, "tunnel"},
        {{{"all_proxy", bad}, {"HTTPS_PROXY", good}}, refused},
        {{{"HTTPS_PROXY", good}, {"https_proxy", bad}}, "tunnel"},
        {{{"https_proxy", bad}, {"HTTP_PROXY", good}}, refused},
        {{{"ALL_PROXY", "http://"},
          {"all_proxy", "ftp://127.0.0.1:1"},
          {"HTTPS_PROXY", "not a url"},
          {"http_proxy", good}},
         "tunnel"},
        {{{"HTTPS_PROXY", bad}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
        {{{"HTTPS_PROXY", bad}, {"no_proxy", "localhost,127.0.0.1"}}, "direct"},
        {{{"HTTPS_PROXY", bad}, {"NO_PROXY", "example.com"}, {"no_proxy", "127.0.0.1"}}, refused},
        {{}, "direct"},
    };
    // The body arrives both directly and through the tunnel, so only the tunnel's log tells them
    // apart. It keeps growing over the cases, five of which use it, and comparing the exact total
    // also shows that a "direct" case did not go through it.
    std::size_t tunnelled = 0;
    for (const auto& c : cases) {
        std::string label;
        for (const auto& [name, value] : c.env) label += name + "=" + value + " ";
        // Lives for one round of the loop, so its variables are gone before the next case sets its
        // own.
        ScopedEnv env(c.env);
        auto r = fetch("manifest.json");
        if (c.expect == "direct" || c.expect == "tunnel") {
            EXPECT_TRUE(r.body) << label << error_of(r);
            if (c.expect == "tunnel") ++tunnelled;
            EXPECT_EQ(tunnel.requests().size(), tunnelled) << label;
        } else {
            EXPECT_TRUE(starts_with(error_of(r), c.expect)) << label;
        }
    }
    // The proxy is asked only for a host and port. The path doesn't appear, because the request
    // travels inside the TLS connection through the tunnel.
    for (const auto& line : tunnel.requests())
        EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(server.port()));
}

// A loopback port that refuses every connection: bound, never listening, and
// held for the test so that nothing else takes it.
class ClosedPort {
public:
    // Binds port zero on the loopback address and reads back the port the kernel chose. Throws
    // when a step fails, so a test doesn't run with a port that isn't held.
    ClosedPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters: getsockname can report the port only after bind has assigned one, and
        // || stops at the first failure.
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no closed port");
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { close(socket_); }
    // The destructor closes the descriptor, so a copy would close it a second time and give the
    // port up early.
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int socket_;
    int port_ = 0;
};

TEST_F(FetchTest, ProxyThatCannotBeReachedIsNamed) {
    server.put("manifest.json", "{}");
    // Both are held at once, so their ports differ and the error text shows which of the two the
    // client blamed.
    ClosedPort dead_proxy, dead_server;
    ConnectProxy tunnel(dir.path() / "tunnel", false);
    ConnectProxy refusing(dir.path() / "refusing", true);
    const std::string at = "127.0.0.1:" + std::to_string(dead_proxy.port());
    const std::string named = "connection to the proxy " + at + " failed";
    const std::string gone_server = "https://127.0.0.1:" + std::to_string(dead_server.port()) + "/client/";

    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> base_url;  // the live server when not set
        std::string expect;                   // the error, or the start of it when it ends in ": "
    };
    // With proxy and server both dead the proxy is named, as it is the first thing to be reached.
    // NO_PROXY takes it out of the way and leaves the plain "connection failed". Behind a working
    // tunnel a dead server shows up as a failed CONNECT. In the row with credentials %40 is an
    // encoded @, so the host must still be read correctly after the real one.
    const Case cases[] = {
        {{{"HTTPS_PROXY", "http://" + at}}, std::nullopt, named},
        {{{"https_proxy", at}}, std::nullopt, named},
        // Its user and password stay out of every text.
        {{{"ALL_PROXY", "http://quenwold-user:s3cret%40pw@" + at}}, std::nullopt, named},
        {{{"HTTPS_PROXY", "http://" + at}}, gone_server, named},
        // A server that cannot be reached, directly or past a proxy.
        {{}, gone_server, "connection failed"},
        {{{"HTTPS_PROXY", "http://" + at}, {"NO_PROXY", "127.0.0.1"}}, gone_server, "connection failed"},
        {{{"HTTPS_PROXY", tunnel.url()}}, gone_server, "CONNECT proxy failed: "},
        {{{"HTTPS_PROXY", refusing.url()}}, std::nullopt, "CONNECT proxy failed: "},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& [name, value] : c.env) label += name + "=" + value + " ";
        label += c.base_url.value_or(server.base_url());
        ScopedEnv env(c.env);
        const std::string error = error_of(fetch(settings(c.base_url), "manifest.json"));
        // The ending of the expected text chooses the check: with ": " the rest of the error may
        // vary, otherwise the whole text must match.
        if (c.expect.ends_with(": "))
            EXPECT_TRUE(starts_with(error, c.expect)) << label;
        else
            EXPECT_EQ(error, c.expect) << label;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << label;
        EXPECT_EQ(error.find("quenwold-user"), std::string::npos) << label;
    }
}

TEST_F(FetchTest, CertificateRefusedForTheTimeAsksAboutTheClock) {
    const std::string question = " (is this computer's clock right?)";
    struct Case {
        std::string certificate, roots;
        std::string detail;  // what the TLS layer's description holds
        bool asks;
    };
    // The first and third rows hold the same detail but differ in whether the question is asked,
    // so that detail alone can't decide it. The last row fails for a reason unrelated to time.
    const Case cases[] = {
        {"expired-server", "ca.pem", "certificate has expired", true},
        {"future-server", "ca.pem", "certificate is not yet valid", true},
        // Only the CA's period is over; the clock is inside the server's.
        {"expired-ca-server", "expired-ca.pem", "certificate has expired", false},
        {"untrusted-server", "ca.pem", "certificate", false},
    };
    for (const auto& c : cases) {
        UpdateServer peer(dir.path() / c.certificate, c.certificate);
        peer.put("manifest.json", "{}");
        auto s = settings(peer.base_url());
        s.ca_bundle = test::read_file(test::pki_file(c.roots));
        const std::string error = error_of(fetch(s, "manifest.json"));
        EXPECT_TRUE(contains(error, c.detail)) << c.certificate;
        // Checked in both directions, so a question added where none belongs fails too.
        EXPECT_EQ(error.ends_with(question), c.asks) << c.certificate << ": " << error;
        EXPECT_TRUE(peer.requests().empty()) << c.certificate;
    }
}

TEST_F(FetchTest, AnswerDateIsTheDateHeaderOfTheLastFetch) {
    server.put("manifest.json", "{}");
    server.put("manifest.json.sig", "sig");
    server.set_faults(R"({"manifest.json": {"date": "Sun, 06 Nov 1994 08:49:37 GMT"},
                          "manifest.json.sig": {"date": "not a date"}})");
    // One fetcher is kept for all three fetches, because the date is read from it after each of
    // them.
    CurlFetcher fetcher(settings());
    const auto ignore = [](std::uint64_t) {};

    ASSERT_TRUE(fetcher.fetch("manifest.json", ignore));
    // The header's date and time in seconds since 1970, in UTC.
    EXPECT_EQ(fetcher.answer_date(), std::optional<std::int64_t>(784'111'777));
    ASSERT_TRUE(fetcher.fetch("manifest.json.sig", ignore));
    // An unreadable date gives no value, and the date of the fetch before must not linger.
    EXPECT_EQ(fetcher.answer_date(), std::nullopt);

    server.set_faults("{}");
    ASSERT_TRUE(fetcher.fetch("manifest.json", ignore));
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_TRUE(fetcher.answer_date());
    // Without the fault the server sends its own date. Both run on the same clock, and the 60
    // seconds leave room for the time the fetch takes.
    EXPECT_LE(std::abs(*fetcher.answer_date() - now), 60);
}

// The client only reports: the validators an answer carried, and whether a
// conditional request was answered "not modified"; what that means is the worker's.
TEST_F(FetchTest, ReportsValidatorsAndNotModified) {
    server.put("manifest.json", "{}");
    CurlFetcher fetcher(settings());
    const auto ignore = [](std::uint64_t) {};

    ASSERT_TRUE(fetcher.fetch("manifest.json", ignore));
    // A copy, so the later fetches on the same fetcher don't change what the cases compare with.
    const Validators served = fetcher.answer_validators();
    EXPECT_FALSE(served.etag.empty());
    EXPECT_FALSE(served.last_modified.empty());
    EXPECT_FALSE(fetcher.answer_unchanged());

    struct Case {
        const char* what;
        Validators held;
        bool unchanged;
    };
    // Either validator alone is enough for "not modified". In the last row the date still matches
    // but the ETag doesn't, and the full body comes, because in HTTP the ETag condition takes
    // precedence over the date.
    const Case cases[] = {
        {"both", served, true},
        {"the ETag alone", {served.etag, ""}, true},
        {"the date alone", {"", served.last_modified}, true},
        {"another ETag", {"\"another\"", served.last_modified}, false},
    };
    for (const Case& c : cases) {
        auto body = fetcher.fetch_if_changed("manifest.json", c.held, Fetcher::no_limit);
        ASSERT_TRUE(body) << c.what << ": " << body.error();
        EXPECT_EQ(fetcher.answer_unchanged(), c.unchanged) << c.what;
        // An unchanged answer is a success with an empty body, so a caller must ask
        // answer_unchanged() before it takes the emptiness for content.
        EXPECT_EQ(body->view(), c.unchanged ? "" : "{}") << c.what;
        EXPECT_EQ(fetcher.answer_validators().etag, served.etag) << c.what;
    }
    // A request without validators never asks for a 304, and a 304 it did not ask for is no answer.
    ASSERT_TRUE(fetcher.fetch("manifest.json", ignore));
    EXPECT_FALSE(fetcher.answer_unchanged());
    // Forces a 304 on a request that carried no validators. It fails with the same text as a
    // redirect without a Location.
    server.set_faults(R"({"manifest.json": {"status": 304}})");
    auto refused = fetcher.fetch("manifest.json", ignore);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "redirect failed");
}

TEST_F(FetchTest, ExceptionFromTheCallbackReachesTheCaller) {
    server.put("files/big", pattern_bytes(200'000));
    CurlFetcher fetcher(settings());
    EXPECT_THROW((void)fetcher.fetch("files/big",
                                     [](std::uint64_t n) {
                                         // Throws in the middle of the 200000 bytes. The exception
                                         // has to come out of fetch with its type intact and not
                                         // be turned into an error text.
                                         if (n > 100'000) throw std::runtime_error("stop");
                                     }),
                 std::runtime_error);
}

// Many bodies go over lanes of their own connections and threads; each
// arrives once and whole, whether the downloads take calls one at a time or
// several at once.
TEST_F(FetchTest, ManyBodiesEachComeOnceWholeOverTheLanes) {
    // Records what arrives under each index. The vectors get their full size at the start and are
    // not resized, so calls for different bodies touch different elements and need no lock. This
    // relies on the calls for one body not overlapping each other.
    class Bodies final : public Downloads {
    public:
        Bodies(std::size_t n, bool concurrent) : held(n), ends(n), concurrent_(concurrent) {}
        std::size_t count() const override { return held.size(); }
        std::string name(std::size_t i) const override { return "files/f" + std::to_string(i); }
        bool on_piece(std::size_t i, std::span<const char> piece) override {
            // inside_++ gives the value before the increment, so a second call entering while one
            // is inside sees 1 and sets the flag. With concurrent calls allowed, the counter is
            // left alone.
            if (!concurrent_ && inside_++ != 0) overlapped = true;
            held[i].append(piece.data(), piece.size());
            if (!concurrent_) --inside_;
            return true;
        }
        Verdict on_end(std::size_t i, Expected<void, std::string> result) override {
            ++ends[i];
            if (!result) {
                // The list of errors is shared by all bodies, unlike held and ends, so several
                // threads could append to it at once.
                std::lock_guard guard(lock_);
                errors.push_back(result.error());
            }
            return result ? Verdict::taken : Verdict::failed;
        }
        void on_wrong_for_good(std::size_t) override {}
        std::size_t wanted() const override { return held.size(); }
        bool concurrent() const override { return concurrent_; }

        std::vector<std::string> held;
        std::vector<int> ends;
        std::vector<std::string> errors;
        std::atomic<bool> overlapped{false};

    private:
        const bool concurrent_;
        std::atomic<int> inside_{0};
        std::mutex lock_;
    };
    constexpr std::size_t n = 300;
    // Any two patterns begin with the same bytes, so the index in front is what exposes swapped
    // bodies. Sizes run from "0|" alone to 2093 pattern bytes, and no body is empty.
    for (std::size_t i = 0; i < n; ++i)
        server.put("files/f" + std::to_string(i), std::to_string(i) + "|" + pattern_bytes(i * 7));
    for (bool concurrent : {false, true}) {
        SCOPED_TRACE(concurrent);
        Bodies bodies(n, concurrent);
        CurlFetcher(settings()).fetch_each(bodies);
        // These checks read without the lock, so fetch_each must be finished with every lane when
        // it returns.
        EXPECT_EQ(bodies.errors, std::vector<std::string>{});
        EXPECT_FALSE(bodies.overlapped);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(bodies.ends[i], 1) << i;
            EXPECT_EQ(bodies.held[i], std::to_string(i) + "|" + pattern_bytes(i * 7)) << i;
        }
    }
    // Two rounds of 300 make 600 requests, so no body was asked for twice, even if the second copy
    // had been dropped.
    EXPECT_EQ(server.requests().size(), 2 * n);
}

}  // namespace
}  // namespace quenwold
