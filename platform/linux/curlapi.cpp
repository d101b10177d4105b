#include "platform/curlapi.h"

#include <dlfcn.h>

#include <string>

namespace brevio {

namespace {

CurlApi load()
{
    static std::string reason;
    CurlApi api;
    // Global, and looked up in the global scope, so that a library preloaded in front of one of
    // libcurl's functions stands in front of it as it would if the program linked libcurl.
    if (!dlopen("libcurl.so.4", RTLD_NOW | RTLD_GLOBAL)) {
        const char *why = dlerror();
        reason = std::string("libcurl could not be loaded: ") + (why ? why : "libcurl.so.4");
        api.unavailable = reason.c_str();
        return api;
    }
#define BREVIO_CURL_LOOKUP(name)                                                                   \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(RTLD_DEFAULT, "curl_" #name));           \
    if (!api.name) {                                                                               \
        reason = "libcurl has no curl_" #name;                                                     \
        api.unavailable = reason.c_str();                                                          \
        return api;                                                                                \
    }
    BREVIO_CURL_FUNCTIONS(BREVIO_CURL_LOOKUP)
#undef BREVIO_CURL_LOOKUP
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        api.unavailable = "libcurl could not be initialised";
    return api;
}

} // namespace

const CurlApi &curlApi()
{
    static const CurlApi api = load();
    return api;
}

} // namespace brevio
