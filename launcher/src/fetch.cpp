// One HTTPS GET per file with a fresh libcurl easy handle. Everything the
// client does is set here explicitly, so that nothing of the machine (its
// certificate store, curl's own proxy lookup) changes what the launcher trusts.

#include "fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "settings.hpp"

namespace quenwold {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long read_piece_bytes = 65'536;
constexpr std::uint64_t header_limit_bytes = 65'536;
constexpr long max_redirects = 10;

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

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

// What the callbacks learn during one transfer; read afterwards to describe a failure.
struct Transfer {
    CURL* curl = nullptr;
    const OnBytes* on_bytes = nullptr;
    Bytes body;

    std::uint64_t header_bytes = 0;  // of the current response's header block
    bool header_block_ended = false;
    bool header_too_big = false;
    std::string content_encoding;
    bool refused_status = false;  // a body arrived for a status that is not a success

    Clock::time_point last_byte = Clock::now();
    std::chrono::milliseconds stall_limit{0};
    bool stalled = false;

    // Nothing may unwind through libcurl's C frames; it is carried out and rethrown.
    std::exception_ptr exception;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    t.last_byte = Clock::now();
    // Redirects, 1xx answers and a proxy's CONNECT answer each bring a header
    // block of their own; a new block can only begin after a blank line.
    if (t.header_block_ended) {
        t.header_bytes = 0;
        t.header_block_ended = false;
        t.content_encoding.clear();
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
    constexpr std::string_view encoding_name = "content-encoding:";
    if (line.size() > encoding_name.size()) {
        bool match = true;
        for (std::size_t i = 0; i < encoding_name.size() && match; ++i)
            match = std::tolower(static_cast<unsigned char>(line[i])) == encoding_name[i];
        if (match) {
            std::string_view value = line.substr(encoding_name.size());
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t\r\n");
            if (first != std::string_view::npos) t.content_encoding = value.substr(first, last - first + 1);
        }
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    t.last_byte = Clock::now();
    if (length == 0) return 0;
    // FAILONERROR stops error statuses before their body, and the bodies of
    // redirects libcurl follows never come here; what does is a redirect with
    // nowhere to go, or an error status libcurl let through.
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300) {
        t.refused_status = true;
        return 0;
    }
    try {
        t.body.append(data, length);
        (*t.on_bytes)(t.body.size());
    } catch (...) {
        t.exception = std::current_exception();
        return 0;
    }
    return length;
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Runs the transfer and ends it once nothing has arrived for the stall limit.
// libcurl looks at an idle transfer only about once a second (its progress
// callback included), so the waiting is done here, as long as the limit needs.
CURLcode perform(CURL* easy, Transfer& t) {
    MultiHandle multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            break;
        }
        const auto idle = Clock::now() - t.last_byte;
        if (idle >= t.stall_limit) {
            t.stalled = true;
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.stall_limit - idle).count();
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min<long long>(left, 1000)), nullptr);
    }
    curl_multi_remove_handle(multi.get(), easy);
    return result;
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

// The one place a failed transfer becomes its error text.
std::string failure_text(CURLcode code, const Transfer& t, const ClientSettings& settings,
                         std::string_view buffer) {
    const std::string detail = one_line(buffer.empty() ? curl_easy_strerror(code) : buffer);
    long status = 0, connect_status = 0, redirects = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t.curl, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    curl_easy_getinfo(t.curl, CURLINFO_REDIRECT_COUNT, &redirects);

    if (t.stalled)
        return "timed out: nothing received for " + std::to_string(settings.stall_timeout_ms) + " ms";
    // libcurl refuses a single header line longer than CURL_MAX_HTTP_HEADER
    // itself, before it reaches on_header, and calls that out of memory.
    long request_bytes = 0;
    curl_easy_getinfo(t.curl, CURLINFO_REQUEST_SIZE, &request_bytes);
    if (code == CURLE_OUT_OF_MEMORY && request_bytes > 0 && !t.header_block_ended && t.body.empty())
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
    if (is_tls_failure(code)) return detail;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "host not found";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "proxy host not found";
        case CURLE_COULDNT_CONNECT:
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
            return (t.content_encoding.empty() ? "content" : t.content_encoding) +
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

}  // namespace

ClientSettings built_in_client_settings() {
    return ClientSettings{
        .base_url = std::string(settings::update_base_url),
        .ca_bundle = std::string(settings::ca_bundle),
    };
}

CurlFetcher::CurlFetcher(ClientSettings settings) : settings_(std::move(settings)) {}

Expected<Bytes, std::string> CurlFetcher::fetch(std::string_view name, const OnBytes& on_bytes) {
    if (!init_curl()) return unexpected(std::string("the HTTPS client could not be started"));
    EasyHandle easy(curl_easy_init());
    if (!easy) return unexpected(std::string("the HTTPS client could not be started"));
    CURL* curl = easy.get();

    const std::string url = settings_.base_url + std::string(name);
    const std::string proxy = proxy_from_environment();
    const std::string no_proxy = no_proxy_from_environment();
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    Transfer t;
    t.curl = curl;
    t.on_bytes = &on_bytes;
    t.stall_limit = std::chrono::milliseconds(settings_.stall_timeout_ms);

    curl_blob roots{};
    roots.data = settings_.ca_bundle.data();
    roots.len = settings_.ca_bundle.size();
    roots.flags = CURL_BLOB_COPY;

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, read_piece_bytes);

    // Only the built-in roots: no CA file or folder of the machine.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &roots);

    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());

    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings_.connect_timeout_ms);

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

    const CURLcode code = perform(curl, t);
    if (t.exception) std::rethrow_exception(t.exception);
    if (code != CURLE_OK) return unexpected(failure_text(code, t, settings_, error_buffer.data()));
    // The same, for an answer without a body.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status <= 399) return unexpected(std::string("redirect failed"));
    if (status >= 400) return unexpected("http status: " + std::to_string(status));
    return std::move(t.body);
}

}  // namespace quenwold
