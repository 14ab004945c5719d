#include "api/http.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/ascii.h"

namespace brisvane::api {

namespace {

using Clock = std::chrono::steady_clock;

// Received blocks go to libcurl's write callback in chunks of about this
// size; larger chunks mean fewer calls for a big download.
constexpr long kReceiveBufferSize = 1024L * 1024;

// For status lines that come without a reason phrase.
std::string_view reasonPhrase(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "";
}

} // namespace

// One request in flight on the transport's multi handle, whose connection
// cache serves every request of the transport. Driving the multi handle for
// one transfer also drives the others (a download paused between reads while
// a progress report goes out): they take no body bytes then, as they have no
// reader, and a transfer's end is handed to its own Transfer.
struct Transfer {
  Transfer(Context transferContext, CURLM* transportMulti)
      : context(std::move(transferContext)), multi(transportMulti) {}
  ~Transfer() {
    // First, so that a cancelling thread no longer wakes for this transfer.
    wake.reset();
    Detach();
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void Detach() {
    if (attached) curl_multi_remove_handle(multi, easy);
    attached = false;
  }

  void Fail(Error error) {
    if (!failure) failure = std::move(error);
    finished = true;
    Detach();
  }

  // libcurl's word that the transfer ended, successfully or not.
  void End(CURLcode result) {
    if (result != CURLE_OK) {
      Fail(CurlFailure(result));
      return;
    }
    finished = true;
    Detach();
  }

  // Hands each ended transfer of `multi` its result, whichever pump read it.
  static void DeliverEnds(CURLM* multi) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message is gone once its handle leaves the multi handle.
      CURL* const ended = message->easy_handle;
      const CURLcode result = message->data.result;
      char* owner = nullptr;
      curl_easy_getinfo(ended, CURLINFO_PRIVATE, &owner);
      if (owner != nullptr) reinterpret_cast<Transfer*>(owner)->End(result);
    }
  }

  Error CurlFailure(CURLcode code) const {
    return Error(errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(code));
  }

  // Drives the transfer until `done` holds or it ends; the failure, if it
  // ended with one. A wake meant for another transfer only costs a turn.
  template <class Done> Error Pump(const Done& done) {
    while (!done() && !finished) {
      if (context.Done()) {
        Fail(context.Err());
        break;
      }
      int running = 0;
      if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
        Fail(Error(curl_multi_strerror(code)));
        break;
      }
      DeliverEnds(multi);
      if (done() || finished) break;
      int waitMs = INT_MAX;
      if (!headComplete) {
        if (Error late = CheckHeaderLimit(waitMs)) {
          Fail(std::move(late));
          break;
        }
      }
      if (const CURLMcode code = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
          code != CURLM_OK) {
        Fail(Error(curl_multi_strerror(code)));
        break;
      }
    }
    return failure;
  }

  // The header limit counts from the moment the request has been written,
  // which is when libcurl's pre-transfer time changes (once per redirect).
  Error CheckHeaderLimit(int& waitMs) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    const auto now = Clock::now();
    if (pretransfer != 0 && pretransfer != pretransferSeen) {
      pretransferSeen = pretransfer;
      headerDeadline = now + headerLimit;
    }
    if (!headerDeadline) return Error();
    if (now >= *headerDeadline) return Error("timeout awaiting response headers");
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*headerDeadline - now).count();
    waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
    return Error();
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    static_cast<Transfer*>(self)->Header(std::string_view(data, size * count));
    return size * count;
  }

  void Header(std::string_view line) {
    // Trailers after the body change nothing.
    if (headComplete) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      const size_t space = line.find(' ');
      std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
      while (!rest.empty() && rest.back() == ' ')
        rest.remove_suffix(1);
      blockStatus = 0;
      for (char c : rest.substr(0, 3))
        blockStatus = blockStatus * 10 + (c - '0');
      const std::string_view phrase = reasonPhrase(blockStatus);
      blockStatusText = rest.size() > 3 || phrase.empty() ? std::string(rest)
                                                          : fmt::format("{} {}", rest, phrase);
      blockHeaders.clear();
      blockRedirects = false;
      return;
    }
    if (line.empty()) {
      // An interim answer, or a redirect libcurl goes on to follow (a failure
      // to follow it ends the transfer instead).
      if (blockStatus < 200 || (blockStatus < 400 && blockStatus >= 300 && blockRedirects)) return;
      CompleteHead();
      return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    const std::string_view name = line.substr(0, colon);
    if (EqualIgnoringCase(name, "Location")) blockRedirects = true;
    blockHeaders.emplace_back(name, value);
  }

  void CompleteHead() {
    headComplete = true;
    status = blockStatus;
    statusText = std::move(blockStatusText);
    responseHeaders = std::move(blockHeaders);
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->Body(data, size * count);
  }

  // Bytes go straight into the reader's buffer. Without a reader (also when
  // another transfer's pump drives this one), or when they would not fit
  // behind what it already has, libcurl keeps them and stops reading until
  // the next Read(): nothing piles up here, and no body byte is handed on
  // before the caller has seen the status.
  size_t Body(const char* data, size_t size) {
    // libcurl passes on the body of the final answer only.
    if (!headComplete) CompleteHead();
    if (target.empty() || (filled > 0 && size > target.size() - filled)) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const size_t taken = std::min(size, target.size() - filled);
    std::memcpy(target.data() + filled, data, taken);
    filled += taken;
    overflow.assign(data + taken, size - taken);
    overflowAt = 0;
    return size;
  }

  Context context;
  std::chrono::nanoseconds headerLimit{};
  std::string method;
  std::string url;
  std::string requestBody;
  CURLM* multi; // the transport's
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool attached = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  int blockStatus = 0;
  std::string blockStatusText;
  std::vector<std::pair<std::string, std::string>> blockHeaders;
  bool blockRedirects = false;
  bool headComplete = false;
  int status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> responseHeaders;

  bool finished = false;
  Error failure;
  std::optional<Clock::time_point> headerDeadline;
  curl_off_t pretransferSeen = 0;

  std::span<char> target;
  size_t filled = 0;
  std::string overflow; // at most one received chunk
  size_t overflowAt = 0;
  bool paused = false;

  // Last: gone before the rest of the transfer.
  std::optional<std::stop_callback<std::function<void()>>> wake;
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::Status() const { return transfer_->status; }

const std::string& Response::StatusText() const { return transfer_->statusText; }

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : transfer_->responseHeaders) {
    if (EqualIgnoringCase(key, name)) return value;
  }
  return "";
}

std::string Response::Url() const {
  char* url = nullptr;
  if (transfer_->easy != nullptr &&
      curl_easy_getinfo(transfer_->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
    return url;
  }
  return transfer_->url;
}

Result<size_t> Response::Read(std::span<char> buffer) {
  Transfer& transfer = *transfer_;
  if (buffer.empty()) return 0;
  if (transfer.overflowAt < transfer.overflow.size()) {
    const size_t count = std::min(buffer.size(), transfer.overflow.size() - transfer.overflowAt);
    std::memcpy(buffer.data(), transfer.overflow.data() + transfer.overflowAt, count);
    transfer.overflowAt += count;
    return count;
  }
  if (transfer.failure) return Fail(transfer.failure);
  transfer.target = buffer;
  transfer.filled = 0;
  if (transfer.paused && !transfer.finished) {
    transfer.paused = false;
    // Hands the kept bytes to OnBody at once.
    if (const CURLcode code = curl_easy_pause(transfer.easy, CURLPAUSE_CONT); code != CURLE_OK) {
      transfer.Fail(transfer.CurlFailure(code));
    }
  }
  const Error error = transfer.Pump([&] { return transfer.filled > 0; });
  const size_t filled = transfer.filled;
  transfer.target = {};
  transfer.filled = 0;
  if (filled > 0) return filled;
  if (error) return Fail(error);
  return 0;
}

void Response::Close() {
  transfer_->Fail(Error("read on a closed response body"));
  transfer_->overflow.clear();
  transfer_->overflowAt = 0;
}

// One multi handle for all the transport's transfers: connections are reused
// through its own cache, the way libcurl keeps them, rather than through a
// cache shared between multi handles; and one wake-up pipe serves every
// request. TLS sessions (and names) are shared through the share handle.
struct Transport::Shared {
  ~Shared() {
    // Every transfer, and so every easy handle, is gone by now.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

Transport::Transport(HttpSettings settings, std::unique_ptr<Shared> shared)
    : settings_(settings), shared_(std::move(shared)) {}

Transport::~Transport() = default;

Result<std::unique_ptr<Transport>> Transport::New(HttpSettings settings) {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) {
    return Fail(
        Error(fmt::format("could not set up libcurl: {}", curl_easy_strerror(initialised))));
  }
  auto shared = std::make_unique<Shared>();
  shared->multi = curl_multi_init();
  shared->share = curl_share_init();
  if (shared->multi == nullptr || shared->share == nullptr) {
    return Fail(Error("could not set up libcurl's shared state"));
  }
  using LockFunction = void (*)(CURL*, curl_lock_data, curl_lock_access, void*);
  using UnlockFunction = void (*)(CURL*, curl_lock_data, void*);
  const LockFunction lock = [](CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  };
  const UnlockFunction unlock = [](CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data].unlock();
  };
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (const curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (const CURLSHcode code = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data);
        code != CURLSHE_OK) {
      return Fail(Error(
          fmt::format("could not set up libcurl's shared state: {}", curl_share_strerror(code))));
    }
  }
  return std::unique_ptr<Transport>(new Transport(settings, std::move(shared)));
}

Result<Response> Transport::Send(const Context& context, const HttpRequest& request) {
  auto transfer = std::make_unique<Transfer>(context, shared_->multi);
  Transfer& t = *transfer;
  t.headerLimit = settings_.ResponseHeaderLimit;
  t.method = request.Method;
  t.url = request.Url;
  auto failed = [&](const Error& cause) {
    const std::string where = fmt::format("{} {}", request.Method, request.Url);
    if (Is(cause, ErrCanceled) || Is(cause, ErrDeadlineExceeded)) return Wrap(where, cause);
    return Error(fmt::format("{}: {}", where, cause.Message()));
  };
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return Fail(failed(Error("out of memory")));

  CURL* easy = t.easy;
  // Every option below takes a valid value; libcurl refuses one only for
  // want of memory, which the transfer then reports.
  curl_easy_setopt(easy, CURLOPT_URL, request.Url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&t));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(settings_.IdleConnectionLimit.count()));
  // HTTP/1.1 keeps pausing a transfer simple: a paused transfer holds its
  // connection and nothing else.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  for (const std::string& header : request.Headers)
    t.headers = curl_slist_append(t.headers, header.c_str());
  // No "Expect: 100-continue" round trip for a body.
  t.headers = curl_slist_append(t.headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);

  if (request.Body) {
    t.requestBody = *request.Body;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t.requestBody.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.requestBody.data());
    if (request.Method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }
  } else if (request.Method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }

  if (const CURLMcode code = curl_multi_add_handle(t.multi, easy); code != CURLM_OK) {
    return Fail(failed(Error(curl_multi_strerror(code))));
  }
  t.attached = true;
  CURLM* multi = t.multi;
  t.wake.emplace(context.Token(), [multi] { curl_multi_wakeup(multi); });

  if (Error error = t.Pump([&] { return t.headComplete; })) return Fail(failed(error));
  if (!t.headComplete) {
    // A redirect that was not followed, and had no body.
    if (t.blockStatus == 0) return Fail(failed(Error("the server sent no answer")));
    t.CompleteHead();
  }
  return Response(std::move(transfer));
}

} // namespace brisvane::api
