#pragma once

// Which failed transfers are worth another try, for every client built on libcurl.

#include <curl/curl.h>

namespace tarnwick::http {

// Transport failures a later try may not meet. Certificate problems, bad URLs and the like
// are not among them: trying again gives the same answer.
bool retryable_transfer_error(CURLcode code);

}  // namespace tarnwick::http
