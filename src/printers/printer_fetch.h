// One bounded GET to a printer on the shop network, through the shared printer connection pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/request.h"

// The profile of every printer request: 6 s overall, redirects refused with "refusing printer
// redirect", connections pooled across polls, environment proxies, HTTP/2, gzip.
ClientProfile printerClient();

// The base URL "scheme://host:port" with the host placed verbatim (an IPv6 host unbracketed, as
// in http://::1:7125). It is only text: whether a host can be contacted is decided when a
// request is formed from it, so that the error names the whole request URL.
std::string printerBaseURL(std::string_view scheme, std::string_view host, int port);

// How much of a printer's answer is read; the rest is left unread, and is no error.
inline constexpr std::size_t kPrinterAnswerCap = 1 << 20;  // 1 MiB

// A printer's answer, whatever its status.
struct PrinterReply {
  int Status = 0;
  std::string Body{};       // at most kPrinterAnswerCap
  bool CapReached = false;  // the answer was longer: Body is its first kPrinterAnswerCap bytes
};

// GET `url` within 6 s from now, body included, with X-Api-Key set to `apiKey` exactly as
// stored when it is not empty. Any status is an answer; the error is the HTTP layer's: the URL
// layer's "parse \"URL\": ..." when the request cannot be formed (white space, "%", "/", "\",
// "?", "#", "@" or a non-ASCII character in the host), otherwise "Get \"URL\": ...".
// With `formed`, the URL is formed there, once for all the requests of a poll that name it.
Result<PrinterReply> getPrinterJSON(std::string url, const std::string& apiKey,
                                    FormedURLs* formed = nullptr);

// The same GET within `deadline` when that comes before the 6 s: for callers that share a
// shorter budget among several printers.
Result<PrinterReply> getPrinterJSON(std::string url, const std::string& apiKey,
                                    std::chrono::steady_clock::time_point deadline,
                                    FormedURLs* formed = nullptr);
