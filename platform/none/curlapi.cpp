#include "platform/curlapi.h"

namespace brevio {

namespace {

CurlApi linked()
{
    CurlApi api;
#define BREVIO_CURL_ADDRESS(name) api.name = &curl_##name;
    BREVIO_CURL_FUNCTIONS(BREVIO_CURL_ADDRESS)
#undef BREVIO_CURL_ADDRESS
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        api.unavailable = "libcurl could not be initialised";
    return api;
}

} // namespace

// The program links libcurl here: its functions are there from the start.
const CurlApi &curlApi()
{
    static const CurlApi api = linked();
    return api;
}

} // namespace brevio
