/*
 * Wraps libcurl for the desktop's blocking requests and adds a loopback port probe. Each http_send
 * makes its own easy handle, sends the headers as a curl list, appends the body through
 * collect_body and keeps the final head through collect_header in a HeadState, which also decides
 * whether a failed transfer still returns a partial answer. An optional HttpConnectionShare lets
 * handles pool connections, TLS sessions and DNS, one mutex per kind of shared data.
 */
#include "desktop/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "common/ascii.h"

namespace quorvex::desktop {

// lock_share and unlock_share index locks by libcurl's lock data kind, one mutex each.
struct HttpConnectionShare {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  ~HttpConnectionShare() {
    if (handle) curl_share_cleanup(handle);
  }
};

namespace {

void global_init_once() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it once however many threads start
  // requests.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t collect_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  // Returning the full size tells libcurl everything was taken; any other value aborts the
  // transfer.
  return size * count;
}

// The head of the response being read.
struct HeadState {
  HttpHeaders* headers = nullptr;
  long status = 0;
  bool complete = false;
  bool has_location = false;
};

// Collects header lines; a status line starts a new response (after a
// redirect or a 100 Continue), so only the final response's headers stay.
size_t collect_header(char* data, size_t size, size_t count, void* target) {
  auto& head = *static_cast<HeadState*>(target);
  auto& headers = *head.headers;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
    // Resetting the whole head also clears complete and has_location left by an earlier response.
    head = HeadState{.headers = &headers};
    const auto blank = line.find(' ');
    if (blank != std::string_view::npos) {
      // from_chars stops at the next space, so "HTTP/1.1 302 Found" gives 302; an unreadable code
      // leaves 0.
      std::from_chars(line.data() + blank + 1, line.data() + line.size(), head.status);
    }
  } else if (line.empty()) {
    // The blank line ends a head, so complete marks that the current head arrived in full.
    head.complete = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (equals_ignoring_ascii_case(line.substr(0, colon), "location")) head.has_location = true;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

int check_abandon(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort the transfer with an error.
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* share) {
  // The access kind is ignored, so shared and exclusive locks both take the mutex.
  static_cast<HttpConnectionShare*>(share)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* share) {
  static_cast<HttpConnectionShare*>(share)->locks[data].unlock();
}

bool names_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [name](const auto& header) {
    return equals_ignoring_ascii_case(header.first, name);
  });
}

}  // namespace

bool is_web_address(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  return equals_ignoring_ascii_case(scheme, "http") || equals_ignoring_ascii_case(scheme, "https");
}

std::shared_ptr<HttpConnectionShare> make_http_connection_share() {
  global_init_once();
  auto share = std::make_shared<HttpConnectionShare>();
  share->handle = curl_share_init();
  if (!share->handle) return nullptr;
  CURLSH* handle = share->handle;
  // USERDATA is the share itself, so the lock callbacks reach its mutexes; any failed option gives
  // null, and the share's destructor cleans up the handle.
  const bool ready =
      curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
      curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
      curl_share_setopt(handle, CURLSHOPT_USERDATA, share.get()) == CURLSHE_OK &&
      curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
      curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
      curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!ready) return nullptr;
  return share;
}

Result<HttpResponse> http_send(const HttpRequest& request) {
  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return Error{std::string(kClientSetupFailure)};
  CURL* curl = handle.get();

  HttpResponse response;
  std::unique_ptr<curl_slist, ListDeleter> header_list;
  auto append = [&header_list](const std::string& line) {
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (!grown) return false;
    // release comes first because curl_slist_append returns the same head for a non-empty list,
    // and resetting to it would free the list.
    header_list.release();
    header_list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return Error{std::string(kClientSetupFailure)};
    }
  }
  // libcurl asks large bodies to wait for "100 Continue", which some
  // servers never send; the body always goes at once.
  if (!names_header(request.headers, "expect") && !append("Expect:")) {
    return Error{std::string(kClientSetupFailure)};
  }
  // Points at response.headers, so the kept headers are those of the last head seen.
  HeadState head{.headers = &response.headers};

  // libcurl reads 0 as no limit, so a 0 ms request gets 1 ms and times out.
  long timeout_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Both the first address and any redirect target are limited to http and https.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // No signals, which libcurl needs when requests run on several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // With max_redirects 0 nothing is followed and a 3xx is returned as the answer.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  if (!request.user_agent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  if (request.connections) curl_easy_setopt(curl, CURLOPT_SHARE, request.connections->handle);
  if (request.abandon) {
    // The progress callback runs only with NOPROGRESS off; it lets check_abandon poll the flag
    // during the transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_abandon);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.abandon);
  }

  const std::string& method = request.method;
  // A POST with an empty body still sends a zero-length body; a DELETE with a body sends it too,
  // under its own verb.
  bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" ||
                    method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // libcurl does not copy POSTFIELDS; the request, held by reference, keeps the body alive
    // through the perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    // A redirect's head is not the final answer: failing to follow it (too
    // many in a row, a refused scheme) fails the whole request.
    const bool redirect_followed = request.max_redirects > 0 && head.has_location &&
                                   head.status >= 300 && head.status <= 399;
    // Example: with keep_partial_answer, a 200 head arrives and the connection drops mid-body;
    // status 200, the body so far and body_error come back. A 302 with Location whose follow-up
    // fails still fails whole.
    if (request.keep_partial_answer && head.complete && head.status >= 200 &&
        !redirect_followed) {
      response.status = head.status;
      response.body_error = curl_easy_strerror(code);
      return response;
    }
    return Error{curl_easy_strerror(code)};
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout,
                              HttpHeaders headers) {
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.headers = std::move(headers);
  return http_send(request);
}

bool port_is_open(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Nonblocking, so connect returns at once and the wait is bounded by poll.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    // The connection is still being made; writability ends the wait either way, and SO_ERROR tells
    // success from a refusal.
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
      // An interrupted poll is retried with the full timeout again.
      ready = poll(&waiting, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      open = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  close(fd);
  return open;
}

}  // namespace quorvex::desktop
