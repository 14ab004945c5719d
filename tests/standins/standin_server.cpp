#include "standin_server.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace brisvane::testing {

namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

[[noreturn]] void abandon(const std::string& why) {
  ADD_FAILURE() << why;
  throw std::runtime_error(why);
}

// One plain blocking exchange: the control side is not what is tested.
Json exchange(const std::string& url, const std::string* body) {
  CURL* curl = curl_easy_init();
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK || status != 200) {
    abandon("stand-in control " + url + " failed: " + curl_easy_strerror(code) + " " + answer);
  }
  Result<Json> value = ParseJson(answer);
  if (!value)
    abandon("stand-in control " + url + " answered " + answer + ": " + value.error().Message());
  return std::move(*value);
}

} // namespace

StandinServer::StandinServer()
    : process_(std::make_unique<ChildProcess>(
          std::vector<std::string>{"/usr/bin/python3", BRISVANE_STANDIN_SERVER},
          ChildProcess::Options{.quiet = false, .input = true})) {
  std::string line;
  const bool started = process_->Started() && process_->ReadLine(line) &&
                       std::sscanf(line.c_str(), "port %d", &port_) == 1;
  if (!started) abandon("the stand-in server did not start");
}

StandinServer::~StandinServer() {
  process_->CloseInput();
  process_->Wait();
}

std::string StandinServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

Json StandinServer::Control(const std::string& action, const Json& body) {
  const std::string text = EncodeJson(body);
  return exchange(Url() + "/_control/" + action, &text);
}

Json StandinServer::View(const std::string& view) {
  return exchange(Url() + "/_control/" + view, nullptr);
}

void StandinServer::Respond(const std::string& path, int status, const std::string& body,
                            Json headers) {
  Control("responses", {{"path", path}, {"status", status}, {"body", body}, {"headers", headers}});
}

std::string PatternBytes(size_t start, size_t end) {
  std::string bytes;
  bytes.reserve(end - start);
  for (size_t i = start; i < end; ++i)
    bytes += static_cast<char>(i % 251);
  return bytes;
}

} // namespace brisvane::testing
