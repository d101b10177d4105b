// Preloaded into the real program, this makes the build the soak must fail: one that keeps one
// small object per request, still referenced, as a list that only grows or an object parented
// to one that lives for ever does. Such memory is not lost, so LeakSanitizer says nothing; only
// growth over time shows it. libcurl's curl_easy_init runs once for each request, whatever
// classes of the program make it, so the program's sources need no change for it.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

struct Kept
{
    Kept *next;
    char payload[248];
};

// Reachable from here until the end: memory still in use, not lost.
std::atomic<Kept *> kept{nullptr};

} // namespace

extern "C" void *curl_easy_init()
{
    using Init = void *(*)();
    static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "curl_easy_init"));
    auto *k = static_cast<Kept *>(std::malloc(sizeof(Kept)));
    if (k) {
        std::memset(k->payload, 0x5a, sizeof k->payload);
        k->next = kept.load();
        while (!kept.compare_exchange_weak(k->next, k)) {
        }
    }
    return real ? real() : nullptr;
}
