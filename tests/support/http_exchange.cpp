/*
 * Makes one blocking HTTP request with libcurl and returns its status and body, or an error text
 * when the transfer fails. Each call has its own handle, so no connection is reused between calls;
 * only the global initialisation is shared.
 */
#include <curl/curl.h>

#include <mutex>

#include "service_sim.h"

namespace halvane::test {
namespace {

// curl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Owns the handle and the header list together, because curl does not copy the list and needs it
// until the transfer is over.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
};

}  // namespace

HttpReply httpExchange(const std::string& method, const std::string& url, const std::string& body,
                       const std::vector<std::string>& headers, const std::string& caFile,
                       std::chrono::milliseconds timeout, const std::string& proxy) {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpReply reply;
  CurlHandle h;
  if (h.curl == nullptr) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Tests set HTTPS_PROXY and friends for the connector; the harness's own calls must not
  // go through (or be counted by) that proxy unless they ask for it.
  curl_easy_setopt(h.curl, CURLOPT_PROXY, proxy.c_str());
  // Keeps curl from using signals for its timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &reply.body);
  if (!caFile.empty()) curl_easy_setopt(h.curl, CURLOPT_CAINFO, caFile.c_str());
  // A POST with no body still comes through here, so it is sent with a length of 0. curl keeps
  // only the pointer to the body, and the explicit size lets it contain zero bytes.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  for (const auto& header : headers) h.headers = curl_slist_append(h.headers, header.c_str());
  if (h.headers != nullptr) curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);

  CURLcode rc = curl_easy_perform(h.curl);
  // Only transfer failures count as errors: a 404 or 500 goes on below and sets the status. After
  // a failure, reply.body may hold the part that had arrived.
  if (rc != CURLE_OK) {
    reply.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace halvane::test
