#pragma once

#include <curl/curl.h>

namespace brevio {

// The libcurl functions the program calls, each a pointer of the function's own type (the
// variadic setopt and getinfo stay variadic). On Linux libcurl is loaded on the first request
// rather than by the dynamic loader at start: it and the libraries it brings are a third of
// the start-up of a tray program that links it, and the first request comes later anyway.
// clang-format off
#define BREVIO_CURL_FUNCTIONS(F)                                                                   \
    F(global_init) F(easy_init) F(easy_cleanup) F(easy_setopt) F(easy_getinfo) F(easy_header)       \
    F(easy_strerror) F(slist_append) F(slist_free_all) F(multi_init) F(multi_add_handle)            \
    F(multi_remove_handle) F(multi_perform) F(multi_info_read) F(multi_poll) F(multi_wakeup)        \
    F(multi_cleanup)
// clang-format on

struct CurlApi
{
#define BREVIO_CURL_FIELD(name) decltype(&curl_##name) name = nullptr;
    BREVIO_CURL_FUNCTIONS(BREVIO_CURL_FIELD)
#undef BREVIO_CURL_FIELD
    // Why libcurl cannot be used (not found, a function missing, its set-up failed), or null
    // when every function above is there and curl_global_init has run.
    const char *unavailable = nullptr;
};

// libcurl, loaded and set up the first time this is called (from any thread, once).
const CurlApi &curlApi();

} // namespace brevio
