// The owners of libcurl's handles: easy handles, header and resolve lists, parsed URLs, and
// texts that libcurl allocates. Every package that talks HTTP through libcurl owns its
// handles through these.
//
//   curl::UniqueEasy easy(curl_easy_init());
//   if (!easy) return Error(...);
//   curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());   // cleaned up when `easy` goes
#pragma once

#include <curl/curl.h>

#include "core/runtime/unique_handle.h"

namespace qx::curl {

using UniqueEasy = runtime::UniqueHandle<CURL*, runtime::FreeWith<&curl_easy_cleanup>>;
using UniqueSlist = runtime::UniqueHandle<curl_slist*, runtime::FreeWith<&curl_slist_free_all>>;
using UniqueUrl = runtime::UniqueHandle<CURLU*, runtime::FreeWith<&curl_url_cleanup>>;
// A text that libcurl allocated (curl_url_get's parts, curl_easy_escape's results).
using UniqueText = runtime::UniqueHandle<char*, runtime::FreeWith<&curl_free>>;

}  // namespace qx::curl
