// Load for the board server on 127.0.0.1, as Brevio's clients make it: each request on a new
// connection, HTTP/1.0, the answer read to the end. One thread, non-blocking sockets, epoll.
//
//   board_load open   URL RATE SECONDS [HEADER...]   requests started at RATE per second
//                                                    whatever the answers do (open loop)
//   board_load closed URL CONNS SECONDS [HEADER...]  CONNS requests always under way
//   board_load posts  URL CONNS SECONDS              the same with posts: URL is the base URL
//   board_load trace  URL POSTS POLLS PREFIX [HEADER...]
//                                                    posts "PREFIX N" (N = 1, 2, ...) and polls
//                                                    of pager.txt started at POSTS and POLLS per
//                                                    second, until standard input ends
//
// Prints one line: "sent N done N ok N status=COUNT... p50 MS p99 MS max MS rate R/s". trace
// prints a line as each request ends instead, times in ms since the epoch (when it was due,
// when it ended; status 0 for no answer): "post N DUE END STATUS", "poll DUE END STATUS ID"
// (ID the newest entry's id from the board's ETag, -1 without one), for a test that lines
// them up with the faults it injects; then the summary line. A request in trace is given 60 s.
// Latency counts from the moment a request was due, so a server that falls behind in the open
// loop is charged for the wait too. Every run is bounded by SECONDS plus 10 s of draining.
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Target
{
    sockaddr_in addr{};
    std::string host;
    std::string path;
};

Target parse(const std::string &url)
{
    // http://127.0.0.1:PORT/path
    Target t;
    const std::string rest = url.substr(url.find("//") + 2);
    const std::string hostPort = rest.substr(0, rest.find('/'));
    t.path = rest.substr(hostPort.size());
    t.host = hostPort;
    const auto colon = hostPort.find(':');
    t.addr.sin_family = AF_INET;
    t.addr.sin_port = htons(uint16_t(std::atoi(hostPort.substr(colon + 1).c_str())));
    inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &t.addr.sin_addr);
    return t;
}

struct Request
{
    int fd = -1;
    Clock::time_point due;
    std::string out;
    size_t sent = 0;
    std::string in;
    long post = 0; // the post's number, 0 for a poll
};

long long epochMs(Clock::time_point t)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() -
           duration_cast<milliseconds>(Clock::now() - t).count();
}

struct Stats
{
    long sent = 0;
    long done = 0;
    long failed = 0;
    std::map<int, long> statuses;
    std::vector<double> latencies;
};

class Load
{
public:
    Load(Target target, std::vector<std::string> headers, bool posts)
        : target_(std::move(target)), headers_(std::move(headers)), posts_(posts)
    {
        epoll_ = epoll_create1(0);
    }
    ~Load() { ::close(epoll_); }

    // trace: each request's outcome printed as it ends; posts carry PREFIX and their number.
    void trace(std::string prefix) { tracePrefix_ = std::move(prefix), tracing_ = true; }

    // Starts one request due at `due` (a post where `post`, else what the mode says).
    void start(Clock::time_point due, bool post = false)
    {
        ++stats.sent;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            unstarted(due, post);
            return;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&target_.addr), sizeof target_.addr) <
                0 &&
            errno != EINPROGRESS) {
            ::close(fd);
            unstarted(due, post);
            return;
        }
        Request &r = requests_[fd];
        r = Request{};
        r.fd = fd;
        r.due = due;
        std::string path = target_.path;
        if (tracing_ && post) {
            r.post = ++postNumber_;
            path += "pager.php?name=(12:00:00)%20load&text=" + tracePrefix_ + "%20" +
                    std::to_string(r.post);
        } else if (tracing_) {
            path += "pager.txt";
        } else if (posts_) {
            path += "pager.php?name=(12:00:00)%20load&text=post%20" + std::to_string(++postNumber_);
        }
        r.out = "GET " + path + " HTTP/1.0\r\nHost: " + target_.host + "\r\n";
        for (const std::string &h : headers_)
            r.out += h + "\r\n";
        r.out += "\r\n";
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }

    size_t inFlight() const { return requests_.size(); }

    // Handles what is ready within `waitMs`; returns how many requests ended.
    int poll(int waitMs)
    {
        epoll_event events[256];
        const int n = epoll_wait(epoll_, events, 256, waitMs);
        int ended = 0;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            auto it = requests_.find(fd);
            if (it == requests_.end())
                continue;
            Request &r = it->second;
            bool finished = false, failed = false;
            if (events[i].events & EPOLLERR) {
                finished = failed = true;
            }
            if (!finished && (events[i].events & EPOLLOUT) && r.sent < r.out.size()) {
                const ssize_t w =
                    ::send(fd, r.out.data() + r.sent, r.out.size() - r.sent, MSG_NOSIGNAL);
                if (w > 0)
                    r.sent += size_t(w);
                else if (errno != EAGAIN)
                    finished = failed = true;
                if (r.sent == r.out.size()) {
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.fd = fd;
                    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
                }
            }
            if (!finished && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) {
                char buffer[65536];
                for (;;) {
                    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got > 0) {
                        // Only the status line (and in trace the headers) is looked at; the
                        // rest is counted.
                        if (r.in.size() < (tracing_ ? 4096 : 64))
                            r.in.append(buffer, size_t(got));
                        bytes += got;
                        continue;
                    }
                    if (got == 0)
                        finished = true;
                    else if (errno != EAGAIN)
                        finished = failed = true;
                    break;
                }
            }
            if (!finished)
                continue;
            ++ended;
            int status = 0;
            if (!failed && r.in.size() > 12 && r.in.compare(0, 5, "HTTP/") == 0)
                status = std::atoi(r.in.c_str() + 9);
            if (tracing_)
                traced(r, status);
            if (status == 0) {
                ++stats.failed;
            } else {
                ++stats.done;
                ++stats.statuses[status];
                stats.latencies.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - r.due).count());
            }
            epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
            ::close(fd);
            requests_.erase(it);
        }
        return ended;
    }

    // Requests that have had no answer for too long fail; in trace only.
    void expire(Clock::duration limit)
    {
        for (auto it = requests_.begin(); it != requests_.end();) {
            if (Clock::now() - it->second.due < limit) {
                ++it;
                continue;
            }
            traced(it->second, 0);
            ++stats.failed;
            epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
            ::close(it->first);
            it = requests_.erase(it);
        }
    }

    Stats stats;
    long long bytes = 0;

private:
    void unstarted(Clock::time_point due, bool post)
    {
        ++stats.failed;
        if (tracing_) {
            Request r;
            r.due = due;
            r.post = post ? ++postNumber_ : 0;
            traced(r, 0);
        }
    }

    void traced(const Request &r, int status)
    {
        const long long due = epochMs(r.due), end = epochMs(Clock::now());
        if (r.post) {
            std::printf("post %ld %lld %lld %d\n", r.post, due, end, status);
        } else {
            // ETag: "b<id>-c<cap>", from the PostgreSQL backend.
            long id = -1;
            std::string lower = r.in.substr(0, r.in.find("\r\n\r\n"));
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            const auto at = lower.find("\r\netag: \"b");
            if (status == 200 && at != std::string::npos)
                id = std::atol(lower.c_str() + at + 10);
            std::printf("poll %lld %lld %d %ld\n", due, end, status, id);
        }
        std::fflush(stdout);
    }

    bool tracing_ = false;
    std::string tracePrefix_;
    Target target_;
    std::vector<std::string> headers_;
    bool posts_;
    int epoll_;
    long postNumber_ = 0;
    std::map<int, Request> requests_;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// trace: open-loop posts and polls until standard input ends (the test that started it closes
// it), then up to 60 s for the requests still under way.
int traceMain(int argc, char **argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: board_load trace URL POSTS POLLS PREFIX [HEADER...]\n");
        return 2;
    }
    Load load(parse(argv[2]), std::vector<std::string>(argv + 6, argv + argc), false);
    load.trace(argv[5]);
    const double rates[2] = {std::atof(argv[3]), std::atof(argv[4])};
    const auto limit = std::chrono::seconds(60);
    const size_t maxInFlight = 4000;
    const auto begin = Clock::now();
    Clock::time_point next[2] = {begin, begin};
    Clock::duration step[2];
    for (int i = 0; i < 2; ++i)
        step[i] = rates[i] > 0 ? std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(1.0 / rates[i]))
                               : Clock::duration::max();
    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    for (bool open = true; open;) {
        for (int i = 0; i < 2; ++i)
            for (auto now = Clock::now(); rates[i] > 0 && next[i] <= now; next[i] += step[i]) {
                if (load.inFlight() < maxInFlight)
                    load.start(next[i], i == 0);
            }
        load.poll(1);
        load.expire(limit);
        char c[256];
        const ssize_t got = ::read(0, c, sizeof c);
        open = got != 0 && !(got < 0 && errno != EAGAIN);
    }
    for (auto drain = Clock::now() + limit; load.inFlight() > 0 && Clock::now() < drain;) {
        load.poll(10);
        load.expire(limit);
    }
    const Stats &s = load.stats;
    std::printf("sent %ld done %ld failed %ld\n", s.sent, s.done, s.failed);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: board_load open|closed|posts URL RATE|CONNS SECONDS [HEADER...]\n"
                     "       board_load trace URL POSTS POLLS PREFIX [HEADER...]\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "trace")
        return traceMain(argc, argv);
    const double amount = std::atof(argv[3]);
    const double seconds = std::atof(argv[4]);
    std::vector<std::string> headers(argv + 5, argv + argc);
    Load load(parse(argv[2]), headers, mode == "posts");
    // Bounded: never more than this many connections open at once; what does not fit fails.
    const size_t maxInFlight = 4000;
    const auto begin = Clock::now();
    const auto end =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (mode == "open") {
        const auto step = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / amount));
        auto next = begin;
        while (Clock::now() < end) {
            for (auto now = Clock::now(); next <= now && next < end; next += step) {
                if (load.inFlight() >= maxInFlight) {
                    ++load.stats.sent;
                    ++load.stats.failed;
                } else {
                    load.start(next);
                }
            }
            load.poll(1);
        }
    } else {
        const size_t conns = size_t(amount);
        while (Clock::now() < end) {
            while (load.inFlight() < conns)
                load.start(Clock::now());
            load.poll(5);
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    for (auto drain = Clock::now() + std::chrono::seconds(10);
         load.inFlight() > 0 && Clock::now() < drain;)
        load.poll(10);
    load.stats.failed += long(load.inFlight());
    const Stats &s = load.stats;
    std::printf("sent %ld done %ld failed %ld", s.sent, s.done, s.failed);
    for (const auto &[status, count] : s.statuses)
        std::printf(" status%d=%ld", status, count);
    std::printf(" p50 %.2f p99 %.2f max %.2f rate %.1f bytes %lld\n", percentile(s.latencies, 0.50),
                percentile(s.latencies, 0.99), percentile(s.latencies, 1.0),
                double(s.done) / elapsed, load.bytes);
    return 0;
}
