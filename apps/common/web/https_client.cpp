/*
 * Runs one blocking exchange through libcurl and turns the outcome into either a status with a
 * body or one line of error text. https_request checks its input, builds the header list, sets the
 * options and then waits in curl_easy_perform. Meanwhile the callbacks write what they learn into
 * a single Exchange on the stack, which needs no lock because libcurl calls them on the same
 * thread. Afterwards those flags, together with libcurl's result code, decide which message, step
 * name and error number the caller gets.
 */
#include "apps/common/web/https_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "apps/common/web/web_endpoints.hpp"
#include "qvproto/utf8.hpp"

namespace apps {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStepSend = "sending the request";
constexpr std::string_view kStepReceive = "receiving the response";
constexpr std::string_view kStepRead = "reading the response";

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks learn while the exchange runs.
struct Exchange {
    std::string body;
    bool headers_seen = false;
    bool too_large = false;
    bool timed_out = false;
    // 0: no time-out.
    std::chrono::milliseconds idle_limit{0};
    // Starts at construction, so the idle time also covers name lookup and connecting.
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t bytes = size * count;
    ex->last_activity = Clock::now();
    // Refused as soon as it passes the bound, not after it was read whole.
    if (ex->body.size() + bytes > kHttpsBodyLimit) {
        // Returning fewer bytes than were offered makes libcurl stop with a write error; the flag
        // lets https_request report the size instead. A body of exactly 1,048,576 bytes still
        // passes, one byte more does not.
        ex->too_large = true;
        return 0;
    }
    ex->body.append(data, bytes);
    return bytes;
}

// The status line arrives here too, so the first line of an answer is enough to move later
// failures to the reading step. The full byte count must be returned, as any other value aborts
// the transfer.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    ex->headers_seen = true;
    ex->last_activity = Clock::now();
    return size * count;
}

// The time-out applies to each stage: it runs out when nothing moved for that long.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* ex = static_cast<Exchange*>(user);
    auto now = Clock::now();
    // libcurl calls this even when nothing moves, so only a changed counter counts as activity.
    // With a limit of 3000 ms, an answer that trickles in every 2 seconds can go on for as long as
    // it likes, while one silent for 3 seconds is stopped at the next call.
    if (down != ex->last_down || up != ex->last_up) {
        ex->last_down = down;
        ex->last_up = up;
        ex->last_activity = now;
    }
    if (ex->idle_limit.count() > 0 && now - ex->last_activity >= ex->idle_limit) {
        // A nonzero return aborts the transfer with a generic "aborted by callback" code; the flag
        // keeps the real reason.
        ex->timed_out = true;
        return 1;
    }
    return 0;
}

// A line break would start another header line, and a colon would move the point where the name
// ends.
bool header_name_ok(std::string_view name) {
    return name.find_first_of("\r\n:") == std::string_view::npos;
}

bool header_value_ok(std::string_view value) {
    return value.find_first_of("\r\n") == std::string_view::npos;
}

std::uint32_t error_number(CURLcode code, const Exchange& ex) {
    // Must come before the switch: a stop by on_progress carries the callback code, which would
    // otherwise fall through to the general connection error.
    if (ex.timed_out) return kHttpErrorTimeout;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return kHttpErrorTimeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return kHttpErrorNameNotResolved;
        case CURLE_COULDNT_CONNECT: return kHttpErrorCannotConnect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR: return kHttpErrorSecureFailure;
        // The address was checked for https before the transfer, so an unsupported protocol here
        // stands for a redirect to another scheme.
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS: return kHttpErrorRedirectFailed;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_BAD_CONTENT_ENCODING: return kHttpErrorInvalidServerResponse;
        default: return kHttpErrorConnectionError;
    }
}

std::string_view failed_step(CURLcode code, CURL* curl, const Exchange& ex) {
    // A refused redirect is part of receiving, though the redirect's head was read.
    if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS) return kStepReceive;
    if (ex.headers_seen) return kStepRead;
    // Once the request went out, what follows is waiting for the answer.
    curl_off_t sent_at = 0;
    curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
    // The time is still 0 when lookup, connecting or the TLS handshake failed, which makes the
    // failure one of sending.
    return sent_at > 0 ? kStepReceive : kStepSend;
}

// Global set-up must be done before the first handle is made, and call_once keeps simultaneous
// first requests from running it twice.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string http_step_error(std::string_view step, std::string_view message, std::uint32_t code) {
    return fmt::format("{} failed: {} (os error {})", step, message, code);
}

std::expected<HttpsResponse, std::string> https_request(std::string_view method,
                                                        std::string_view address,
                                                        std::optional<std::string_view> body,
                                                        std::string_view content_type,
                                                        const HttpHeaders& extra_headers,
                                                        std::string_view agent,
                                                        std::uint32_t timeout_ms) {
    constexpr std::string_view kScheme = "https://";
    // The comparison is case-sensitive, so a scheme in capitals is refused as well.
    if (address.size() < kScheme.size() || !address.starts_with(kScheme)) {
        return std::unexpected("only https URLs");
    }
    std::string url(address);
    // A bare host name gets the root path.
    if (address.find('/', kScheme.size()) == std::string_view::npos) url += '/';

    std::string content_header = fmt::format("Content-Type: {}", content_type);
    if (!header_value_ok(content_type)) return std::unexpected("bad header");
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown != nullptr) {
            // Appending returns the head of the same list, so ownership has to be let go first;
            // reset alone would free the list it had just taken over. When appending fails, the
            // old list is untouched and still owned.
            static_cast<void>(headers.release());
            headers.reset(grown);
        }
        return grown != nullptr;
    };
    bool added = add_header(content_header);
    for (const auto& [name, value] : extra_headers) {
        if (!header_name_ok(name) || !header_value_ok(value)) return std::unexpected("bad header");
        // After one failed append the rest are skipped, and the single check below reports it.
        added = added && add_header(fmt::format("{}: {}", name, value));
    }
    // No "100-continue" round trip: the body goes with the request.
    added = added && add_header("Expect:");
    if (!added) return std::unexpected(http_step_error(kStepSend, "out of memory", 8));

    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(http_step_error(kStepSend, "out of memory", 8));
    CURL* c = curl.get();

    WebEndpoints endpoints = web_endpoints();
    // A cap of 0 means no cap, while a timeout of 0 means no limit and therefore counts as above
    // the cap. With a cap of 5000, requests for 0 or 9000 become 5000 and 3000 stays.
    if (endpoints.timeout_cap_ms != 0 && (timeout_ms == 0 || timeout_ms > endpoints.timeout_cap_ms)) {
        timeout_ms = endpoints.timeout_cap_ms;
    }
    Exchange ex;
    ex.idle_limit = std::chrono::milliseconds(timeout_ms);
    char error_text[CURL_ERROR_SIZE] = {};
    // libcurl reads zero-terminated strings, which a string_view does not promise.
    std::string method_text(method);
    std::string agent_text(agent);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!endpoints.trusted_ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, endpoints.trusted_ca_file.c_str());
        // Clears the default certificate directory, so that only the authorities in the given file
        // count.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent_text.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
    // Refuses an answer whose announced length is already over the limit; on_body catches those
    // that announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kHttpsBodyLimit));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    // libcurl calls on_progress only with this switched on; without it the idle limit would never
    // take effect.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    if (body) {
        // The explicit size lets the body hold zero bytes and do without a terminator. libcurl
        // keeps only the pointer, so the caller's bytes must stay in place until curl_easy_perform
        // returns.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        // Setting the body already selects POST; for another method only the word in the request
        // line is replaced.
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }

    CURLcode done = curl_easy_perform(c);
    // Tested before the general failure, because a stop by on_body would otherwise be reported as
    // a write error.
    if (ex.too_large || done == CURLE_FILESIZE_EXCEEDED) return std::unexpected("response too large");
    if (done != CURLE_OK) {
        std::string message = ex.timed_out ? std::string("the operation timed out")
                              : error_text[0] != '\0' ? std::string(error_text)
                                                      : std::string(curl_easy_strerror(done));
        return std::unexpected(
            http_step_error(failed_step(done, c, ex), message, error_number(done, ex)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A true result means that a fault was found. The status plays no part here, so a 404 or 500
    // with valid text is still returned as a response.
    if (qvproto::check_utf8(ex.body)) return std::unexpected("response is not UTF-8");
    return HttpsResponse{static_cast<std::uint32_t>(status), std::move(ex.body)};
}

}  // namespace apps
