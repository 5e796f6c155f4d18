// HTTPS GETs with libcurl. One multi handle lives as long as the fetcher (one
// update run), so its connections and TLS sessions are reused from the
// manifest to the last file, and several bodies arrive at once: as streams of
// one HTTP/2 connection, or over a few HTTP/1.1 connections. Everything the
// client does is set here explicitly, so that nothing of the machine (its
// certificate store, curl's own proxy lookup) changes what the launcher trusts.

#include "quenwold/client/fetch.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace quenwold {

namespace {

constexpr long read_piece_bytes = 65'536;
constexpr std::uint64_t header_limit_bytes = 65'536;
constexpr long max_redirects = 10;
// Midnight UTC of the day the launcher was built: a clock before it is wrong.
constexpr std::int64_t build_day_seconds = QUENWOLD_BUILD_DAY;

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

bool init_curl() {
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK;
}

// What the certificate check of one TLS connection refused. Shared by the
// connection's TLS context and the transfer that opened it, as either may go first.
struct CertificateCheck {
    int refused = X509_V_OK;
    bool clock_outside_server_certificate = false;
};

// One transfer: what its callbacks learn, read afterwards to describe a failure.
struct Transfer {
    // Before the handle, which may point at them until it is cleaned up.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    EasyHandle easy;
    CURL* curl = nullptr;
    TransferId id = 0;
    // Whom the callbacks tell, for the perform() under way.
    TransferEvents* const* events = nullptr;
    bool received_any = false;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    std::uint64_t header_bytes = 0;  // of the current response's header block
    bool header_block_ended = false;
    bool header_too_big = false;
    Answer answer;
    bool refused_status = false;  // a body arrived for a status that is not a success
    bool stopped = false;         // a piece was not taken

    // A request for the rest of a body, from this byte of the file.
    std::uint64_t from = 0;
    std::string range;

    // Nothing may unwind through libcurl's C frames; it is carried out and rethrown.
    std::exception_ptr exception;

    // The answer's Date header, in seconds since 1970 UTC, when it had a readable one.
    std::optional<std::int64_t> date;
    Validators validators;  // the answer's
    // Sent with If-None-Match / If-Modified-Since: a 304 is then an answer.
    bool conditional = false;

    // The built-in roots, handed to each TLS connection this transfer opens,
    // and the certificate check of the last one it opened.
    X509_STORE* roots = nullptr;
    std::shared_ptr<CertificateCheck> check;

    // "host:port" of the proxy in use for the run, or "" for none.
    std::string proxy_address;
};

// The value of a header line of this lower-case name, white space trimmed.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        return std::nullopt;
    std::string_view value = line.substr(name.size());
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string_view();
    return value.substr(first, last - first + 1);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    try {
        (*t.events)->heard(t.id);
    } catch (...) {
        t.exception = std::current_exception();
        return 0;
    }
    // Redirects, 1xx answers and a proxy's CONNECT answer each bring a header
    // block of their own; a new block can only begin after a blank line.
    if (t.header_block_ended) {
        t.header_bytes = 0;
        t.header_block_ended = false;
        t.answer.content_encoding.clear();
        t.answer.range_start.reset();
        t.date.reset();
        t.validators = {};
    }
    t.header_bytes += length;
    if (t.header_bytes > header_limit_bytes) {
        t.header_too_big = true;
        return 0;
    }
    std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") {
        t.header_block_ended = true;
        return length;
    }
    constexpr std::string_view range_name = "content-range: bytes ";
    if (line.size() > range_name.size() &&
        std::equal(range_name.begin(), range_name.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        std::uint64_t start = 0;
        const char* digits = line.data() + range_name.size();
        const char* end = line.data() + line.size();
        auto parsed = std::from_chars(digits, end, start);
        if (parsed.ec == std::errc() && parsed.ptr != digits && parsed.ptr < end && *parsed.ptr == '-')
            t.answer.range_start = start;
    }
    constexpr std::string_view date_name = "date:";
    if (line.size() > date_name.size() &&
        std::equal(date_name.begin(), date_name.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        const std::string value(line.substr(date_name.size()));
        const time_t seconds = curl_getdate(value.c_str(), nullptr);
        if (seconds != -1) t.date = static_cast<std::int64_t>(seconds);
    }
    if (auto etag = header_value(line, "etag:")) t.validators.etag = *etag;
    if (auto modified = header_value(line, "last-modified:")) t.validators.last_modified = *modified;
    constexpr std::string_view encoding_name = "content-encoding:";
    if (line.size() > encoding_name.size()) {
        bool match = true;
        for (std::size_t i = 0; i < encoding_name.size() && match; ++i)
            match = std::tolower(static_cast<unsigned char>(line[i])) == encoding_name[i];
        if (match) {
            std::string_view value = line.substr(encoding_name.size());
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t\r\n");
            if (first != std::string_view::npos)
                t.answer.content_encoding = value.substr(first, last - first + 1);
        }
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (length == 0) return 0;
    try {
        // FAILONERROR stops error statuses before their body, and the bodies of
        // redirects libcurl follows never come here; what does is a redirect with
        // nowhere to go, or an error status libcurl let through.
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300) {
            (*t.events)->heard(t.id);
            t.refused_status = true;
            return 0;
        }
        t.received_any = true;
        t.answer.status = status;
        if (!(*t.events)->piece(t.id, t.answer, {data, length})) {
            t.stopped = true;
            return 0;
        }
    } catch (...) {
        t.exception = std::current_exception();
        return 0;
    }
    return length;
}

int on_request_sent(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    try {
        (*t.events)->sent(t.id);
    } catch (...) {
        t.exception = std::current_exception();
    }
    return CURL_PREREQFUNC_OK;
}

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StoreHandle = std::unique_ptr<X509_STORE, StoreFree>;

// The built-in roots, parsed once per process and lane: with a real bundle
// of some 140 roots that takes tens of milliseconds, which libcurl would
// spend again on every connection. A store is shared by the connections of
// one lane, each holding a reference of its own; lanes work at once on
// threads of their own, and OpenSSL fills caches of a certificate as it is
// first compared, so each has a store of its own.
X509_STORE* roots_store(const std::string& pem, std::size_t lane) {
    static std::mutex lock;
    static std::vector<std::tuple<std::string, std::size_t, StoreHandle>> parsed;
    std::lock_guard guard(lock);
    for (const auto& [text, of_lane, store] : parsed)
        if (of_lane == lane && text == pem) return store.get();
    StoreHandle store(X509_STORE_new());
    if (!store) return nullptr;
    // The flags libcurl gives its own store, so that trust decisions stay the same.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (bio) {
        STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
        for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 != nullptr) X509_STORE_add_cert(store.get(), info->x509);
            if (info->crl != nullptr) X509_STORE_add_crl(store.get(), info->crl);
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    return std::get<2>(parsed.emplace_back(pem, lane, std::move(store))).get();
}

using SharedCheck = std::shared_ptr<CertificateCheck>;

// Where a TLS context keeps its connection's check; freed with the context.
int check_index() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* check, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<SharedCheck*>(check);
        });
    return index;
}

// Watches the certificate check without changing its outcome: what it
// refused, and whether the local clock lies outside the server certificate's
// validity period (a refused chain certificate alone says nothing of that).
int on_verify(int ok, X509_STORE_CTX* store) {
    if (ok == 1) return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* shared = ssl == nullptr
                       ? nullptr
                       : static_cast<SharedCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), check_index()));
    if (shared == nullptr || !*shared || (*shared)->refused != X509_V_OK) return ok;
    CertificateCheck& check = **shared;
    check.refused = X509_STORE_CTX_get_error(store);
    if (X509* server = X509_STORE_CTX_get0_cert(store)) {
        const ASN1_TIME* not_before = X509_get0_notBefore(server);
        const ASN1_TIME* not_after = X509_get0_notAfter(server);
        check.clock_outside_server_certificate =
            (not_before != nullptr && X509_cmp_current_time(not_before) > 0) ||
            (not_after != nullptr && X509_cmp_current_time(not_after) < 0);
    }
    return ok;
}

CURLcode on_ssl_context(CURL*, void* context, void* transfer) {
    auto* ctx = static_cast<SSL_CTX*>(context);
    auto& t = *static_cast<Transfer*>(transfer);
    SSL_CTX_set1_cert_store(ctx, t.roots);
    if (check_index() < 0) return CURLE_OK;
    try {
        auto* shared = new SharedCheck(std::make_shared<CertificateCheck>());
        if (SSL_CTX_set_ex_data(ctx, check_index(), shared) != 1) {
            delete shared;
            return CURLE_OK;
        }
        t.check = *shared;
    } catch (const std::bad_alloc&) {
        return CURLE_OUT_OF_MEMORY;
    }
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), on_verify);
    return CURLE_OK;
}

// The value is used only when it names a proxy libcurl can use; "host:port"
// without a scheme means an HTTP proxy, as libcurl reads it.
bool usable_proxy(std::string_view value) {
    if (value.empty()) return false;
    std::string url(value);
    if (url.find("://") == std::string::npos) url = "http://" + url;
    UrlHandle parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    CurlText scheme, host;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || *host.text == '\0')
        return false;
    for (std::string_view known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
        if (known == scheme.text) return true;
    return false;
}

// libcurl's own lookup takes these in another order, so the choice is made here.
std::string proxy_from_environment() {
    for (const char* name :
         {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && usable_proxy(value)) return value;
    }
    return "";  // "" tells libcurl to use no proxy at all
}

// "host:port" of a proxy URL that usable_proxy accepted, without its user
// or password; the port libcurl takes when the URL names none.
std::string proxy_address(std::string_view proxy) {
    if (proxy.empty()) return "";
    std::string url(proxy);
    if (url.find("://") == std::string::npos) url = "http://" + url;
    UrlHandle parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return "";
    CurlText scheme, host, port;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK)
        return "";
    std::string number;
    if (curl_url_get(parsed.get(), CURLUPART_PORT, &port.text, 0) == CURLUE_OK)
        number = port.text;
    else
        number = std::string_view(scheme.text) == "https" ? "443" : "1080";
    return std::string(host.text) + ":" + number;
}

std::string no_proxy_from_environment() {
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "";  // "" tells libcurl to bypass the proxy for no host
}

// libcurl's messages are one line already; this makes sure of it.
std::string one_line(std::string_view text) {
    std::string line;
    for (char c : text) line += (c == '\r' || c == '\n') ? ' ' : c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// libcurl names the peer it could not reach, the proxy when one is in use:
// "Failed to connect to {host} port {port} after ...". A proxy bypassed for
// this host (NO_PROXY) is not named, and the server is.
bool proxy_unreachable(const Transfer& t, std::string_view message) {
    if (t.proxy_address.empty()) return false;
    const auto colon = t.proxy_address.rfind(':');
    std::string host = t.proxy_address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string named =
        "Failed to connect to " + host + " port " + t.proxy_address.substr(colon + 1) + " ";
    return message.find(named) != std::string_view::npos;
}

// The refusals of a certificate for the time, which a wrong clock causes:
// said so when the clock is outside the server certificate's validity period,
// or before the day this launcher was built.
bool clock_in_doubt(const Transfer& t) {
    if (!t.check) return false;
    if (t.check->refused != X509_V_ERR_CERT_NOT_YET_VALID && t.check->refused != X509_V_ERR_CERT_HAS_EXPIRED)
        return false;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return t.check->clock_outside_server_certificate || now < build_day_seconds;
}

// The one place a failed transfer becomes its error text.
std::string failure_text(CURLcode code, const Transfer& t, const ClientSettings& settings,
                         std::string_view buffer) {
    const std::string detail = one_line(buffer.empty() ? curl_easy_strerror(code) : buffer);
    long status = 0, connect_status = 0, redirects = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t.curl, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    curl_easy_getinfo(t.curl, CURLINFO_REDIRECT_COUNT, &redirects);

    // libcurl refuses a single header line longer than CURL_MAX_HTTP_HEADER
    // itself, before it reaches on_header, and calls that out of memory.
    long request_bytes = 0;
    curl_easy_getinfo(t.curl, CURLINFO_REQUEST_SIZE, &request_bytes);
    if (code == CURLE_OUT_OF_MEMORY && request_bytes > 0 && !t.header_block_ended && !t.received_any)
        return "response header is too big: " + std::to_string(t.header_bytes + CURL_MAX_HTTP_HEADER) +
               " > " + std::to_string(header_limit_bytes);
    if (t.header_too_big)
        return "response header is too big: " + std::to_string(t.header_bytes) + " > " +
               std::to_string(header_limit_bytes);
    // A refused tunnel is an error status too, but the proxy's, not the server's;
    // FAILONERROR words it as if the server had answered, so it is said here.
    if (connect_status != 0 && (connect_status < 200 || connect_status > 299)) {
        if (code == CURLE_HTTP_RETURNED_ERROR)
            return "CONNECT proxy failed: status " + std::to_string(connect_status);
        return "CONNECT proxy failed: " + detail;
    }
    if (t.refused_status && status < 400) return "redirect failed";
    if (t.refused_status || code == CURLE_HTTP_RETURNED_ERROR)
        return "http status: " + std::to_string(status);
    if (is_tls_failure(code)) return clock_in_doubt(t) ? detail + std::string(clock_question) : detail;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "host not found";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "proxy host not found";
        case CURLE_COULDNT_CONNECT:
            if (proxy_unreachable(t, buffer)) return "connection to the proxy " + t.proxy_address + " failed";
            return "connection failed";
        case CURLE_OPERATION_TIMEDOUT:  // only the connect limit is set as a libcurl timeout
            return "connection timed out after " + std::to_string(settings.connect_timeout_ms) + " ms";
        case CURLE_TOO_MANY_REDIRECTS:
            return "too many redirects";
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            // After a redirect this is a Location that leaves https or makes no sense.
            if (redirects > 0) return "redirect failed";
            return "protocol: " + detail;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return "protocol: " + detail;
        case CURLE_BAD_CONTENT_ENCODING:
            return (t.answer.content_encoding.empty() ? "content" : t.answer.content_encoding) +
                   " decompression failed: " + detail;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return "io: " + detail;
        case CURLE_PROXY:
            return "proxy failed: " + detail;
        default:
            return detail;  // e.g. a body cut short: "transfer closed with n bytes remaining to read"
    }
}

// A whole body in memory, for the manifest and its signature.
class MemoryDownload final : public Downloads {
public:
    MemoryDownload(std::string name, const OnBytes& on_bytes, std::uint64_t limit)
        : name_(std::move(name)), on_bytes_(on_bytes), limit_(limit) {}
    std::size_t count() const override { return 1; }
    std::string name(std::size_t) const override { return name_; }
    void on_body_start(std::size_t, std::uint64_t at) override {
        if (at == 0) body = Bytes();
    }
    bool on_piece(std::size_t, std::span<const char> piece) override {
        if (piece.size() > limit_ - body.size()) {
            too_big = true;
            return false;
        }
        body.append(piece.data(), piece.size());
        on_bytes_(body.size());
        return true;
    }
    Verdict on_end(std::size_t, Expected<void, std::string> r) override {
        result = too_big
                     ? unexpected("response body is too big: more than " + std::to_string(limit_) + " bytes")
                     : std::move(r);
        return result ? Verdict::taken : Verdict::failed;
    }
    void on_wrong_for_good(std::size_t) override {}  // every body is taken as it is
    std::size_t wanted() const override { return 1; }

    Bytes body;
    bool too_big = false;
    Expected<void, std::string> result = unexpected(std::string("the transfer did not end"));

private:
    std::string name_;
    const OnBytes& on_bytes_;
    std::uint64_t limit_;
};

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

}  // namespace

namespace {

// The one place a transfer is set up; every request is made the same way.
void set_up(Transfer& t, const ClientSettings& settings, const std::string& url, const std::string& proxy,
            const std::string& no_proxy, CURLSH* share, X509_STORE* roots) {
    CURL* curl = t.curl;
    curl_blob proxy_roots{};
    proxy_roots.data = const_cast<char*>(settings.ca_bundle.data());
    proxy_roots.len = settings.ca_bundle.size();
    // The settings outlive every handle: a copy for each transfer would cost
    // a small file more than its body.
    proxy_roots.flags = CURL_BLOB_NOCOPY;

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.error_buffer.data());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, QUENWOLD_USER_AGENT);
    if (t.from > 0) {
        t.range = std::to_string(t.from) + "-";
        curl_easy_setopt(curl, CURLOPT_RANGE, t.range.c_str());
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);
    } else {
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, read_piece_bytes);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Transfers that start together open connections of their own (up to
    // max_connections) rather than all wait for one: a single HTTP/2
    // connection is served by one server process and one TLS stream, which
    // sets the pace for a large game on a fast line. Later transfers share them.
    curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 0L);
    curl_easy_setopt(curl, CURLOPT_SHARE, share);

    // Only the built-in roots: no CA file or folder of the machine. The store
    // is handed to every new TLS connection instead of a bundle to parse.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    t.roots = roots;
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &t);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &proxy_roots);

    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());

    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);

    if (t.headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, t.headers.get());

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_request_sent);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
}

// The outcome of a finished transfer: nothing, or its one-line error.
Expected<void, std::string> outcome(CURLcode code, const Transfer& t, const ClientSettings& settings) {
    if (code != CURLE_OK) return unexpected(failure_text(code, t, settings, t.error_buffer.data()));
    // The same, for an answer without a body.
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 304 && t.conditional) return {};
    if (status >= 300 && status <= 399) return unexpected(std::string("redirect failed"));
    if (status >= 400) return unexpected("http status: " + std::to_string(status));
    return {};
}

// A transfer the network cut short, not one the server or the client refused.
bool is_cut(CURLcode code) {
    switch (code) {
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_OPERATION_TIMEDOUT:
            return true;
        default:
            return false;
    }
}

}  // namespace

// What lives as long as the transport: the connection cache (in the multi
// handle), TLS sessions and name lookups for new connections (in the share).
struct CurlTransport::Session {
    ShareHandle share;  // outlives the multi handle, whose connections use it
    MultiHandle multi;
    X509_STORE* roots = nullptr;
    std::string proxy, proxy_at, no_proxy;
    std::vector<std::unique_ptr<Transfer>> running;
    // Handles of ended transfers, reset for the next: a new handle per file
    // would allocate and free its buffers each time.
    std::vector<EasyHandle> spare;
    TransferEvents* events = nullptr;

    ~Session() {
        for (auto& t : running) curl_multi_remove_handle(multi.get(), t->curl);
    }

    void drop(std::size_t at) {
        curl_multi_remove_handle(multi.get(), running[at]->curl);
        curl_easy_reset(running[at]->curl);
        spare.push_back(std::move(running[at]->easy));
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

namespace {

// Idle connections past the limit are closed as transfers end.
void set_connections(CURLM* multi, long connections) {
    connections = std::max(1L, connections);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections);
}

}  // namespace

CurlTransport::CurlTransport(ClientSettings settings, std::size_t lane)
    : settings_(std::move(settings)), lane_(lane) {}

void CurlTransport::limit_connections(long connections) {
    settings_.max_connections = connections;
    if (session_) set_connections(session_->multi.get(), connections);
}
CurlTransport::~CurlTransport() = default;

bool CurlTransport::start_session() {
    if (session_) return true;
    if (!init_curl()) return false;
    auto session = std::make_unique<Session>();
    session->multi.reset(curl_multi_init());
    session->share.reset(curl_share_init());
    session->roots = roots_store(settings_.ca_bundle, lane_);
    if (!session->multi || !session->share || session->roots == nullptr) return false;
    curl_share_setopt(session->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(session->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_multi_setopt(session->multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    set_connections(session->multi.get(), settings_.max_connections);
    session->proxy = proxy_from_environment();
    session->proxy_at = proxy_address(session->proxy);
    session->no_proxy = no_proxy_from_environment();
    session_ = std::move(session);
    return true;
}

Expected<void, std::string> CurlTransport::start(TransferId id, std::string_view name, std::uint64_t from) {
    const std::string cannot_start = "the HTTPS client could not be started";
    if (!start_session()) return unexpected(cannot_start);
    auto t = std::make_unique<Transfer>();
    if (!session_->spare.empty()) {
        t->easy = std::move(session_->spare.back());
        session_->spare.pop_back();
    } else {
        t->easy.reset(curl_easy_init());
    }
    t->curl = t->easy.get();
    t->id = id;
    t->events = &session_->events;
    t->from = from;
    t->proxy_address = session_->proxy_at;
    if (condition_ && from == 0 && !condition_->empty()) {
        t->conditional = true;
        curl_slist* list = nullptr;
        auto add = [&](const std::string& line) {
            if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
        };
        if (!condition_->etag.empty()) add("If-None-Match: " + condition_->etag);
        if (!condition_->last_modified.empty()) add("If-Modified-Since: " + condition_->last_modified);
        t->headers.reset(list);
    }
    if (t->curl)
        set_up(*t, settings_, settings_.base_url + std::string(name), session_->proxy, session_->no_proxy,
               session_->share.get(), session_->roots);
    if (!t->curl || curl_multi_add_handle(session_->multi.get(), t->curl) != CURLM_OK) {
        if (t->curl) {
            curl_easy_reset(t->curl);
            session_->spare.push_back(std::move(t->easy));
        }
        return unexpected(cannot_start);
    }
    session_->running.push_back(std::move(t));
    return {};
}

void CurlTransport::stop(TransferId id) {
    if (!session_) return;
    auto& running = session_->running;
    for (std::size_t i = 0; i < running.size(); ++i)
        if (running[i]->id == id) return session_->drop(i);
}

namespace {

// How a transfer libcurl reports done has ended.
TransferEnd ending(CURLcode code, const Transfer& t, const ClientSettings& settings) {
    TransferEnd end;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &end.status);
    Expected<void, std::string> result = outcome(code, t, settings);
    if (result) return end;
    end.text = std::move(result).error();
    if (code == CURLE_WRITE_ERROR && t.stopped)
        end.kind = TransferEnd::Kind::stopped;
    else if (is_cut(code))
        end.kind = TransferEnd::Kind::cut;
    else
        end.kind = TransferEnd::Kind::failed;
    return end;
}

}  // namespace

Expected<bool, std::string> CurlTransport::perform(TransferEvents& events) {
    if (!session_) return false;
    session_->events = &events;
    CURLM* multi = session_->multi.get();
    auto& running = session_->running;
    int still_running = 0;
    if (curl_multi_perform(multi, &still_running) != CURLM_OK) {
        while (!running.empty()) session_->drop(running.size() - 1);
        return unexpected(std::string("the HTTPS client failed"));
    }
    int queued = 0;
    bool ended = false;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        for (std::size_t i = 0; i < running.size(); ++i) {
            Transfer& t = *running[i];
            if (t.curl != message->easy_handle) continue;
            answer_date_ = t.date;
            answer_validators_ = t.validators;
            curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &answer_status_);
            const TransferId id = t.id;
            const std::exception_ptr exception = t.exception;
            TransferEnd end = exception ? TransferEnd{} : ending(message->data.result, t, settings_);
            session_->drop(i);
            if (exception) std::rethrow_exception(exception);
            events.ended(id, std::move(end));
            ended = true;
            break;
        }
    }
    return ended;
}

void CurlTransport::wait(std::chrono::milliseconds longest) {
    if (!session_) return;
    curl_multi_poll(session_->multi.get(), nullptr, 0, static_cast<int>(longest.count()), nullptr);
}

namespace {

FetchRules rules_of(const ClientSettings& settings) {
    return FetchRules{
        .at_once = std::max(1L, settings.max_transfers),
        .stall_timeout_ms = settings.stall_timeout_ms,
        .low_speed_bytes_per_second = settings.low_speed_bytes_per_second,
        .low_speed_window_ms = settings.low_speed_window_ms,
        .resume_pauses_ms = settings.resume_pauses_ms,
    };
}

}  // namespace

CurlFetcher::CurlFetcher(ClientSettings settings)
    : rules_(rules_of(settings)), settings_(settings), transport_(std::move(settings)) {}

Expected<Bytes, std::string> CurlFetcher::fetch(std::string_view name, const OnBytes& on_bytes,
                                                std::uint64_t limit) {
    MemoryDownload download{std::string(name), on_bytes, limit};
    transport_.forget_answer_date();
    fetch_one(transport_, download, rules_);
    if (!download.result) return unexpected(std::move(download.result).error());
    return std::move(download.body);
}

Expected<Bytes, std::string> CurlFetcher::fetch_if_changed(std::string_view name, const Validators& held,
                                                           std::uint64_t limit) {
    transport_.ask_if_changed(held);
    auto body = fetch(
        name, [](std::uint64_t) {}, limit);
    transport_.ask_if_changed(std::nullopt);
    return body;
}

namespace {

// From this many bodies on, their transfers go in lanes, each of its own
// connections and thread: for many small files on a fast line, one thread's
// work per request (TLS, HTTP/2, libcurl), not the line, would set the pace.
constexpr std::size_t lanes_from = 256;
constexpr long most_lanes = 2;

}  // namespace

void CurlFetcher::fetch_each(Downloads& downloads) {
    const long lanes = std::min(most_lanes, settings_.max_connections);
    if (lanes < 2 || downloads.count() < lanes_from)
        return quenwold::fetch_each(transport_, downloads, rules_);
    // The lanes share the connections the settings allow.
    const long each = settings_.max_connections / lanes;
    ClientSettings lane_settings = settings_;
    lane_settings.max_connections = each;
    while (lanes_.size() + 1 < static_cast<std::size_t>(lanes))
        lanes_.push_back(std::make_unique<CurlTransport>(lane_settings, lanes_.size() + 1));
    std::vector<Transport*> all{&transport_};
    for (const auto& lane : lanes_) all.push_back(lane.get());
    struct Restore {
        CurlTransport& transport;
        long connections;
        ~Restore() { transport.limit_connections(connections); }
    } restore{transport_, settings_.max_connections};
    transport_.limit_connections(settings_.max_connections - each * (lanes - 1));
    quenwold::fetch_each_in_lanes(all, downloads, rules_);
}

}  // namespace quenwold
