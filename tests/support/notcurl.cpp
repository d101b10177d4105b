// Found as libcurl.so.4 ahead of the real one by tst_curlload: a library that loads but has
// none of libcurl's functions.
extern "C" int brevio_not_curl()
{
    return 0;
}
